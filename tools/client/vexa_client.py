#!/usr/bin/env python3
"""A small vexaServer client: runs one detect-and-analyse, face enrolment or
face identification request and prints what came back in a readable form."""

import argparse
import json
import os
import socket
import sys


class Connection:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def receive(self):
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


def is_final(progress):
    """The worker's last word on a request: "complete", or its "failed" (the
    job's own failure reports come before it and do not end the request)."""
    if progress["status"] == "complete":
        return True
    msg = progress.get("result", {}).get("msg", "") if isinstance(progress.get("result"), dict) else ""
    return progress["status"] == "failed" and msg.startswith("Pipeline ")


def run_detect_analyze(conn, key, args):
    params = {
        "detectiontypes": args.types,
        "videopath": os.path.abspath(args.video),
        "outputthumbspath": os.path.abspath(args.thumbs) if args.thumbs else "",
    }
    if args.classify:
        request_type = "track.objectClassification"
        params["writefinaloutput"] = "yes"
    else:
        request_type = "detect.analyze"
        params["videotype"] = args.video_type
        params["targetrate"] = args.rate
    request = {"msgtype": "request", "requestid": 2,
               "request": {"requesttype": request_type, "clientkey": key, "params": params}}
    if args.batch > 1:
        request["request"]["subscribe"] = [{"msgtype": "frame", "batchsize": args.batch},
                                           {"msgtype": "object", "batchsize": 1},
                                           {"msgtype": "progress", "batchsize": 1}]
    conn.send(request)

    frames, objects, progress = [], {}, []
    while True:
        message = conn.receive()
        kind = message["msgtype"]
        if kind == "frame":
            frames.append(message["frame"])
        elif kind == "framebatch":
            frames.extend(message["framebatch"])
        elif kind == "object":
            payload = message["object"]
            objects[payload["objectid"]] = payload  # the latest report wins
        elif kind == "progress":
            progress.append(message["progress"])
            if is_final(message["progress"]):
                return frames, objects, progress


def run_request(conn, key, request_type, params):
    """Sends one request; its progress reports, the final one last."""
    conn.send({"msgtype": "request", "requestid": 2,
               "request": {"requesttype": request_type, "clientkey": key, "params": params}})
    progress = []
    while True:
        message = conn.receive()
        if message["msgtype"] == "progress":
            progress.append(message["progress"])
            if is_final(message["progress"]):
                return progress


def report_failures(progress):
    for p in progress:
        if p["status"] == "failed":
            print(f"  failed: {p.get('result', {}).get('msg', '')}")


def enrol(conn, key, args):
    images = [os.path.abspath(path) for path in args.images]
    folders = {os.path.dirname(path) for path in images}
    if len(folders) != 1:
        raise SystemExit("--images: the pictures of one enrolment must share a folder")
    params = {"groupid": args.group, "objectid": args.id, "dbfaces": os.path.abspath(args.enrol),
              "imagespath": folders.pop(), "filelist": ",".join(os.path.basename(path) for path in images)}
    progress = run_request(conn, key, "reco.addFaces", params)
    final = progress[-1]
    print(f"enrolment of {len(images)} picture(s) under id {args.id}: {final['status']}")
    report_failures(progress)
    return final["status"] == "complete"


def identify(conn, key, args):
    params = {"groupid": args.group, "dbfaces": os.path.abspath(args.identify),
              "imagepath": os.path.abspath(args.image)}
    progress = run_request(conn, key, "reco.faceReco", params)
    final = progress[-1]
    print(f"identification of {args.image}: {final['status']}")
    report_failures(progress)
    if final["status"] == "complete":
        faces = final["result"]["faces"]
        if not faces:
            print("  no face found")
        for face in faces:
            score = "n/a" if face["score"] is None else f"{face['score']:.3f}"
            print(f"  face: id {face['id']}  score {score}")
    return final["status"] == "complete"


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


def main():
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
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    conn = Connection(args.host, args.port, args.timeout)
    key = connect(conn)
    print(f"connected, client key {key[:8]}...")
    if args.enrol:
        if not args.images:
            parser.error("--enrol needs --images")
        return 0 if enrol(conn, key, args) else 1
    if args.identify:
        if not args.image:
            parser.error("--identify needs --image")
        return 0 if identify(conn, key, args) else 1
    frames, objects, progress = run_detect_analyze(conn, key, args)

    final = progress[-1]
    print(f"request finished: {final['status']}" + (f" ({final['result']})" if "result" in final else ""))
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
    return 0 if final["status"] == "complete" else 1


if __name__ == "__main__":
    sys.exit(main())
