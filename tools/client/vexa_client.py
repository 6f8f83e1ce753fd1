#!/usr/bin/env python3
"""A small vexaServer client: runs one detect-and-analyse, face enrolment or
face identification request and prints what came back in a readable form."""

import argparse
import json
import os
import signal
import socket
import sys
import time

REQUEST_ID = 2  # the one request a run sends; 1 is its "connect"
CANCEL_ID = 3
# The worker's last word on a request that did not complete. A job's own
# failure reports (a missing video, a refusal) come before it.
FINAL_FAILURES = ("Pipeline Run FAILED", "Pipeline Start FAILED")
# The server's answer, with request id -1, to a line it could not read.
PARSE_FAILURE = "message parsing failed"
POLL_S = 0.2  # how soon a Ctrl-C is seen while waiting for the server
CANCEL_WAIT_S = 5.0  # how long a cancelled request may take to send its final


class Connection:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def receive(self):
        """The next message. Raises the socket's timeout with the bytes read so
        far kept, so a later call goes on where this one stopped."""
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def connect(conn):
    conn.send({"msgtype": "client", "requestid": 1, "client": {"requesttype": "connect"}})
    reply = conn.receive()
    progress = reply.get("progress", {})
    if progress.get("status") != "complete":
        raise RuntimeError(f"connect failed: {reply}")
    return progress["result"]["clientkey"]


def message_text(progress):
    result = progress.get("result")
    return result.get("msg", "") if isinstance(result, dict) else ""


def is_final(progress):
    """Whether this progress ends its request: every request ends with exactly
    one "complete" or one final failure, refusals included."""
    if progress["status"] == "complete":
        return True
    return progress["status"] == "failed" and message_text(progress) in FINAL_FAILURES


class Interrupt:
    """SIGINT handler: the first Ctrl-C asks for the running request to be
    cancelled, a second one leaves at once."""

    def __init__(self):
        self.requested = False

    def __call__(self, signum=None, frame=None):
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True


class Interrupted(Exception):
    pass


def next_message(conn, timeout, interrupt):
    """The next message within `timeout` seconds. Reads in short polls (the
    socket's timeout is POLL_S) so that an interrupt is seen between them and
    no message is lost to it. Raises Interrupted, TimeoutError or ConnectionError."""
    deadline = time.monotonic() + timeout
    while True:
        if interrupt is not None and interrupt.requested:
            raise Interrupted
        try:
            return conn.receive()
        except socket.timeout:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no reply from the server within {timeout:g} s") from None


def await_final(conn, progress, timeout, interrupt, handle=None):
    """Reads the replies of request REQUEST_ID up to its final progress,
    appending its progress reports to `progress` and passing its other
    messages to `handle`. Replies to other requests (the cancel's) are skipped."""
    while True:
        message = next_message(conn, timeout, interrupt)
        kind, rid = message.get("msgtype"), message.get("requestid")
        if kind == "progress" and rid == -1 and message_text(message["progress"]) == PARSE_FAILURE:
            progress.append(message["progress"])  # the request was refused unread: nothing else follows
            return
        if rid != REQUEST_ID:
            continue
        if kind == "progress":
            progress.append(message["progress"])
            if is_final(message["progress"]):
                return
        elif handle is not None:
            handle(message)


def run_request(conn, key, request_type, params, args, interrupt, subscribe=None, handle=None):
    """Sends one request and reads its replies to its final. On an interrupt
    it cancels the request and waits up to CANCEL_WAIT_S for that final.
    Returns its progress reports and whether it was interrupted."""
    request = {"requesttype": request_type, "clientkey": key, "params": params}
    if subscribe:
        request["subscribe"] = subscribe
    conn.send({"msgtype": "request", "requestid": REQUEST_ID, "request": request})
    progress = []
    try:
        await_final(conn, progress, args.timeout, interrupt, handle)
        return progress, False
    except (TimeoutError, ConnectionError) as e:
        print(f"the request did not end: {e}")  # what came is still reported
        return progress, False
    except Interrupted:
        pass
    print("interrupted: cancelling the request", flush=True)
    conn.send({"msgtype": "request", "requestid": CANCEL_ID,
               "request": {"requesttype": "cancel", "clientkey": key, "params": {"requestid": REQUEST_ID}}})
    try:
        await_final(conn, progress, CANCEL_WAIT_S, None, handle)
    except (TimeoutError, ConnectionError) as e:
        print(f"the request did not end: {e}")
    return progress, True


def final_of(progress):
    return progress[-1] if progress and (is_final(progress[-1]) or message_text(progress[-1]) == PARSE_FAILURE) \
        else None


def report_failures(progress):
    for p in progress:
        if p["status"] == "failed":
            print(f"  failed: {message_text(p)}")


def status_of(final):
    return final["status"] if final else "no final"


def enrol(conn, key, args, interrupt):
    images = [os.path.abspath(path) for path in args.images]
    folders = {os.path.dirname(path) for path in images}
    if len(folders) != 1:
        raise SystemExit("--images: the pictures of one enrolment must share a folder")
    params = {"groupid": args.group, "objectid": args.id, "dbfaces": os.path.abspath(args.enrol),
              "imagespath": folders.pop(), "filelist": ",".join(os.path.basename(path) for path in images)}
    progress, interrupted = run_request(conn, key, "reco.addFaces", params, args, interrupt)
    final = final_of(progress)
    print(f"enrolment of {len(images)} picture(s) under id {args.id}: {status_of(final)}")
    report_failures(progress)
    return final, interrupted


def identify(conn, key, args, interrupt):
    params = {"groupid": args.group, "dbfaces": os.path.abspath(args.identify),
              "imagepath": os.path.abspath(args.image)}
    progress, interrupted = run_request(conn, key, "reco.faceReco", params, args, interrupt)
    final = final_of(progress)
    print(f"identification of {args.image}: {status_of(final)}")
    report_failures(progress)
    if final and final["status"] == "complete":
        faces = final["result"]["faces"]
        if not faces:
            print("  no face found")
        for face in faces:
            score = "n/a" if face["score"] is None else f"{face['score']:.3f}"
            print(f"  face: id {face['id']}  score {score}")
    return final, interrupted


def describe(obj):
    attrs = obj.get("attributes", {})
    parts = [f'{obj["objecttype"]:<13}', f'id {obj["objectid"][:8]}',
             f'seen {obj["firstframetimestamp"] / 1e6:5.2f}s-{obj["lastframetimestamp"] / 1e6:5.2f}s',
             'score ' + ('n/a' if obj['detectionscore'] is None else f"{obj['detectionscore']:.3f}")]
    for name in ("string", "region", "make", "model", "color", "age", "gender"):
        if name in attrs:
            value = attrs[name]
            parts.append(f"{name} {value:.1f}" if isinstance(value, float) else f"{name} {value}")
    if obj.get("links"):
        parts.append("linked to " + ", ".join(link[:8] for link in obj["links"]))
    return "  ".join(parts)


def parse_args(argv):
    """The command line; a combination that cannot run is an argparse error."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--video", help="detect and analyse this video, stream or image")
    mode.add_argument("--enrol", metavar="DB", help="enrol the faces of --images into this face database")
    mode.add_argument("--identify", metavar="DB", help="identify the faces of --image against this face database")
    parser.add_argument("--images", nargs="+", default=[], help="pictures to enrol (one folder)")
    parser.add_argument("--id", type=int, default=0, help="the object id the enrolled faces get")
    parser.add_argument("--image", help="picture to identify")
    parser.add_argument("--group", default="demo")
    parser.add_argument("--classify", action="store_true",
                        help="with --video: track and classify, and write the final document into --thumbs")
    parser.add_argument("--video-type", default="file", choices=["file", "stream", "image"])
    parser.add_argument("--thumbs", default="")
    parser.add_argument("--types", nargs="+", default=["licenseplate", "car", "truck", "person", "face"])
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--batch", type=int, default=1, help="frames per framebatch (1: no batching)")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds to wait for each reply before giving up")
    args = parser.parse_args(argv)
    if args.enrol and not args.images:
        parser.error("--enrol needs --images")
    if args.identify and not args.image:
        parser.error("--identify needs --image")
    if args.classify and not args.thumbs:
        parser.error("--classify needs --thumbs: the final document is written there")
    return args


def detect(conn, key, args, interrupt):
    params = {
        "detectiontypes": args.types,
        # An address (rtsp://...) is the server's to open; a file path is made whole.
        "videopath": args.video if "://" in args.video else os.path.abspath(args.video),
        "outputthumbspath": os.path.abspath(args.thumbs) if args.thumbs else "",
    }
    if args.classify:
        request_type = "track.objectClassification"
        params["writefinaloutput"] = "yes"
    else:
        request_type = "detect.analyze"
        params["videotype"] = args.video_type
        params["targetrate"] = args.rate
    subscribe = None
    if args.batch > 1:
        subscribe = [{"msgtype": "frame", "batchsize": args.batch}, {"msgtype": "object", "batchsize": 1},
                     {"msgtype": "progress", "batchsize": 1}]
    frames, objects = [], {}

    def handle(message):
        kind = message["msgtype"]
        if kind == "frame":
            frames.append(message["frame"])
        elif kind == "framebatch":
            frames.extend(message["framebatch"])
        elif kind == "object":
            payload = message["object"]
            objects[payload["objectid"]] = payload  # the latest report wins

    progress, interrupted = run_request(conn, key, request_type, params, args, interrupt, subscribe, handle)
    final = final_of(progress)
    print(f"request finished: {status_of(final)}")
    report_failures(progress)
    if frames:
        print(f"frames: {len(frames)} (timestamps {frames[0]['timestamp']} .. {frames[-1]['timestamp']} us)")
    else:
        print("frames: 0")
    print(f"tracked objects: {len(objects)}")
    for obj in sorted(objects.values(), key=lambda o: (o["objecttype"], o["firstframetimestamp"])):
        print("  " + describe(obj))
    if args.thumbs and os.path.isdir(args.thumbs):
        images = sorted(f for f in os.listdir(args.thumbs) if f.endswith(".jpg"))
        crops = [f for f in images if not f.startswith("frame_")]
        print(f"thumbnails in {os.path.abspath(args.thumbs)}: {len(crops)} best views, "
              f"{len(images) - len(crops)} full frames")
    written = [p for p in progress if p["status"] == "outputwritten"]
    if written:
        path = written[0]["result"]["outputpath"]
        print(f"final document: {path}")
        with open(path) as document:
            entries = json.load(document)["objects"]
        for entry in entries:
            attributes = ", ".join(f"{name} {value['name']}" if isinstance(value, dict) else f"{name} {value}"
                                   for name, value in sorted(entry.get("attributes", {}).items()))
            links = f"  linked to {entry['links'][0][:8]}" if entry.get("links") else ""
            print(f"  {entry['type']:<13} id {entry['uid'][:8]}  {attributes}{links}")
    return final, interrupted


def main(argv=None, interrupt=None):
    """Runs one request. Returns 0 when it completed, 130 when a Ctrl-C
    cancelled it, 1 otherwise. `interrupt` replaces the SIGINT handler (tests)."""
    args = parse_args(argv)
    conn = Connection(args.host, args.port, args.timeout)
    with conn.sock:
        key = connect(conn)
        print(f"connected, client key {key[:8]}...")
        conn.sock.settimeout(POLL_S)
        if interrupt is None:
            interrupt = Interrupt()
            signal.signal(signal.SIGINT, interrupt)
        run = enrol if args.enrol else identify if args.identify else detect
        final, interrupted = run(conn, key, args, interrupt)
    if interrupted:
        return 130
    return 0 if final and final["status"] == "complete" else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a second Ctrl-C while the cancelled request ends
        sys.exit(130)
