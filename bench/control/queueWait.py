#!/usr/bin/env python3
"""A queued client's wait behind another client's backlog.

  queueWait.py BIN_DIR [JOBS]

While streams take every worker (4), client A queues JOBS (default 1000)
short jobs (a still picture each) and then client B one; then the streams
end: their looped video file is removed, which ends a stream at its next
round on any server, whether it serves cancels or not. Prints B's time from
sending to its final, its part after the streams ended, and how many of A's
jobs had ended by then. BIN_DIR holds vexaServer, vexaSample and the rest of
a build's bin folder.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "requestcost"))
from controlLatency import Replies, detect_line, start_streams  # noqa: E402
from requestCost import Server  # noqa: E402

WORKERS = 4
SCENE = os.path.join(HERE, "..", "..", "tools", "soak", "soak.scene.json")
# Long enough for A's lines to be read and queued before B's.
SETTLE_S = 0.5
BACKLOG_S = 1800


def queue_wait(bin_dir, jobs):
    media = tempfile.mkdtemp(prefix="vexa-queuewait-")
    video, picture = os.path.join(media, "stream.mp4"), os.path.join(media, "still.jpg")
    for output in (video, picture):
        subprocess.run([os.path.join(bin_dir, "vexaSample"), SCENE, output], check=True, stdout=subprocess.DEVNULL)
    server = Server(bin_dir, f"MaxPipelineThreadCount:{WORKERS}\n")
    try:
        server.connect().sock.close()  # listening
        streams = start_streams(server.port, video, WORKERS)
        a, b = Replies(server.port), Replies(server.port)
        for rid in range(2, 2 + jobs):
            a.conn.send(detect_line(rid, a.key, picture, "image"))
        time.sleep(SETTLE_S)
        sent = time.monotonic()
        b.conn.send(detect_line(2, b.key, picture, "image"))
        time.sleep(SETTLE_S)
        os.unlink(video)
        if not streams.wait(lambda: len(streams.finals) == WORKERS, 60):
            raise RuntimeError("the streams did not end once their file was gone")
        ended = max(streams.finals.values())
        if not b.wait(lambda: 2 in b.finals, BACKLOG_S):
            raise RuntimeError(f"B's job had no final within {BACKLOG_S} s")
        done = b.finals[2]
        with a.changed:
            a_before = sum(1 for at in a.finals.values() if at <= done)
        print(f"B's one job: {done - sent:.2f} s from sending to its final, {done - ended:.2f} s after the streams "
              f"ended; A's jobs ended by then: {a_before} of {jobs}")
        for replies in (streams, a, b):
            replies.close()
    finally:
        server.stop()
        shutil.rmtree(media)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    queue_wait(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
