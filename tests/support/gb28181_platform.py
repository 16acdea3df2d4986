#!/usr/bin/python3
# A GB28181 platform for tests: a SIP registrar over UDP that challenges with
# Digest (MD5, with or without qop "auth") and checks the answer against the
# password, grants a short registration lifetime, answers keep-alive MESSAGEs,
# and (with --invite) INVITEs the device after its first keep-alive, receives
# the RTP media into a file, hangs up with BYE --media-seconds after the
# first packet (or after 30 s without any) and
# counts what still arrives. Before its INVITE it sends one from another
# port, which the device must refuse. A device that registers anew (a new
# Call-ID: it restarted) before any media came is called again.
#
# Lines printed (one per event, flushed):
#   READY
#   CHALLENGE from=<ip>:<port> qop=<0|1>
#   REGISTERED expires=<n> from=<ip>:<port>       (an answer that checked out)
#   BADAUTH from=<ip>:<port>
#   KEEPALIVE sn=<n> device=<id>
#   ROGUE <status>
#   ANSWERED media=<ip>:<port> ssrc=<y>
#   MEDIA packets=<n> rtp_ticks=<last-first> wall_ms=<ms> payload_type=<pt> ssrc=<n>
#   BYE <status>
#   LATE packets=<n>                              (arrived from 1 s to 3 s after BYE's answer)
import argparse, hashlib, os, random, re, socket, struct, sys, threading, time

ap = argparse.ArgumentParser()
ap.add_argument('--port', type=int, required=True)
ap.add_argument('--password', required=True)
ap.add_argument('--realm', default='3402000000')
ap.add_argument('--server-id', default='34020000002000000001')
ap.add_argument('--qop', choices=['auth', 'none'], default='auth')
ap.add_argument('--expires', type=int, default=4)
ap.add_argument('--invite', default='')  # the channel id to call
ap.add_argument('--rtp-port', type=int, default=0)
ap.add_argument('--out', default='')
ap.add_argument('--media-seconds', type=float, default=3.0)
a = ap.parse_args()

def say(text):
    print(text, flush=True)

def md5(s):
    return hashlib.md5(s.encode()).hexdigest()

def parse(data):
    text = data.decode('latin1')
    head, _, body = text.partition('\r\n\r\n')
    lines = head.split('\r\n')
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(':')
        headers.setdefault(k.strip().lower(), v.strip())
    return lines[0], headers, body

def auth_params(value):
    return dict((k, v1 or v2) for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]+))', value))

def reply(sock, addr, start, headers, code, reason, extra=''):
    out = 'SIP/2.0 %d %s\r\n' % (code, reason)
    for k in ('via', 'from', 'to', 'call-id', 'cseq'):
        v = headers.get(k, '')
        if k == 'to' and ';tag=' not in v:
            v += ';tag=p%d' % random.randrange(1 << 30)
        out += '%s: %s\r\n' % ({'call-id': 'Call-ID', 'cseq': 'CSeq'}.get(k, k.capitalize()), v)
    out += extra + 'Content-Length: 0\r\n\r\n'
    sock.sendto(out.encode(), addr)

sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sip.bind(('127.0.0.1', a.port))
nonces = set()
device = None     # (ip, port) of the registered device
invited = False
registration = [None, 0]  # the device's REGISTER Call-ID, and how many it used so far
call = {}
lock = threading.Lock()
media = {'packets': 0, 'first_ts': None, 'last_ts': None, 't0': None, 't1': None, 'pt': None, 'ssrc': None,
         'late_from': None, 'late': 0}

def receive_media():
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind(('127.0.0.1', a.rtp_port))
    out = open(a.out, 'wb')
    while True:
        p, _ = r.recvfrom(65536)
        if len(p) < 12:
            continue
        now = time.time()
        with lock:
            late_from = media['late_from']
            if late_from is not None:
                if late_from + 1.0 <= now <= late_from + 3.0:
                    media['late'] += 1
                continue
            cc = p[0] & 0x0f
            off = 12 + 4 * cc
            if p[0] & 0x10:
                off += 4 + 4 * struct.unpack('!H', p[off + 2:off + 4])[0]
            ts = struct.unpack('!I', p[4:8])[0]
            if media['first_ts'] is None:
                media['first_ts'], media['t0'] = ts, now
            media['last_ts'], media['t1'] = ts, now
            media['packets'] += 1
            media['pt'] = p[1] & 0x7f
            media['ssrc'] = struct.unpack('!I', p[8:12])[0]
        out.write(p[off:])
        out.flush()

def invite_later(generation):
    # One INVITE from a port the device never registered with: refused.
    rogue = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rogue.bind(('127.0.0.1', 0))
    rogue.settimeout(5)
    rogue.sendto(invite_text('rogue-call', rogue.getsockname()[1]).encode(), device)
    try:
        start, _, _ = parse(rogue.recv(65536))
        say('ROGUE %s' % start.split(' ')[1])
    except socket.timeout:
        say('ROGUE none')
    sip.sendto(invite_text('media-call', a.port).encode(), device)
    # The media window starts at the first packet (a loaded machine may take
    # a while to encode the first key frame).
    deadline = time.time() + 30
    while time.time() < deadline:
        with lock:
            if media['t0'] is not None:
                break
        if registration[1] != generation:
            return  # the device started anew: its new registration gets the call
        time.sleep(0.05)
    time.sleep(a.media_seconds)
    with lock:
        say('MEDIA packets=%d rtp_ticks=%d wall_ms=%d payload_type=%s ssrc=%s' % (
            media['packets'], ((media['last_ts'] or 0) - (media['first_ts'] or 0)) & 0xffffffff,
            int(((media['t1'] or 0) - (media['t0'] or 0)) * 1000), media['pt'], media['ssrc']))
    sip.sendto(request('BYE', call['target'], 'media-call', 3, call['to']).encode(), device)
    time.sleep(3.5)
    with lock:
        say('LATE packets=%d' % media['late'])

def request(method, uri, call_id, cseq, to, extra='', body=''):
    return ('%s %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%d\r\n'
            'From: <sip:%s@%s>;tag=platform\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d %s\r\nMax-Forwards: 70\r\n'
            '%sContent-Length: %d\r\n\r\n%s') % (
        method, uri, a.port, random.randrange(1 << 30), a.server_id, a.realm, to, call_id, cseq, method, extra,
        len(body), body)

def invite_text(call_id, via_port):
    sdp = ('v=0\r\no=%s 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
           'm=video %d RTP/AVP 96 98 97\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n') % (
        a.server_id, a.rtp_port)
    uri = 'sip:%s@%s:%d' % (a.invite, device[0], device[1])
    return request('INVITE', uri, call_id, 20, '<%s>' % uri,
                   'Contact: <sip:%s@127.0.0.1:%d>\r\nContent-Type: APPLICATION/SDP\r\nSubject: %s:0100000001,%s:0\r\n'
                   % (a.server_id, via_port, a.invite, a.server_id), sdp)

if a.invite:
    threading.Thread(target=receive_media, daemon=True).start()
say('READY')
while True:
    data, addr = sip.recvfrom(65536)
    start, h, body = parse(data)
    src = '%s:%d' % addr
    if start.startswith('REGISTER '):
        auth = h.get('authorization', '')
        if not auth:
            nonce = '%032x' % random.randrange(1 << 128)
            nonces.add(nonce)
            qop = ', qop="auth"' if a.qop == 'auth' else ''
            reply(sip, addr, start, h, 401, 'Unauthorized',
                  'WWW-Authenticate: Digest realm="%s", nonce="%s"%s, algorithm=MD5\r\n' % (a.realm, nonce, qop))
            say('CHALLENGE from=%s qop=%d' % (src, a.qop == 'auth'))
            continue
        p = auth_params(auth)
        ha1 = md5('%s:%s:%s' % (p.get('username', ''), a.realm, a.password))
        ha2 = md5('REGISTER:%s' % p.get('uri', ''))
        if a.qop == 'auth':
            want = md5('%s:%s:%s:%s:auth:%s' % (ha1, p.get('nonce'), p.get('nc'), p.get('cnonce'), ha2))
        else:
            want = md5('%s:%s:%s' % (ha1, p.get('nonce'), ha2))
        if p.get('nonce') in nonces and p.get('response') == want and p.get('realm') == a.realm:
            nonces.discard(p.get('nonce'))
            reply(sip, addr, start, h, 200, 'OK', 'Expires: %d\r\n' % a.expires)
            say('REGISTERED expires=%s from=%s' % (h.get('expires'), src))
            device = addr
            if h.get('call-id') != registration[0]:
                # A device that started anew has lost any call: call it again.
                registration[0] = h.get('call-id')
                registration[1] += 1
                invited = False
        else:
            reply(sip, addr, start, h, 403, 'Forbidden')
            say('BADAUTH from=%s' % src)
    elif start.startswith('MESSAGE '):
        reply(sip, addr, start, h, 200, 'OK')
        if '<CmdType>Keepalive</CmdType>' in body:
            sn = re.search(r'<SN>(\d+)</SN>', body)
            dev = re.search(r'<DeviceID>([^<]*)</DeviceID>', body)
            say('KEEPALIVE sn=%s device=%s' % (sn.group(1) if sn else '?', dev.group(1) if dev else '?'))
            if a.invite and not invited and device:
                invited = True
                threading.Thread(target=invite_later, args=(registration[1],), daemon=True).start()
    elif start.startswith('SIP/2.0 '):
        code = int(start.split(' ')[1])
        cseq = h.get('cseq', '')
        if cseq.endswith('INVITE') and code == 200 and h.get('call-id') == 'media-call':
            m = re.search(r'c=IN IP4 (\S+)', body)
            port = re.search(r'm=video (\d+)', body)
            y = re.search(r'y=(\d+)', body)
            contact = re.search(r'<([^>]+)>', h.get('contact', ''))
            call['target'] = contact.group(1) if contact else 'sip:%s@%s:%d' % (a.invite, addr[0], addr[1])
            call['to'] = h.get('to', '')
            sip.sendto(request('ACK', call['target'], 'media-call', 20, call['to']).encode(), addr)
            say('ANSWERED media=%s:%s ssrc=%s' % (m.group(1) if m else '?', port.group(1) if port else '?',
                                                  y.group(1) if y else '?'))
        elif cseq.endswith('BYE'):
            with lock:
                media['late_from'] = time.time()
            say('BYE %d' % code)
