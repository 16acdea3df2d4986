# A SADP configuration tool's side, for the tests (Debian has none):
#   frames IFACE SECONDS REPLIES - packet socket on IFACE for EtherType
#       0x8033: prints "ready", then the device's announcement ("hello <hex>",
#       waiting up to SECONDS), then sends a broadcast query and a unicast
#       query, each answered by REPLIES frames (waiting up to SECONDS for them,
#       and a little more for any extra), and a frame that is no query, printing
#       each frame that answers ("reply <tag> <hex>").
#   tcp HOST PORT FILE    - one TCP connection; FILE holds "<expected> <hex>"
#       lines: each request is sent, `expected` bytes are read (none: it waits
#       a little to see that nothing comes); prints "got <n> <hex>".
import binascii, select, socket, sys, time

ETH_P_SADP = 0x8033


def frames(iface, seconds, replies):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_SADP))
    s.bind((iface, ETH_P_SADP))
    own = s.getsockname()[4]
    print('ready', flush=True)

    # Frames until `enough` says so (a busy device may answer late), then
    # `linger` seconds more for frames that should not come.
    def collect(tag, wait, enough, linger):
        end = time.time() + wait
        while time.time() < end:
            r, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
            if not r:
                break
            data = s.recv(2048)
            print('%s %s' % (tag, binascii.hexlify(data).decode()), flush=True)
            if enough(data):
                end = min(end, time.time() + linger)

    collect('hello', seconds, lambda data: data[24:26] == b'\x01\x02', 0)
    for tag, kind, b17 in (('q1', 1, 0x42), ('q2', 2, 0x42), ('bad', 2, 0xf6)):
        got = [0]

        def enough(data, kind=kind):
            got[0] += data[20:22] == bytes([0x5a, kind])
            return got[0] >= replies
        q = bytearray(60)
        q[0:6] = b'\xff' * 6
        q[6:12] = own
        q[12:18] = bytes([0x80, 0x33, 0x21, kind, 0x01, b17])
        q[20:22] = bytes([0x5a, kind])
        s.send(bytes(q))
        if tag == 'bad':
            collect('reply ' + tag, 1.5, lambda data: False, 0)
        else:
            collect('reply ' + tag, seconds, enough, 0.5)


def tcp(host, port, path):
    c = socket.create_connection((host, port), timeout=10)
    for line in open(path):
        want, req = line.split()
        want = int(want)
        c.sendall(binascii.unhexlify(req))
        got = b''
        end = time.time() + (10 if want else 0.7)
        while len(got) < max(want, 1) and time.time() < end:
            r, _, _ = select.select([c], [], [], max(0.0, end - time.time()))
            if not r:
                break
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        print('got %d %s' % (len(got), binascii.hexlify(got).decode()), flush=True)
    c.close()


if sys.argv[1] == 'frames':
    frames(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
elif sys.argv[1] == 'tcp':
    tcp(sys.argv[2], int(sys.argv[3]), sys.argv[4])
