"""Round trips of pings and cancels while every worker runs a stream.

A stream holds its worker until it is cancelled, so a server that serves
pings and cancels from the job queue never answers them then: each request
gets a bounded wait, and a missing answer is a figure ("no answer within
N s"), not an error. scripts/bench runs it; docs/performance.md explains it.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "client"))
from vexa_client import Connection, connect, is_final  # noqa: E402

# Progress only: the replies of a stream stay few and small.
PROGRESS_ONLY = [{"msgtype": "progress", "batchsize": 1}]
STREAMS_START_S = 30


class BenchFailure(Exception):
    pass


def _request(rid, key, request_type, params=None, subscribe=None):
    body = {"requesttype": request_type, "clientkey": key, "params": params or {}}
    if subscribe is not None:
        body["subscribe"] = subscribe
    return {"msgtype": "request", "requestid": rid, "request": body}


def detect_line(rid, key, path, video_type):
    """A detect-and-analyse of `path` ("file", "image" or "stream", thinned to 10 frames a second), progress only."""
    params = {"detectiontypes": ["car"], "videopath": path, "videotype": video_type, "outputthumbspath": "",
              "targetrate": 10 if video_type == "stream" else 0}
    return _request(rid, key, "detect.analyze", params, PROGRESS_ONLY)


def _final(conn, rid, deadline):
    """The final progress of `rid` on `conn`, skipping other lines; None once `deadline` passed."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        conn.sock.settimeout(left)
        try:
            message = conn.receive()
        except socket.timeout:
            return None
        progress = message.get("progress")
        if message.get("requestid") == rid and isinstance(progress, dict) and is_final(progress):
            return progress


class Replies:
    """A connection with a key of its own, read on a thread until it closes:
    which requests started, when each one's final came, and the "failed" lines."""

    def __init__(self, port):
        self.conn = Connection("127.0.0.1", port, 10)
        self.key = connect(self.conn)
        self.started = set()
        self.finals = {}
        self.failed = []
        self.changed = threading.Condition()
        self.conn.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            while True:
                message = self.conn.receive()
                progress = message.get("progress")
                if not isinstance(progress, dict):
                    continue
                with self.changed:
                    if progress.get("status") == "starting":
                        self.started.add(message.get("requestid"))
                    elif progress.get("status") == "failed":
                        self.failed.append(progress)
                    if progress.get("status") != "starting" and is_final(progress):
                        self.finals[message.get("requestid")] = time.monotonic()
                    self.changed.notify_all()
        except (OSError, ValueError):
            pass  # closed: the run is over

    def wait(self, ready, seconds):
        """Whether `ready()` came true within `seconds`; it is called under the lock."""
        with self.changed:
            return self.changed.wait_for(ready, seconds)

    def close(self):
        """Cancels the key's jobs, which a stream needs to end, and closes."""
        try:
            self.conn.send(_request(1 << 30, self.key, "cancel", {"requestid": -1}))
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.sock.close()
        self.reader.join(5)


def start_streams(port, video, count):
    """`count` streams on a connection of their own, once each has started; raises BenchFailure otherwise."""
    streams = Replies(port)
    for rid in range(2, 2 + count):
        streams.conn.send(detect_line(rid, streams.key, video, "stream"))
    if not streams.wait(lambda: len(streams.started) >= count or streams.failed, STREAMS_START_S) or streams.failed:
        streams.close()
        raise BenchFailure(f"{len(streams.started)} of {count} streams started within {STREAMS_START_S} s; "
                           f"failures: {streams.failed[:1]}")
    return streams


class Timings:
    """Seconds from sending to the final of each request answered, and whether one went unanswered."""

    def __init__(self, name, wait_s):
        self.name, self.wait_s = name, wait_s
        self.seconds = []
        self.unanswered = False

    def row(self):
        if self.unanswered and not self.seconds:
            return f"{self.name}: no answer within {self.wait_s:g} s"
        ordered = sorted(self.seconds)
        pick = [ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000 for q in (0.5, 0.99, 1)]
        tail = f"; then no answer within {self.wait_s:g} s" if self.unanswered else ""
        return (f"{self.name}: p50 {pick[0]:.2f}  p99 {pick[1]:.2f}  max {pick[2]:.2f} ms "
                f"({len(ordered)} answered{tail})")


def _round_trips(timings, count, send):
    """Sends `count` requests one after another with `send` (which returns the
    connection and the id to wait for); stops at the first one left unanswered."""
    for _ in range(count):
        start = time.monotonic()
        conn, rid = send()
        if _final(conn, rid, start + timings.wait_s) is None:
            timings.unanswered = True
            return timings
        timings.seconds.append(time.monotonic() - start)
    return timings


def measure(port, video, workers, pings, cancels, wait_s):
    """Ping round trips on an idle server, then pings and cancels of a queued
    file job while `workers` streams run; a Timings per figure. Raises
    BenchFailure when the streams do not start."""
    conn = Connection("127.0.0.1", port, 10)
    # A job and its cancel go out as two writes: without it the second waits for the first one's ACK.
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = connect(conn)
    ids = iter(range(2, 1 << 30))

    def ping():
        rid = next(ids)
        conn.send(_request(rid, key, "ping"))
        return conn, rid

    def cancel_queued():
        job = next(ids)
        conn.send(detect_line(job, key, video, "file"))
        rid = next(ids)
        conn.send(_request(rid, key, "cancel", {"requestid": job}))
        return conn, rid

    idle = _round_trips(Timings("ping round trip, idle", wait_s), pings, ping)
    streams = start_streams(port, video, workers)
    try:
        busy = _round_trips(Timings(f"ping round trip, {workers} workers streaming", wait_s), pings, ping)
        cancelled = _round_trips(Timings(f"cancel of a queued job, {workers} workers streaming", wait_s), cancels,
                                 cancel_queued)
    finally:
        streams.close()
        conn.sock.close()
    return [idle, busy, cancelled]
