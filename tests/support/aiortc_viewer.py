#!/usr/bin/python3
"""An independent WebRTC viewer (aiortc) for tests, on loopback only (no
STUN or TURN server; aioice leaves 127.0.0.1 out, so the test gives lo a
second address). Reports on stdout, one line each.

  aiortc_viewer.py http URL LOGIN FRAMES
      posts its offer to the "/webrtc_stream" page (URL with group and stream
      arguments, LOGIN "user=..&pass=.." added to the body, or empty), decodes
      FRAMES video frames, then
      sends "disconnect":  answered | decoded N | disconnected
  aiortc_viewer.py ws PORT TOKEN FRAMES
      runs the websocket signalling server: a device must register with TOKEN,
      then one viewer joins, offers, decodes FRAMES frames and leaves:
      listening | registered ID | auth-refused | answered | decoded N | left
"""
import asyncio
import json
import sys
import urllib.parse
import urllib.request

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def say(text):
    print(text, flush=True)


def new_viewer():
    # Video only: this aiortc bundles media sections with separate ICE
    # credentials, which a max-bundle answerer refuses.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    return pc


async def count_frames(pc, frames, done):
    decoded = 0

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            nonlocal decoded
            while decoded < frames:
                try:
                    await track.recv()
                except Exception:
                    return
                decoded += 1
                if decoded % 10 == 0:
                    say("decoded %d" % decoded)
            done.set()

        asyncio.ensure_future(pull())


async def http_viewer(url, login, frames):
    pc = new_viewer()
    done = asyncio.Event()
    await count_frames(pc, frames, done)
    await pc.setLocalDescription(await pc.createOffer())
    body = urllib.parse.urlencode({"action": "offer", "sdp": pc.localDescription.sdp}) + "&" + login
    loop = asyncio.get_event_loop()
    reply = await loop.run_in_executor(None, lambda: urllib.request.urlopen(url, body.encode(), 20).read())
    answer = json.loads(reply)
    if "sdp" not in answer:
        say("refused %s" % answer)
        return
    say("answered")
    await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
    await asyncio.wait_for(done.wait(), 90)
    body = urllib.parse.urlencode({"action": "disconnect", "client_id": answer["client_id"]}) + "&" + login
    await loop.run_in_executor(None, lambda: urllib.request.urlopen(url, body.encode(), 20).read())
    say("disconnected")
    await pc.close()


async def signalling_server(port, token, frames):
    import websockets

    async def device(ws):
        hello = json.loads(await ws.recv())
        if hello.get("type") != "register" or hello.get("token") != token:
            say("auth-refused")
            await ws.send(json.dumps({"type": "error", "code": 401, "message": "not authorised"}))
            await ws.close()
            return
        await ws.send(json.dumps({"type": "registered"}))
        say("registered %s" % hello.get("device_id"))
        pc = new_viewer()
        done = asyncio.Event()
        await count_frames(pc, frames, done)
        await ws.send(json.dumps({"type": "viewer_join", "viewer_id": "v1"}))
        await pc.setLocalDescription(await pc.createOffer())
        await ws.send(json.dumps({"type": "offer", "viewer_id": "v1", "sdp": pc.localDescription.sdp}))
        async for text in ws:
            msg = json.loads(text)
            if msg.get("type") == "answer" and msg.get("viewer_id") == "v1":
                say("answered")
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
                break
            if msg.get("type") == "viewer_reject":
                say("rejected %s" % msg.get("reason"))
                return
        await asyncio.wait_for(done.wait(), 90)
        await ws.send(json.dumps({"type": "viewer_leave", "viewer_id": "v1"}))
        await pc.close()
        say("left")
        await ws.wait_closed()

    async with websockets.serve(device, "127.0.0.1", port):
        say("listening")
        await asyncio.Future()


def main():
    mode = sys.argv[1]
    if mode == "http":
        asyncio.run(http_viewer(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    else:
        asyncio.run(signalling_server(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))


if __name__ == "__main__":
    main()
