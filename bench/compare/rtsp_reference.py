#!/usr/bin/python3
"""The RTSP reference of the comparison benchmark: GStreamer's RTSP server
with one shared medium, fed by an RTP stream of H.264 on a local UDP port
(the publisher plays the clip there in a loop). Serves rtsp://127.0.0.1:PORT/s
until SIGTERM.

usage: rtsp_reference.py RTSP_PORT UDP_PORT
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    rtsp_port, udp_port = int(sys.argv[1]), int(sys.argv[2])
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(rtsp_port))
    factory = GstRtspServer.RTSPMediaFactory()
    # The access units pass through unchanged: unpacked, parsed and packed
    # into RTP again once for every viewer of the shared medium.
    factory.set_launch(
        f"( udpsrc address=127.0.0.1 port={udp_port} buffer-size=4194304 "
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
        "! rtph264depay ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/s", factory)
    if server.attach(None) == 0:
        print(f"rtsp_reference: cannot listen on 127.0.0.1:{rtsp_port}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("rtsp_reference: ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
