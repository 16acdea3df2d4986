#!/usr/bin/python3
"""Viewer fan-out of box side by side with well-known servers, real players.

One run, in a private network namespace with only loopback:
  - a 1280x720 H.264 clip at about 4 Mbit/s is made with ffmpeg;
  - nginx with its RTMP module gets the clip from an ffmpeg publisher
    (-re -stream_loop -1 -c copy); for RTSP, GStreamer's RTSP server
    (rtsp_reference.py, one shared medium) gets it as RTP on local UDP;
  - box runs on the simulated board with every input replaying the clip;
  - for each protocol, 1 and then N real players are attached to box and to
    the reference at once (rtmpdump for RTMP, curl for HTTP-FLV and HTTP-TS,
    ffmpeg -rtsp_transport tcp for RTSP); nginx's players are rtmpdump also
    when box serves HTTP-FLV or HTTP-TS, since nginx serves the stream only
    over RTMP;
  - each server's CPU (/proc/PID/stat) and resident memory (/proc/PID/status)
    and the bytes its player sockets delivered (bytes_acked of `ss -ti`) are
    sampled over the same interval.

Printed per protocol: CPU seconds per delivered gigabit, marginal (N players
minus 1 player) and in all at N; resident memory per viewer; the players
still receiving at N; the ratio box/reference.

usage: bench/compare/compare.py [--players N] [--protocols rtmp,flv,ts,rtsp] ...
Needs root (or unprivileged user namespaces) and the packages of scripts/setup.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NAMESPACE_MARK = "BOX_COMPARE_NAMESPACE"
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"

# Inside the private namespace nothing else listens: fixed ports.
BOX_HTTP, BOX_RTSP, BOX_RTMP = 8080, 8554, 1935
NGINX_RTMP, GST_RTSP, GST_UDP = 1936, 8555, 5004

PROTOCOLS = {
    # name: (title, reference server, box port)
    "rtmp": ("RTMP", "nginx", BOX_RTMP),
    "flv": ("HTTP-FLV", "nginx", BOX_HTTP),
    "ts": ("HTTP-TS", "nginx", BOX_HTTP),
    "rtsp": ("RTSP interleaved", "gst", BOX_RTSP),
}
REFERENCE_PORT = {"nginx": NGINX_RTMP, "gst": GST_RTSP}
REFERENCE_NAME = {"nginx": "nginx-rtmp (RTMP)", "gst": "GStreamer RTSP server"}

# A player socket that received this much is the publisher's, not a player's.
PUBLISHER_BYTES = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


# box gives one address a share of its connections (64 per server): its
# players come from several loopback addresses, each reached through a local
# route whose source is itself (made in the namespace, see main).
BOX_PLAYER_SOURCES = [f"127.0.0.{n}" for n in range(2, 18)]


def player_command(proto, server, index=0):
    host = BOX_PLAYER_SOURCES[index % len(BOX_PLAYER_SOURCES)]
    rtmpdump = ["rtmpdump", "-v", "-o", "/dev/null", "-r"]
    # One thread and a short probe: the least an ffmpeg player costs.
    rtsp = ["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-probesize", "32768", "-analyzeduration", "0",
            "-rtsp_transport", "tcp", "-i"]
    rtsp_tail = ["-map", "0", "-c", "copy", "-f", "null", "-"]
    if server == "nginx":
        return rtmpdump + [f"rtmp://127.0.0.1:{NGINX_RTMP}/live/s"]
    if server == "gst":
        return rtsp + [f"rtsp://127.0.0.1:{GST_RTSP}/s"] + rtsp_tail
    if proto == "rtmp":
        return rtmpdump + [f"rtmp://{host}:{BOX_RTMP}/live/0"]
    if proto in ("flv", "ts"):
        return ["curl", "-s", "-o", "/dev/null", f"http://{host}:{BOX_HTTP}/0.{proto}"]
    return rtsp + [f"rtsp://{host}:{BOX_RTSP}/0"] + rtsp_tail


# ------------------------------------------------------------ processes

class Processes:
    """Every process this run started, ended by its PID only."""

    def __init__(self):
        self.all = []

    def start(self, argv, log_path, env=None, cwd=None):
        out = open(log_path, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env, cwd=cwd)
        out.close()
        self.all.append(p)
        return p

    @staticmethod
    def stop_some(procs, grace=5.0):
        for p in procs:
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + grace
        for p in procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        self.stop_some(list(reversed(self.all)))
        self.all = []


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    log(f"compare: gave up waiting for {what} after {timeout:.0f} s")
    return False


def port_open(port):
    out = subprocess.run(["ss", "-tlnH", f"( sport = :{port} )"], capture_output=True, text=True).stdout
    return out.strip() != ""


# ------------------------------------------------------------ /proc and sockets

def cpu_seconds(pid):
    """CPU time of a process and all its threads (utime + stime); 0 once it ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine_times():
    """Whole machine: (all CPU time, idle CPU time) in clock ticks."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    return sum(ticks[:8]), ticks[3] + ticks[4]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


SOCKET_LINE = re.compile(r"(\S+:\d+)\s+(\S+:\d+)")


def player_sockets(port):
    """Established sockets on the server side of `port`: peer -> bytes acked by the peer."""
    out = subprocess.run(["ss", "-tinHO", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    sockets = {}
    for line in out.splitlines():
        m = SOCKET_LINE.search(line)
        if not m:
            continue
        received = re.search(r"bytes_received:(\d+)", line)
        if received and int(received.group(1)) > PUBLISHER_BYTES:
            continue
        acked = re.search(r"bytes_acked:(\d+)", line)
        sockets[m.group(2)] = int(acked.group(1)) if acked else 0
    return sockets


def sample(side):
    return {"t": time.monotonic(), "cpu": cpu_seconds(side["pid"]), "rss": rss_kib(side["pid"]),
            "sockets": player_sockets(side["port"]), "machine": machine_times(),
            "players_cpu": sum(cpu_seconds(p.pid) for p in side["players"])}


def measure(a, b, players, stream_bps):
    """What one server did between samples a and b with `players` attached."""
    seconds = b["t"] - a["t"]
    deltas = [b["sockets"][k] - a["sockets"][k] for k in b["sockets"] if k in a["sockets"]]
    delivered = sum(deltas)
    # Receiving: at least half the stream's own rate over the interval.
    enough = stream_bps / 8 * seconds / 2
    total, idle = (y - x for x, y in zip(a["machine"], b["machine"]))
    return {
        "players": players,
        "seconds": seconds,
        "cpu_per_s": (b["cpu"] - a["cpu"]) / seconds,
        "players_cpu_per_s": (b["players_cpu"] - a["players_cpu"]) / seconds,
        "machine_idle": idle / total if total > 0 else 0.0,
        "bits_per_s": delivered * 8 / seconds,
        "rss_kib": b["rss"],
        "receiving": sum(1 for d in deltas if d >= enough),
    }


# ------------------------------------------------------------ the servers

def make_clip(work, seconds, rate="4M", gop=30, noise=12):
    mp4, h264 = os.path.join(work, "clip.mp4"), os.path.join(work, "clip.h264")
    # Noise makes x264 spend the whole rate; CBR with one key frame every
    # `gop` pictures (a second by default), each with its parameter sets, so a
    # server may start anywhere in the loop.
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1280x720:rate=30,noise=alls={noise}:allf=t", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", rate,
                    "-maxrate", rate, "-bufsize", rate, "-x264-params", "nal-hrd=cbr:repeat-headers=1:scenecut=0", "-g", str(gop),
                    "-bf", "0", "-pix_fmt", "yuv420p", mp4], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", mp4, "-c", "copy",
                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264], check=True)
    return mp4, h264, os.path.getsize(mp4) * 8 / seconds


def start_nginx(procs, work, clip, players):
    d = os.path.join(work, "nginx")
    os.makedirs(d)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile {4 * players + 256};
pid {d}/nginx.pid;
error_log {d}/error.log info;
load_module {NGINX_MODULE};
events {{ worker_connections {2 * players + 128}; }}
rtmp {{
  access_log off;
  server {{
    listen 127.0.0.1:{NGINX_RTMP};
    chunk_size 4096;
    application live {{ live on; wait_key on; wait_video on; }}
  }}
}}
""")
    nginx = procs.start(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf], os.path.join(d, "nginx.out"))
    if not wait_for("nginx", lambda: port_open(NGINX_RTMP), 20):
        raise RuntimeError(f"nginx did not start, see {d}/error.log")
    procs.start(["ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                 "-f", "flv", f"rtmp://127.0.0.1:{NGINX_RTMP}/live/s"], os.path.join(work, "publisher-nginx.log"))
    return nginx


def start_gst(procs, work, clip):
    server = procs.start(["/usr/bin/python3", os.path.join(HERE, "rtsp_reference.py"), str(GST_RTSP), str(GST_UDP)],
                         os.path.join(work, "gst-rtsp.log"))
    if not wait_for("GStreamer's RTSP server", lambda: port_open(GST_RTSP), 20):
        raise RuntimeError(f"the GStreamer RTSP server did not start, see {work}/gst-rtsp.log")
    procs.start(["ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                 "-f", "rtp", f"rtp://127.0.0.1:{GST_UDP}?pkt_size=1400"], os.path.join(work, "publisher-gst.log"))
    return server


def start_box(procs, work, box, clip):
    root = os.path.join(work, "boxroot")
    for sub in ("box", "tmp", "dev", "etc", "sim"):
        os.makedirs(os.path.join(root, sub))
    lines = [f"http_port1:{BOX_HTTP}", "http_port2_enable:0", "https_enable:0", "https_port1_enable:0",
             "https_port2_enable:0", f"rtsp_port1:{BOX_RTSP}", "rtsp_port2_enable:0", f"rtmp_port:{BOX_RTMP}",
             "g0_s0_rtmp_enable:1", "g0_s0_http_flv_enable:1", "g0_s0_http_ts_enable:1", "g0_s0_rtsp_enable:1"]
    # Every channel H.264 and every input replaying the clip: box encodes
    # nothing, like nginx, and stream 0 of input 0 carries the clip's bytes.
    lines += [f"g{g}_s{s}_venc_codec:96" for g in range(4) for s in range(4)]
    with open(os.path.join(root, "box", "box.ini"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for n in range(4):
        with open(os.path.join(root, "sim", f"input{n}.conf"), "w") as f:
            f.write(f"replay={clip}\naudio=off\n")
    env = dict(os.environ, BOX_ROOT=root)
    p = procs.start([box, "-w", "0"], os.path.join(work, "box.log"), env=env, cwd=root)
    if not wait_for("box", lambda: all(port_open(x) for x in (BOX_HTTP, BOX_RTSP, BOX_RTMP)), 60):
        raise RuntimeError(f"box did not open its ports, see {work}/box.log")
    return p


# ------------------------------------------------------------ one protocol

def start_player(procs, work, side, index):
    return procs.start(player_command(side["proto"], side["server"], index),
                       os.path.join(work, f"players-{side['server']}.log"))


def attach(procs, work, sides, count):
    """Starts `count` more players on every side, a few at a time."""
    started = 0
    while started < count:
        batch = min(20, count - started)
        for side in sides:
            for _ in range(batch):
                side["players"].append(start_player(procs, work, side, len(side["players"])))
        started += batch
        time.sleep(0.3)


def restart_ended(procs, work, side):
    """A player that gave up while joining (a failed handshake on a busy
    machine) joins again, as a viewer would; once measuring, none is."""
    for i, p in enumerate(side["players"]):
        if p.poll() is not None:
            side["players"][i] = start_player(procs, work, side, i)
            side["restarts"] += 1


def delivering(side):
    return len([v for v in player_sockets(side["port"]).values() if v > 0])


def all_joined(procs, work, group, count):
    for s in group:
        restart_ended(procs, work, s)
    return all(delivering(s) >= count for s in group)


def run_protocol(procs, work, proto, servers, n, args, stream_bps):
    title, ref, box_port = PROTOCOLS[proto]
    sides = [
        {"server": ref, "proto": proto, "pid": servers[ref].pid, "port": REFERENCE_PORT[ref], "players": [],
         "restarts": 0},
        {"server": "box", "proto": proto, "pid": servers["box"].pid, "port": box_port, "players": [], "restarts": 0},
    ]
    results = {}
    # Together: both servers measured over the same intervals. In turn: one
    # after the other, for a machine that cannot carry both sets of players.
    for group in ([[s] for s in sides] if args.in_turn else [sides]):
        try:
            for count in (1, n):
                attach(procs, work, group, count - len(group[0]["players"]))
                if not wait_for(f"{count} {title} players on each server",
                                lambda: all_joined(procs, work, group, count), 60 + count / 5):
                    log("compare: " + ", ".join(f"{s['server']} delivers to {delivering(s)}, "
                                                f"{sum(p.poll() is None for p in s['players'])} players run"
                                                for s in group))
                time.sleep(args.settle)  # start-up bursts (the stored key frame) pass
                a = [sample(s) for s in group]
                time.sleep(args.duration)
                b = [sample(s) for s in group]
                for s, sa, sb in zip(group, a, b):
                    m = results.setdefault(s["server"], {})[count] = measure(sa, sb, count, stream_bps)
                    log(f"compare: {title}, {count} player(s) on {s['server']}: {m['cpu_per_s']:.3f} CPU s/s, "
                        f"{m['bits_per_s'] / 1e6:.1f} Mbit/s, {m['receiving']} receiving; players "
                        f"{m['players_cpu_per_s']:.2f} CPU s/s, machine {m['machine_idle']:.0%} idle; "
                        f"{s['restarts']} players joined again so far")
                    m["restarts"] = s["restarts"]
        finally:
            procs.stop_some([p for s in group for p in s["players"]])
    return {"title": title, "reference": ref, "players": n, "results": results}


def figures(r, n):
    one, many = r[1], r[n]
    marginal_bits = many["bits_per_s"] - one["bits_per_s"]
    return {
        "marginal": (many["cpu_per_s"] - one["cpu_per_s"]) / (marginal_bits / 1e9) if marginal_bits > 0 else None,
        "total": many["cpu_per_s"] / (many["bits_per_s"] / 1e9) if many["bits_per_s"] > 0 else None,
        "mbit": many["bits_per_s"] / 1e6,
        "cpu": many["cpu_per_s"],
        "rss_per_viewer": (many["rss_kib"] - one["rss_kib"]) / (n - 1) if n > 1 else None,
        "rss": many["rss_kib"],
        "receiving": many["receiving"] / n,
        "machine_idle": many["machine_idle"],
        "restarts": many["restarts"],
    }


def report(run):
    n = run["players"]
    ref = figures(run["results"][run["reference"]], n)
    box = figures(run["results"]["box"], n)

    def num(v, fmt):
        return "n/a" if v is None else format(v, fmt)

    def ratio(key):
        if ref[key] is None or box[key] is None or ref[key] <= 0 or box[key] <= 0:
            return "n/a"
        return f"{box[key] / ref[key]:.2f}x"

    rows = [
        ("CPU s per delivered Gbit, marginal", "marginal", ".3f"),
        (f"CPU s per delivered Gbit, all at {n}", "total", ".3f"),
        (f"CPU s per s at {n}", "cpu", ".2f"),
        (f"delivered Mbit/s at {n}", "mbit", ".0f"),
        ("resident KiB per viewer", "rss_per_viewer", ".1f"),
        (f"resident KiB at {n}", "rss", ".0f"),
    ]
    lines = [f"{run['title']}: {n} players, box vs {REFERENCE_NAME[run['reference']]}",
             f"  {'':40} {'reference':>10} {'box':>10} {'box/ref':>8}"]
    for label, key, fmt in rows:
        lines.append(f"  {label:40} {num(ref[key], fmt):>10} {num(box[key], fmt):>10} {ratio(key):>8}")
    lines.append(f"  {'players still receiving':40} {ref['receiving']:>10.0%} {box['receiving']:>10.0%}")
    lines.append(f"  {f'machine idle during the {n}-player run':40} {ref['machine_idle']:>10.0%} "
                 f"{box['machine_idle']:>10.0%}")
    lines.append(f"  {'players that joined again':40} {ref['restarts']:>10} {box['restarts']:>10}")
    return "\n".join(lines), {"reference": ref, "box": box}


# ------------------------------------------------------------ main

# ------------------------------------------------------------ RTMP flood

FLOOD_MESSAGE = 1 << 20  # declared length of each client's one message


def rtmp_message(csid, type_id, payload, declared=None):
    """A client's message on chunk stream `csid`: format 0, then 128-byte
    chunks; with `declared`, the first chunks of a message that long."""
    length = len(payload) if declared is None else declared
    out = bytes([csid]) + bytes(3) + length.to_bytes(3, "big") + bytes([type_id]) + bytes(4)
    return out + b"".join((b"" if i == 0 else bytes([0xc0 | csid])) + payload[i:i + 128]
                          for i in range(0, max(len(payload), 1), 128))


CONNECT = rtmp_message(3, 20, b"\x02\x00\x07connect" + b"\x00\x3f\xf0" + bytes(6) +
                       b"\x03\x00\x03app\x02\x00\x04live\x00\x00\x09")
# Most of one 1 MiB command message: its last KiB never comes.
PARTIAL = rtmp_message(4, 20, bytes(FLOOD_MESSAGE - 1024), FLOOD_MESSAGE)


def rtmp_handshake(s):
    """Sends C0 and C1, reads S0, S1 and S2; returns C2 (S1 echoed), not yet sent."""
    s.sendall(b"\x03" + bytes(8) + os.urandom(1528))
    got = b""
    while len(got) < 3073:
        part = s.recv(3073 - len(got))
        if not part:
            raise ConnectionError("handshake ended")
        got += part
    return got[1:1537]


def flood_client(port, n):
    """One unauthenticated RTMP client from 127.0.0.<10 + n % 5> (within each
    address's share of box's connections): the handshake, connect, then the
    partial message, never finished. A ping follows it: its answer tells that
    the server took everything. The socket, or None when the server ended it."""
    s = socket.socket()
    s.settimeout(10)
    try:
        s.bind((f"127.0.0.{10 + n % 5}", 0))
        s.connect(("127.0.0.1", port))
        c2 = rtmp_handshake(s)
        value = (0xc0ffee00 + n).to_bytes(4, "big")
        s.sendall(c2 + CONNECT + PARTIAL + rtmp_message(2, 4, b"\x00\x06" + value))
        got = b""
        while b"\x00\x07" + value not in got:
            part = s.recv(65536)
            if not part:
                raise ConnectionError("ended")
            got += part
        return s
    except OSError:
        s.close()
        return None


def flood(pid, port, clients, rounds):
    """Resident memory of a server over `rounds` of `clients` flooding it;
    KiB before, at most while held, after the first round and after all."""
    rss = {"before": rss_kib(pid), "held_max": 0, "ended_by_server": 0}
    for r in range(rounds):
        held = []
        for n in range(clients):
            c = flood_client(port, n)
            if c is None:
                rss["ended_by_server"] += 1
            else:
                held.append(c)
        for _ in range(5):
            rss["held_max"] = max(rss["held_max"], rss_kib(pid))
            time.sleep(0.2)
        for c in held:
            c.close()
        time.sleep(2)  # the server sees the closes and gives memory back
        if r == 0:
            rss["after_first"] = rss_kib(pid)
    rss["after"] = rss_kib(pid)
    return rss


def run_flood(procs, work, args, h264, mp4):
    """box's RTMP server and nginx-rtmp, each flooded in turn by the same clients."""
    servers = {"box": (start_box(procs, work, args.box, h264), BOX_RTMP),
               "nginx": (start_nginx(procs, work, mp4, args.flood_clients), NGINX_RTMP)}
    time.sleep(5)  # both running their stream
    got = {}
    for name, (p, port) in servers.items():
        got[name] = flood(p.pid, port, args.flood_clients, args.flood_rounds)
        if p.poll() is not None:
            raise RuntimeError(f"{name} ended under the flood (status {p.returncode}); logs in {work}")
        log(f"compare: flood of {name}: {got[name]}")
    mib = lambda k: k / 1024.0
    lines = [f"RTMP partial-message flood: {args.flood_clients} clients x {args.flood_rounds} rounds, "
             f"each connect and one 1 MiB message less its last KiB, box vs nginx-rtmp",
             f"  {'':40}{'reference':>10} {'box':>10}"]
    for key, title in (("before", "resident MiB before"), ("held_max", "resident MiB at most, held"),
                       ("after_first", "resident MiB after the first round"), ("after", "resident MiB after all")):
        lines.append(f"  {title:40}{mib(got['nginx'][key]):10.1f} {mib(got['box'][key]):10.1f}")
    grow = {n: mib(g["after"] - g["before"]) for n, g in got.items()}
    lines.append(f"  {'growth MiB after all':40}{grow['nginx']:10.1f} {grow['box']:10.1f}")
    lines.append(f"  {'clients the server ended, all rounds':40}{got['nginx']['ended_by_server']:10d} "
                 f"{got['box']['ended_by_server']:10d}")
    return "\n".join(lines), got


# ------------------------------------------------------------ silent joiners

def amf0(*values):
    """AMF0 values: str, float/int (number), None (null), dict (object)."""
    out = b""
    for v in values:
        if v is None:
            out += b"\x05"
        elif isinstance(v, str):
            out += b"\x02" + len(v).to_bytes(2, "big") + v.encode()
        elif isinstance(v, dict):
            out += b"\x03"
            for k, x in v.items():
                out += len(k).to_bytes(2, "big") + k.encode() + amf0(x)
            out += b"\x00\x00\x09"
        else:
            out += b"\x00" + struct.pack(">d", float(v))
    return out


def rtmp_command(csid, msid, body):
    """One AMF0 command message in chunks of 128 bytes (the peer's size before any Set Chunk Size)."""
    head = bytes([csid]) + bytes(3) + len(body).to_bytes(3, "big") + b"\x14" + msid.to_bytes(4, "little")
    chunks = [body[i:i + 128] for i in range(0, len(body), 128)]
    return head + b"".join((bytes([0xC0 | csid]) if i else b"") + c for i, c in enumerate(chunks))


def silent_socket(source):
    """A TCP socket from 127.0.0.<source> with a small receive buffer: what a
    server sends it stays in the server."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((f"127.0.0.{source}", 0))
    return s


def silent_joiner(kind, port, source, app="live", stream="s"):
    """A viewer that asks for the stream and then never reads: `flv` a GET of
    box's /0.flv, `rtmp` the handshake, connect, createStream and play."""
    s = silent_socket(source)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        if kind == "flv":
            s.sendall(b"GET /0.flv HTTP/1.1\r\nHost: box\r\n\r\n")
            return s
        s.sendall(rtmp_handshake(s) +
                  rtmp_command(3, 0, amf0("connect", 1, {"app": app, "tcUrl": f"rtmp://127.0.0.1:{port}/{app}"})) +
                  rtmp_command(3, 0, amf0("createStream", 2, None)) +
                  rtmp_command(8, 1, amf0("play", 3, None, stream)))
        return s
    except OSError:
        s.close()
        return None


class StalledPlayer:
    """A real player (curl for HTTP-FLV, rtmpdump for RTMP) writing the stream
    into a pipe nobody reads: once the pipe is full it stops reading its
    socket, as a stalled viewer does."""

    def __init__(self, kind, host, port, stream):
        argv = (["curl", "-s", f"http://{host}:{port}/0.flv"] if kind == "flv" else
                ["rtmpdump", "-q", "-v", "-o", "-", "-r", f"rtmp://{host}:{port}/live/{stream}"])
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)

    def ended(self):
        return self.p.poll() is not None

    def close(self):
        self.p.kill()
        self.p.wait()
        self.p.stdout.close()


def joiner_rounds(pid, kind, port, joiners, rounds, spread, hold, stream, player_hosts=None):
    """Resident memory of a server while `joiners` silent viewers join over
    `spread` seconds (so they join at every point of a group of pictures) and
    stay `hold` seconds more, then leave; `rounds` times. KiB before, at most
    while held, and after each round. With `player_hosts` the viewers are
    real players that stall, connecting to those addresses in turn (box's
    player addresses, so its share per address admits them), otherwise raw
    sockets with a small receive buffer."""
    got = {"before": rss_kib(pid), "held_max": 0, "after": [], "failed": 0}
    for _ in range(rounds):
        held = []
        start = time.monotonic()
        for i in range(joiners):
            due = start + spread * i / joiners
            while time.monotonic() < due:
                got["held_max"] = max(got["held_max"], rss_kib(pid))
                time.sleep(min(0.05, max(0.0, due - time.monotonic())))
            if player_hosts:
                c = StalledPlayer(kind, player_hosts[i % len(player_hosts)], port, stream)
            else:
                c = silent_joiner(kind, port, 2 + i % 50, stream=stream)
            if c is None:
                got["failed"] += 1
            else:
                held.append(c)
        end = time.monotonic() + hold
        while time.monotonic() < end:
            got["held_max"] = max(got["held_max"], rss_kib(pid))
            time.sleep(0.1)
        # A player that ended early never stalled: it did not join.
        got["failed"] += sum(1 for c in held if isinstance(c, StalledPlayer) and c.ended())
        for c in held:
            c.close()
        time.sleep(hold + 2)  # the server sees the closes and gives memory back
        got["after"].append(rss_kib(pid))
    return got


def settled_rss(pid, window=6.0, limit=90.0):
    """Resident KiB once it holds within 1 MiB over `window` seconds."""
    samples, deadline = [], time.monotonic() + limit
    while time.monotonic() < deadline:
        samples.append((time.monotonic(), rss_kib(pid)))
        samples = [x for x in samples if x[0] >= samples[-1][0] - window]
        values = [v for _, v in samples]
        if samples[-1][0] - samples[0][0] >= window * 0.9 and max(values) - min(values) < 1024:
            break
        time.sleep(0.2)
    return samples[-1][1]


def run_joiners(procs, work, args, h264, mp4, stream_bps):
    """Silent late joiners of box (HTTP-FLV and RTMP) and of nginx-rtmp (RTMP),
    one server and protocol at a time, all serving the same clip."""
    servers = {"box": start_box(procs, work, args.box, h264),
               "nginx": start_nginx(procs, work, mp4, args.joiners)}
    time.sleep(3)  # both running their stream
    cases = [("box", "flv", BOX_HTTP, "0", BOX_PLAYER_SOURCES), ("box", "rtmp", BOX_RTMP, "0", BOX_PLAYER_SOURCES),
             ("nginx", "rtmp", NGINX_RTMP, "s", ["127.0.0.1"])]
    got = {}
    for name, kind, port, stream, hosts in cases:
        pid = servers[name].pid
        settled_rss(pid)
        r = joiner_rounds(pid, kind, port, args.joiners, args.joiner_rounds, args.joiner_spread, args.joiner_hold,
                          stream, hosts if args.joiner_players else None)
        if servers[name].poll() is not None:
            raise RuntimeError(f"{name} ended under the joiners (status {servers[name].returncode}); logs in {work}")
        got[f"{name} {kind}"] = r
        log(f"compare: silent {kind} joiners of {name}: {r}")
    mib = lambda k: k / 1024.0
    keys = ["box flv", "box rtmp", "nginx rtmp"]
    who = "stalled players (curl, rtmpdump)" if args.joiner_players else "viewers that never read"
    lines = [f"Silent late joiners: {args.joiners} {who}, joining over {args.joiner_spread:.0f} s, "
             f"held {args.joiner_hold:.0f} s, {args.joiner_rounds} rounds; {stream_bps / 1e6:.1f} Mbit/s, key frame "
             f"every {args.joiner_gop / 30:.0f} s",
             f"  {'':36}" + "".join(f"{k:>12}" for k in keys)]
    growth = {k: mib(got[k]["held_max"] - got[k]["before"]) for k in keys}
    left = {k: mib(got[k]["after"][-1] - got[k]["before"]) for k in keys}
    rows = [("resident MiB before", {k: mib(got[k]["before"]) for k in keys}),
            ("resident MiB at most, held", {k: mib(got[k]["held_max"]) for k in keys}),
            ("growth MiB while held", growth),
            ("growth MiB after the last round", left)]
    for title, values in rows:
        lines.append(f"  {title:36}" + "".join(f"{values[k]:12.1f}" for k in keys))
    lines.append(f"  {'joiners that could not join':36}" + "".join(f"{got[k]['failed']:12d}" for k in keys))
    for k in ("box flv", "box rtmp"):
        ratio = growth[k] / growth["nginx rtmp"] if growth["nginx rtmp"] > 0 else float("nan")
        lines.append(f"  growth while held, {k} / nginx rtmp: {ratio:.2f}x")
    return "\n".join(lines), got


def enter_namespace(argv):
    """Runs this script again in private network, mount and PID namespaces
    with only loopback up; everything it starts ends with it."""
    cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        cmd += ["--user", "--map-root-user"]
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", cmd + ["/usr/bin/python3", os.path.abspath(__file__)] + argv, env)


def missing_tools(protocols):
    need = ["ffmpeg", "nginx", "rtmpdump", "curl", "ss", "ip"]
    missing = [t for t in need if shutil.which(t) is None and not os.access(f"/usr/sbin/{t}", os.X_OK)]
    if not os.access(NGINX_MODULE, os.R_OK):
        missing.append("libnginx-mod-rtmp")
    if "rtsp" in protocols:
        probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('GstRtspServer', '1.0'); "
                                "from gi.repository import GstRtspServer"], capture_output=True)
        if probe.returncode != 0:
            missing.append("gir1.2-gst-rtsp-server-1.0 (python3-gi)")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--players", type=int, default=300, help="players per server (default 300)")
    parser.add_argument("--protocols", default="rtmp,flv,ts,rtsp", help="any of rtmp,flv,ts,rtsp (default all)")
    parser.add_argument("--duration", type=float, default=20, help="seconds of each measurement (default 20)")
    parser.add_argument("--settle", type=float, default=5, help="seconds after the players are in (default 5)")
    parser.add_argument("--clip-seconds", type=int, default=20, help="length of the clip (default 20)")
    parser.add_argument("--box", default=os.path.join(REPO, "build", "box"), help="the box binary (default build/box)")
    parser.add_argument("--in-turn", action="store_true",
                        help="measure the reference and box one after the other, not at the same time")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, box root)")
    parser.add_argument("--rtmp-flood", action="store_true",
                        help="instead of viewers: unauthenticated RTMP clients that each hold a partial message")
    parser.add_argument("--flood-clients", type=int, default=290, help="clients per flood round (default 290)")
    parser.add_argument("--flood-rounds", type=int, default=5, help="flood rounds (default 5)")
    parser.add_argument("--silent-joiners", action="store_true",
                        help="instead of viewers: late joiners that never read, resident memory of box and nginx-rtmp")
    parser.add_argument("--joiners", type=int, default=200, help="silent joiners per round (default 200)")
    parser.add_argument("--joiner-rounds", type=int, default=2, help="rounds of silent joiners (default 2)")
    parser.add_argument("--joiner-spread", type=float, default=4, help="seconds over which they join (default 4)")
    parser.add_argument("--joiner-hold", type=float, default=3, help="seconds they stay after the last (default 3)")
    parser.add_argument("--joiner-rate", default="8M", help="bit rate of the clip for them (default 8M)")
    parser.add_argument("--joiner-players", action="store_true",
                        help="the joiners are real players (curl, rtmpdump) that stall, not raw sockets")
    parser.add_argument("--joiner-gop", type=int, default=120, help="pictures per key frame for them (default 120)")
    args = parser.parse_args()
    args.box = os.path.abspath(args.box)  # box starts in its own root folder
    protocols = [p for p in args.protocols.split(",") if p]
    if args.players < 2 or any(p not in PROTOCOLS for p in protocols) or not protocols:
        parser.error("--players must be 2 or more and --protocols a list of rtmp, flv, ts, rtsp")
    if not os.access(args.box, os.X_OK):
        parser.error(f"{args.box} is not there: build it first (scripts/build)")
    missing = missing_tools(protocols)
    if missing:
        sys.exit(f"compare: missing {', '.join(missing)}: run scripts/setup")
    if os.environ.get(NAMESPACE_MARK) != "1":
        enter_namespace(sys.argv[1:])
    if os.getpid() != 1:
        sys.exit("compare: not in the namespace this script makes")

    # As the namespace's first process, SIGTERM ends the run only with a handler.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for host in BOX_PLAYER_SOURCES:
        subprocess.run(["ip", "route", "add", "local", f"{host}/32", "dev", "lo", "src", host, "table", "local"],
                       check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    work = tempfile.mkdtemp(prefix="box-compare-")
    procs = Processes()
    out = {"players": args.players, "duration": args.duration, "load_average": os.getloadavg(), "protocols": {}}
    try:
        log(f"compare: work folder {work}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        if args.silent_joiners:
            # Two groups of pictures; noise heavy enough that the encoder
            # spends the whole rate.
            mp4, h264, stream_bps = make_clip(work, 8, args.joiner_rate, args.joiner_gop, 40)
        else:
            mp4, h264, stream_bps = make_clip(work, args.clip_seconds)
        out["stream_mbit"] = stream_bps / 1e6
        log(f"compare: clip 1280x720 H.264 at {stream_bps / 1e6:.2f} Mbit/s")
        if args.silent_joiners or args.rtmp_flood:
            # Instead of players: one run of its own, its figures under its name.
            name = "silent_joiners" if args.silent_joiners else "rtmp_flood"
            text, got = (run_joiners(procs, work, args, h264, mp4, stream_bps) if args.silent_joiners
                         else run_flood(procs, work, args, h264, mp4))
            print("\n" + text)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump({name: got}, f, indent=2)
            return
        texts = []
        for proto in protocols:
            # Fresh servers for each protocol: memory a run grew does not hide the next run's growth.
            d = os.path.join(work, proto)
            os.makedirs(d)
            ref = PROTOCOLS[proto][1]
            servers = {"box": start_box(procs, d, args.box, h264)}
            servers[ref] = start_nginx(procs, d, mp4, args.players) if ref == "nginx" else start_gst(procs, d, mp4)
            run = run_protocol(procs, d, proto, servers, args.players, args, stream_bps)
            for name, p in servers.items():
                if p.poll() is not None:
                    raise RuntimeError(f"{name} ended (status {p.returncode}); logs in {d}")
            procs.stop_all()
            text, figs = report(run)
            out["protocols"][proto] = {"reference": run["reference"], **figs}
            texts.append(text)
        print(f"\nViewer fan-out, {args.players} players, {stream_bps / 1e6:.2f} Mbit/s, "
              f"{args.duration:.0f} s per measurement, load average {out['load_average'][0]:.1f}\n")
        print("\n\n".join(texts))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(out, f, indent=2)
    finally:
        procs.stop_all()
        if args.keep:
            log(f"compare: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
