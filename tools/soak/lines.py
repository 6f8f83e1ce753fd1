"""Protocol lines the soak clients send: client messages, requests, and the malformed lines."""

import json

# The server's answer to a line its schema refuses (docs/protocol.md, section 3).
PARSE_FAILURE_ID = -1

DETECTION_TYPES = ["licenseplate", "car", "person", "face"]

# Subscription variants of a detect-and-analyse request: the "subscribe" list
# (None: no list, everything at once) and the outgoing types it lets through.
SUBSCRIPTIONS = [
    (None, {"frame", "object"}),
    ([{"msgtype": "frame", "batchsize": 4}, {"msgtype": "object", "batchsize": 1}], {"framebatch", "object"}),
    ([{"msgtype": "frame", "batchsize": 1}], {"frame"}),
    ([{"msgtype": "progress", "batchsize": 1}], set()),
    ([{"msgtype": "frame", "batchsize": 0}, {"msgtype": "object", "batchsize": 1}], {"object"}),
]


def encode(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def client_message(request_id, request_type, key=None):
    body = {"requesttype": request_type}
    if key is not None:
        body["params"] = {"clientkey": key}
    return encode({"msgtype": "client", "requestid": request_id, "client": body})


def request(request_id, request_type, key, params=None, subscribe=None):
    body = {"requesttype": request_type, "clientkey": key}
    if params is not None:
        body["params"] = params
    if subscribe is not None:
        body["subscribe"] = subscribe
    return encode({"msgtype": "request", "requestid": request_id, "request": body})


def detect(request_id, key, video, stream, thumbs, subscribe, every_frame=False):
    """A detect-and-analyse line; a stream is thinned out to 10 frames a second of its time unless `every_frame`."""
    params = {"detectiontypes": DETECTION_TYPES, "videopath": video, "videotype": "stream" if stream else "file",
              "outputthumbspath": thumbs, "targetrate": 10 if stream and not every_frame else 0}
    return request(request_id, "detect.analyze", key, params, subscribe)


def cancel(request_id, key, target):
    return request(request_id, "cancel", key, {"requestid": target})


# Lines the server must drop or refuse. Each entry: a builder of the bytes
# from (request id, key) and whether the server answers it with the
# parse-failure line. Those that carry an integer id use one up.
MALFORMED = [
    (lambda rid, key: b"{not json at all\n", False),
    (lambda rid, key: b"\n", False),
    (lambda rid, key: b"[1,2,3]\n", False),
    (lambda rid, key: encode({"msgtype": "request", "request": {"requesttype": "ping", "clientkey": key}}), False),
    (lambda rid, key: encode({"msgtype": "request", "requestid": "7", "request": {}}), False),
    (lambda rid, key: encode({"msgtype": "request", "requestid": 2**31, "request": {}}), False),
    (lambda rid, key: encode({"msgtype": "chat", "requestid": rid, "chat": {}}), True),
    (lambda rid, key: request(rid, "explode", key), True),
    (lambda rid, key: request(rid, "detect.analyze", key, {"videopath": 5}), True),
    (lambda rid, key: request(rid, "cancel", key, {"requestid": "all"}), True),
    (lambda rid, key: encode({"msgtype": "request", "requestid": rid,
                              "request": {"requesttype": "ping", "clientkey": key,
                                          "subscribe": [{"msgtype": "frame", "batchsize": -3}]}}), True),
    # A well-formed ping for a key nobody holds: dropped without a reply.
    (lambda rid, key: request(rid, "ping", "0" * 32), False),
]

