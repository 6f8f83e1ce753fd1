#!/usr/bin/env python3
"""What large queued lines cost a server, and whether an honest client's jobs
survive other clients' backlogs and cancels.

  queueBytes.py BIN_DIR [KEYS [JOBS]]
      Bytes: for each shape of a 1 MB "detect.analyze" line (a list of
      249,000 one-letter detection types; a 1 MB video path; 1 MB of
      subscriptions), a fresh server whose two workers run streams, and KEYS
      clients (default 4) that each send JOBS such lines (default 25) and stay
      connected. Prints the server's resident memory before and after (once it
      stopped growing) and how each line was answered; fails when it grew by
      64 MiB or more.
      Fairness: MaxQueuedRequests:60, an honest client's 3 jobs, then 3 each
      of 19 other keys (backlogs of one size, the honest one oldest), then a
      fresh key's 5 cancels of request 777777 and one job each of 10 new keys;
      the streams end. Fails unless every honest job ran (a "starting" and a
      final, no failure) and every cancel found no match.

BIN_DIR holds vexaServer, vexaSample and the rest of a build's bin folder (or
a copy of another commit's). Exit status 1 when a goal is missed.
"""
import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "requestcost"))
from controlLatency import Replies, _request, detect_line, start_streams  # noqa: E402
from queueBound import WORKERS, make_media, settled_rss  # noqa: E402
from requestCost import Server  # noqa: E402

MIB = 1024
LINE_BYTES = 1_000_000
GROWTH_GOAL_MIB = 64
ANSWER_S = 120


def big_line(shape, rid, key, picture):
    """A detect-and-analyse line of about LINE_BYTES in the given shape."""
    line = detect_line(rid, key, picture, "image")
    params = line["request"]["params"]
    if shape == "types":
        params["detectiontypes"] = ["a"] * 249_000
    elif shape == "path":
        params["videopath"] = "/" + "p" * (LINE_BYTES - 300)
    else:
        line["request"]["subscribe"] = [{"msgtype": "frame", "batchsize": 1}] * (LINE_BYTES // 36)
    text = json.dumps(line, separators=(",", ":"))
    assert len(text) < 1 << 20, len(text)
    return text


def answers(clients):
    """How the clients' requests were answered: counts by failure text."""
    counted = {}
    for client in clients:
        with client.changed:
            for progress in client.failed:
                msg = progress.get("result", {}).get("msg", "")
                if msg != "Pipeline Run FAILED":
                    counted[msg] = counted.get(msg, 0) + 1
    return counted


def bytes_goal(bin_dir, keys, jobs):
    media, video, picture = make_media(bin_dir)
    missed = False
    try:
        for shape in ("types", "path", "subscriptions"):
            server = Server(bin_dir, f"MaxPipelineThreadCount:{WORKERS}\n")
            clients = []
            try:
                server.connect().sock.close()
                streams = start_streams(server.port, video, WORKERS)
                before = settled_rss(server)
                clients = [Replies(server.port) for _ in range(keys)]
                for client in clients:
                    client.conn.sock.sendall("".join(
                        big_line(shape, rid, client.key, picture) + "\n" for rid in range(2, 2 + jobs)).encode())
                after = settled_rss(server)
                grown = (after - before) / MIB
                missed |= grown >= GROWTH_GOAL_MIB
                print(f"{keys} keys x {jobs} lines of 1 MB ({shape}): resident {before / MIB:.0f} -> "
                      f"{after / MIB:.0f} MiB (+{grown:.1f} MiB, goal < {GROWTH_GOAL_MIB}); "
                      f"refused or dropped: {answers(clients) or 'none'}")
                streams.close()
            finally:
                for client in clients:
                    client.close()
                server.stop()
    finally:
        shutil.rmtree(media)
    return not missed


def fairness_goal(bin_dir):
    media, video, picture = make_media(bin_dir)
    server = Server(bin_dir, f"MaxPipelineThreadCount:{WORKERS}\nMaxQueuedRequests:60\n")
    clients = []
    try:
        server.connect().sock.close()
        streams = start_streams(server.port, video, WORKERS)
        clients.append(streams)
        # Backlogs of one size everywhere: the honest client's is the oldest.
        honest = Replies(server.port)
        others = [Replies(server.port) for _ in range(19)]
        canceller = Replies(server.port)
        newcomers = [Replies(server.port) for _ in range(10)]
        clients += [honest, canceller] + others + newcomers
        for client in [honest] + others:
            client.conn.sock.sendall("".join(
                json.dumps(detect_line(rid, client.key, picture, "image")) + "\n" for rid in range(2, 5)).encode())
            time.sleep(0.05)  # in this order
        canceller.conn.sock.sendall("".join(
            json.dumps(_request(rid, canceller.key, "cancel", {"requestid": 777777})) + "\n"
            for rid in range(2, 7)).encode())
        cancels_done = canceller.wait(lambda: len(canceller.finals) == 5, ANSWER_S)
        for client in newcomers:
            client.conn.send(detect_line(2, client.key, picture, "image"))
        time.sleep(1)
        os.unlink(video)  # the streams end, and the queue is served
        ran = honest.wait(lambda: len(honest.finals) == 3, ANSWER_S)
        with honest.changed:
            honest_ok = ran and honest.started >= {2, 3, 4} and not honest.failed
            honest_started = len(honest.started & {2, 3, 4})
        with canceller.changed:
            no_match = [p.get("result", {}).get("msg") for p in canceller.failed].count(
                "Did not find matching request to cancel")
        print(f"MaxQueuedRequests:60, an honest client's 3 jobs among 19 keys x 3 others, a fresh key's 5 cancels "
              f"of nothing, then 10 new keys' jobs: honest jobs run {honest_started} of 3; cancels answered "
              f"{len(canceller.finals)} of 5, {no_match} found no match; the others' and newcomers' jobs "
              f"refused or dropped: {answers(others + newcomers) or 'none'}")
        return honest_ok and cancels_done and no_match == 5
    finally:
        for client in clients:
            client.close()
        server.stop()
        shutil.rmtree(media)


if __name__ == "__main__":
    if not 2 <= len(sys.argv) <= 4:
        sys.exit(__doc__)
    met = bytes_goal(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 4,
                     int(sys.argv[3]) if len(sys.argv) > 3 else 25)
    met = fairness_goal(sys.argv[1]) and met
    sys.exit(0 if met else 1)
