#!/usr/bin/env python3
"""What one kind of request costs a server, each figure from a fresh server.

  requestCost.py BIN_DIR queryrequests HELD [LINES]
      One connection holds HELD request ids (client messages under a key no
      connection holds, which are answered to nobody), then sends LINES
      (default 30) "queryrequests" lines at once; a second client sends a
      ping right after, on the same connection loop (ConnectionThreads 1). Prints the time until the
      last answer, per line, and the ping's round trip.
  requestCost.py BIN_DIR picture detect|identify PICTURE SMALL_PICTURE
      Peak resident memory (VmHWM) of the server while one detect-and-analyse
      ("videotype" "image") or face identification request reads PICTURE;
      identification first enrols SMALL_PICTURE so that a database exists.

BIN_DIR holds vexaServer, libkvo.so, its configuration, schema and pipelines
(a build's bin folder, or a copy of another commit's). docs/performance.md
gives the figures.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def send_lines(self, messages):
        self.sock.sendall("".join(json.dumps(m) + "\n" for m in messages).encode())

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


class Server:
    def __init__(self, bin_dir, extra_config=""):
        self.root = tempfile.mkdtemp(prefix="vexa-requestcost-")
        for name in ("vexaServerConfig.cfg", "jsonSchema.txt"):
            shutil.copy(os.path.join(bin_dir, name), self.root)
        with open(os.path.join(self.root, "vexaServerConfig.cfg"), "a") as config:
            config.write("\n" + extra_config)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        env = dict(os.environ, VEXA_SERVER_ROOT=self.root, VEXA_ADDR="127.0.0.1", VEXA_PORT=str(self.port),
                   VEXA_LOG_LEVEL="warning", LD_LIBRARY_PATH=bin_dir,
                   DIR_PIPELINES_BASE=os.path.join(bin_dir, "pipelines"))
        self.process = subprocess.Popen(
            [os.path.join(bin_dir, "vexaServer"), "-c", os.path.join(self.root, "vexaServerConfig.cfg")], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def connect(self):
        for _ in range(400):
            try:
                return Connection(socket.create_connection(("127.0.0.1", self.port)))
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server does not listen")

    def status_kib(self, field):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError(field + " not found")

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.root)


def client_key(conn):
    conn.send({"msgtype": "client", "requestid": 1, "client": {"requesttype": "connect"}})
    return conn.receive()["progress"]["result"]["clientkey"]


def client_line(request_id, request_type, key):
    return {"msgtype": "client", "requestid": request_id,
            "client": {"requesttype": request_type, "params": {"clientkey": key}}}


def run(conn, request_id, request_type, key, params):
    """The request's progress payloads up to its final one."""
    conn.send({"msgtype": "request", "requestid": request_id,
               "request": {"requesttype": request_type, "clientkey": key, "params": params}})
    payloads = []
    while True:
        message = conn.receive()
        if message.get("msgtype") != "progress" or message.get("requestid") != request_id:
            continue
        progress = message["progress"]
        payloads.append(progress)
        result = progress.get("result")
        msg = result.get("msg", "") if isinstance(result, dict) else ""
        if progress["status"] == "complete" or (progress["status"] == "failed" and msg.startswith("Pipeline ")):
            return payloads


def query_requests(bin_dir, held, lines):
    server = Server(bin_dir, "ConnectionThreads:1\n")
    try:
        querier = server.connect()
        key = client_key(querier)
        querier.send_lines(client_line(i, "querycapabilities", "nobody-holds-this-key") for i in range(2, held + 1))
        querier.send(client_line(held + 1, "queryrequests", key))
        omitted = querier.receive()["progress"]["result"].get("requestsomitted")
        pinger = server.connect()
        ping_key = client_key(pinger)
        start = time.monotonic()
        querier.send_lines(client_line(held + 2 + i, "queryrequests", key) for i in range(lines))
        ping_start = time.monotonic()
        pinger.send({"msgtype": "request", "requestid": 2,
                     "request": {"requesttype": "ping", "clientkey": ping_key, "params": {}}})
        pinger.receive()
        pinger.receive()
        ping = time.monotonic() - ping_start
        for _ in range(lines):
            querier.receive()
        took = time.monotonic() - start
        print(f"queryrequests, {held} ids held ({omitted} omitted): {lines} lines in {took * 1000:.1f} ms, "
              f"{took * 1000 / lines:.2f} ms a line; another client's ping {ping * 1000:.1f} ms")
    finally:
        server.stop()


def picture(bin_dir, job, picture_path, small_picture):
    server = Server(bin_dir)
    try:
        conn = server.connect()
        key = client_key(conn)
        db = os.path.join(server.root, "faces.db")
        if job == "identify":
            enrolled = run(conn, 2, "reco.addFaces", key,
                           {"groupid": "g", "objectid": 1, "dbfaces": db,
                            "imagespath": os.path.dirname(os.path.abspath(small_picture)),
                            "filelist": os.path.basename(small_picture)})
            if enrolled[-1]["status"] != "complete":
                raise RuntimeError(f"enrolment failed: {enrolled}")
            run(conn, 3, "reco.faceReco", key, {"groupid": "g", "dbfaces": db, "imagepath": small_picture})
            params = {"groupid": "g", "dbfaces": db, "imagepath": os.path.abspath(picture_path)}
            request_type = "reco.faceReco"
        else:
            params = {"detectiontypes": ["face"], "videopath": os.path.abspath(picture_path), "videotype": "image",
                      "outputthumbspath": ""}
            request_type = "detect.analyze"
        before = server.status_kib("VmHWM")
        start = time.monotonic()
        payloads = run(conn, 4, request_type, key, params)
        took = time.monotonic() - start
        peak = server.status_kib("VmHWM")
        reasons = [p["result"]["msg"] for p in payloads[:-1] if p["status"] == "failed"]
        print(f"{job} {os.path.basename(picture_path)}: peak {peak / 1024:.0f} MiB (before the request "
              f"{before / 1024:.0f} MiB), {took:.1f} s, {payloads[-1]['status']} {' '.join(reasons)}")
    finally:
        server.stop()


def main(argv):
    if len(argv) >= 4 and argv[2] == "queryrequests":
        query_requests(argv[1], int(argv[3]), int(argv[4]) if len(argv) > 4 else 30)
    elif len(argv) == 6 and argv[2] == "picture" and argv[3] in ("detect", "identify"):
        picture(argv[1], argv[3], argv[4], argv[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
