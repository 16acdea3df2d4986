#!/usr/bin/python3
"""A WHIP endpoint for tests: answers each POSTed offer with a receiving
webrtcbin on loopback that decodes the video, checks the bearer token, and
ends a session on DELETE of its Location. Reports on stdout, one line each:
  listening PORT | auth-refused | session N | decoded N | deleted N
Modes: normal; "silent" drops the peer before it answers (ICE never
completes); "stall:K" stops answering (the peer is dropped) after K decoded
frames. No STUN or TURN server; ICE only on 127.0.0.1.

usage: whip_endpoint.py PORT TOKEN [MODE]   (TOKEN "-" takes any request)
"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)
LOCK = threading.Lock()


def say(text):
    with LOCK:
        print(text, flush=True)


def wait_promise(promise):
    promise.wait()
    return promise.get_reply()


class Session:
    def __init__(self, number, offer_text, mode):
        self.number = number
        self.mode = mode
        self.decoded = 0
        self.pipe = Gst.Pipeline.new(None)
        self.webrtc = Gst.ElementFactory.make("webrtcbin")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        ice = self.webrtc.get_property("ice-agent")
        ice.set_property("ice-tcp", False)
        ice.emit("add-local-ip-address", "127.0.0.1")
        self.pipe.add(self.webrtc)
        self.webrtc.connect("pad-added", self.on_pad)
        self.gathered = threading.Event()
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.pipe.set_state(Gst.State.PLAYING)
        _, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        wait_promise(self.emit_promise("set-remote-description", offer))
        reply = wait_promise(self.emit_promise("create-answer", None))
        answer = reply.get_value("answer")
        wait_promise(self.emit_promise("set-local-description", answer))
        self.gathered.wait(3)
        self.answer = self.webrtc.get_property("local-description").sdp.as_text()

    def emit_promise(self, signal, arg):
        promise = Gst.Promise.new()
        if arg is None:
            self.webrtc.emit(signal, None, promise)
        else:
            self.webrtc.emit(signal, arg, promise)
        return promise

    def on_gathering(self, webrtc, _):
        if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            self.gathered.set()

    def on_pad(self, _, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_value("media")
        decode = Gst.ElementFactory.make("decodebin")
        self.pipe.add(decode)
        decode.sync_state_with_parent()
        decode.connect("pad-added", self.on_decoded_pad, media)
        pad.link(decode.get_static_pad("sink"))

    def on_decoded_pad(self, _, pad, media):
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        if media == "video":
            sink.set_property("signal-handoffs", True)
            sink.connect("handoff", self.on_frame)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def on_frame(self, *_):
        self.decoded += 1
        if self.decoded % 10 == 0:
            say("decoded %d" % self.decoded)
        if self.mode.startswith("stall:") and self.decoded == int(self.mode[6:]):
            say("stalling %d" % self.number)
            threading.Thread(target=self.stop).start()

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)


class Endpoint:
    def __init__(self, token, mode):
        self.token = token
        self.mode = mode
        self.sessions = {}
        self.count = 0


def handler_for(endpoint):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def authorised(self):
            if endpoint.token == "-":
                return True
            if self.headers.get("Authorization") == "Bearer " + endpoint.token:
                return True
            say("auth-refused")
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return False

        def do_POST(self):
            if not self.authorised():
                return
            length = int(self.headers.get("Content-Length", "0"))
            offer = self.rfile.read(length).decode()
            if not self.headers.get("Content-Type", "").startswith("application/sdp"):
                self.send_response(415)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with LOCK:
                endpoint.count += 1
                number = endpoint.count
            session = Session(number, offer, endpoint.mode)
            endpoint.sessions[number] = session
            if endpoint.mode == "silent":
                session.stop()  # before the answer goes out: ICE can never complete
            body = session.answer.encode()
            self.send_response(201)
            self.send_header("Content-Type", "application/sdp")
            self.send_header("Location", "resource/%d" % number)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            say("session %d" % number)

        def do_DELETE(self):
            if not self.authorised():
                return
            number = int(self.path.rsplit("/", 1)[-1])
            session = endpoint.sessions.pop(number, None)
            if session:
                session.stop()
            self.send_response(200 if session else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            say("deleted %d" % number)

    return Handler


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "normal"
    server = ThreadingHTTPServer(("127.0.0.1", port), handler_for(Endpoint(token, mode)))
    say("listening %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
