#!/usr/bin/env python3
"""What many keys' backlogs cost a server, and what they cost a newcomer.

  queueBound.py BIN_DIR [CLIENTS [JOBS]]
      While two streams take both workers, CLIENTS clients (default 300)
      each connect, send JOBS (default 1000) "detect.analyze" lines of a still
      picture in one write and close. Prints the server's resident memory
      before and after (once it stopped growing) and its peak. Then a fresh
      client sends one such job, the streams end (their looped video file is
      removed), and the fresh client's time from sending to its final is
      printed, with how many jobs of the backlogs ended before it.
  queueBound.py BIN_DIR --per-request JOBS
      One client queues JOBS jobs behind the two streams on a server whose
      bounds let all of them wait; prints the resident memory they add, per
      request.

BIN_DIR holds vexaServer, vexaSample and the rest of a build's bin folder (or
a copy of another commit's). docs/decisions.md gives the figures.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "requestcost"))
from controlLatency import Replies, detect_line, start_streams  # noqa: E402
from requestCost import Server  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "client"))
from vexa_client import Connection, connect  # noqa: E402

WORKERS = 2
SCENE = os.path.join(HERE, "..", "..", "tools", "soak", "soak.scene.json")
SETTLED_S = 5  # resident memory steady this long: the server has read every line
SETTLED_KIB = 2048
SETTLE_LIMIT_S = 600
BACKLOG_S = 3600
MIB = 1024


def make_media(bin_dir):
    media = tempfile.mkdtemp(prefix="vexa-queuebound-")
    video, picture = os.path.join(media, "stream.mp4"), os.path.join(media, "still.jpg")
    for output in (video, picture):
        subprocess.run([os.path.join(bin_dir, "vexaSample"), SCENE, output], check=True, stdout=subprocess.DEVNULL)
    return media, video, picture


def settled_rss(server):
    """Resident KiB once it has stayed within SETTLED_KIB for SETTLED_S (the
    streams' frames move it a little all the time)."""
    last, since, give_up = server.status_kib("VmRSS"), time.monotonic(), time.monotonic() + SETTLE_LIMIT_S
    while time.monotonic() < give_up:
        time.sleep(0.5)
        now = server.status_kib("VmRSS")
        if abs(now - last) > SETTLED_KIB:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= SETTLED_S:
            return now
    raise RuntimeError(f"resident memory still changing after {SETTLE_LIMIT_S} s")


def queue_and_close(port, picture, jobs):
    """One client: connect, JOBS jobs in one write, close."""
    conn = Connection("127.0.0.1", port, 30)
    key = connect(conn)
    payload = b"".join(
        (json.dumps(detect_line(rid, key, picture, "image")) + "\n").encode()
        for rid in range(2, 2 + jobs))
    conn.sock.sendall(payload)
    conn.sock.shutdown(socket.SHUT_WR)
    conn.sock.close()


def flood(bin_dir, clients, jobs):
    media, video, picture = make_media(bin_dir)
    server = Server(bin_dir, f"MaxPipelineThreadCount:{WORKERS}\n")
    try:
        server.connect().sock.close()  # listening
        streams = start_streams(server.port, video, WORKERS)
        before = settled_rss(server)
        for _ in range(clients):
            queue_and_close(server.port, picture, jobs)
        after = settled_rss(server)
        peak = server.status_kib("VmHWM")
        print(f"{clients} clients x {jobs} jobs, then closed: resident {before / MIB:.0f} -> {after / MIB:.0f} MiB "
              f"(+{(after - before) / MIB:.0f} MiB), peak {peak / MIB:.0f} MiB")

        fresh = Replies(server.port)
        sent = time.monotonic()
        fresh.conn.send(detect_line(2, fresh.key, picture, "image"))
        time.sleep(0.5)
        os.unlink(video)
        if not streams.wait(lambda: len(streams.finals) == WORKERS, 60):
            raise RuntimeError("the streams did not end once their file was gone")
        ended = max(streams.finals.values())
        if not fresh.wait(lambda: 2 in fresh.finals, BACKLOG_S):
            raise RuntimeError(f"the fresh client's job had no final within {BACKLOG_S} s")
        done = fresh.finals[2]
        print(f"a fresh client's one job: {done - sent:.1f} s from sending to its final, {done - ended:.1f} s after "
              f"the streams ended")
        for replies in (streams, fresh):
            replies.close()
    finally:
        server.stop()
        shutil.rmtree(media)


def per_request(bin_dir, jobs):
    media, video, picture = make_media(bin_dir)
    server = Server(bin_dir, f"MaxPipelineThreadCount:{WORKERS}\nMaxQueuedRequestsPerClient:{jobs}\n"
                             f"MaxQueuedRequests:{jobs}\nMaxQueuedBytes:2147483647\n")
    try:
        server.connect().sock.close()
        streams = start_streams(server.port, video, WORKERS)
        before = settled_rss(server)
        client = Replies(server.port)
        for first in range(2, 2 + jobs, 1000):
            client.conn.sock.sendall(b"".join(
                (json.dumps(detect_line(rid, client.key, picture, "image")) + "\n").encode()
                for rid in range(first, min(first + 1000, 2 + jobs))))
        after = settled_rss(server)
        print(f"{jobs} jobs queued: +{(after - before) / MIB:.1f} MiB, {(after - before) * 1024 / jobs:.0f} bytes "
              f"a request (its id in the connection's history included)")
        client.close()
        streams.close()
    finally:
        server.stop()
        shutil.rmtree(media)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--per-request":
        per_request(sys.argv[1], int(sys.argv[3]))
    elif 2 <= len(sys.argv) <= 4:
        flood(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300,
              int(sys.argv[3]) if len(sys.argv) > 3 else 1000)
    else:
        sys.exit(__doc__)
