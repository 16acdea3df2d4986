"""A loopback SNTP server for tests, answering every request in one manner.

Usage: sntp_server.py MODE PORT  (PORT 0 picks a free one)
Prints the port on the first line of standard output, then serves until
killed. MODE: ok, offset=SECONDS, short, garbage, leap3, stratum0, origin.
"""
import os
import socket
import struct
import sys
import time

NTP_UNIX = 2208988800


def ntp_now(offset):
    t = time.time() + offset + NTP_UNIX
    return int(t * 2**32) & 0xFFFFFFFFFFFFFFFF


def reply(mode, request):
    offset = float(mode.split("=", 1)[1]) if mode.startswith("offset=") else 0.0
    if mode == "short":
        return request[:20]
    if mode == "garbage":
        return os.urandom(48)
    leap = 3 if mode == "leap3" else 0
    stratum = 0 if mode == "stratum0" else 2
    origin = request[40:48]
    if mode == "origin":
        origin = bytes(b ^ 0xFF for b in origin)
    received = ntp_now(offset)
    head = struct.pack("!BBbb", (leap << 6) | (4 << 3) | 4, stratum, 6, -20)
    root = struct.pack("!II4s", 0, 0, b"TEST")
    reference = struct.pack("!Q", received)
    return head + root + reference + origin + struct.pack("!QQ", received, ntp_now(offset))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    print(sock.getsockname()[1], flush=True)
    while True:
        request, peer = sock.recvfrom(512)
        if len(request) >= 48:
            sock.sendto(reply(mode, request), peer)


if __name__ == "__main__":
    main()
