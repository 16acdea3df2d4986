# A SADP configuration tool's side, for the tests (Debian has none):
#   frames IFACE SECONDS REPLIES - packet socket on IFACE for EtherType
#       0x8033: prints "ready", then the device's announcement ("hello <hex>",
#       waiting up to SECONDS), then sends a broadcast query and a unicast
#       query, each answered by REPLIES frames (asked again until they came,
#       for up to SECONDS), and a frame that is no query, printing each
#       different frame that answers ("reply <tag> <hex>").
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

    def wait_frame(end):
        r, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
        return s.recv(2048) if r else None

    def show(tag, data):
        print('%s %s' % (tag, binascii.hexlify(data).decode()), flush=True)

    end = time.time() + seconds
    while True:
        data = wait_frame(end)
        if data is None:
            break
        show('hello', data)
        if data[24:26] == b'\x01\x02':
            break

    # A frame lost on a busy machine is asked for again: the query goes out
    # every 3 s until REPLIES different answers came. Each different frame
    # is shown once, in the order of the answering addresses.
    for tag, kind, b17 in (('q1', 1, 0x42), ('q2', 2, 0x42), ('bad', 2, 0xf6)):
        q = bytearray(60)
        q[0:6] = b'\xff' * 6
        q[6:12] = own
        q[12:18] = bytes([0x80, 0x33, 0x21, kind, 0x01, b17])
        q[20:22] = bytes([0x5a, kind])
        seen = {}
        answers = lambda: sum(1 for f in seen if f[20:22] == bytes([0x5a, kind]))
        end = time.time() + (1.5 if tag == 'bad' else seconds)
        while time.time() < end and (tag == 'bad' or answers() < replies):
            s.send(bytes(q))
            ask_end = min(end, time.time() + 3)
            while tag == 'bad' or answers() < replies:
                data = wait_frame(ask_end)
                if data is None:
                    break
                seen[data] = True
        linger = time.time() + 0.5
        while tag != 'bad':  # anything more than was asked for
            data = wait_frame(linger)
            if data is None:
                break
            seen[data] = True
        for data in sorted(seen, key=lambda f: f[6:12]):
            show('reply ' + tag, data)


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
