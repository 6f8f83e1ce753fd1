"""The soak's ledger: every request sent, every line received, and what was wrong with them."""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from vexa_client import is_final  # noqa: E402

from lines import PARSE_FAILURE_ID  # noqa: E402

# Every fresh connection says "connect" (or sometimes "reconnect") with this
# id, as simple clients do, so keyless connections share it.
HELLO_ID = 1

JOB_OUTPUTS = {"frame", "framebatch", "object"}
# The "failed" text of a queued job that a cancel took out of the queue: it
# comes without a "starting", and only for a job a cancel named.
CANCELLED_BEFORE_START = "Request cancelled before it started"


def message_text(progress):
    result = progress.get("result")
    return result.get("msg", "") if isinstance(result, dict) else ""


class Request:
    def __init__(self, rid, kind, client, identity, conn, allowed=frozenset()):
        self.rid = rid
        self.kind = kind            # connect reconnect query ping cancel detect stream refused
        self.client = client
        self.identity = identity    # which key of the client it was sent under
        self.conn = conn            # serial of the connection it was sent on
        self.allowed = allowed      # job outputs its subscriptions let through
        self.sent_at = time.monotonic()
        self.statuses = []
        self.last_timestamp = None
        self.final = None           # the final progress payload
        self.finished_at = None
        self.excused = False        # its connection was reset on purpose and not taken over
        self.gap_ok = False         # its final may fall between a reset and the reconnect
        self.gap_until = None       # serial of the connection that took it over
        self.carried = False        # taken over by a reconnect: its first replies may be lost
        self.cancel_sent = False    # a cancel named it, by its id or as -1
        self.released_at = None     # when the client reset its connection with it unanswered
        self.started = asyncio.Event()
        self.done = asyncio.Event()


class Conn:
    """One TCP connection of a client, as the ledger sees it."""

    def __init__(self, serial, client, identity):
        self.serial = serial
        self.client = client
        self.identity = identity
        self.hello = None           # the connect or reconnect sent on it
        self.refused = []           # lines sent on it that the schema refuses, oldest first


class Ledger:
    def __init__(self, clients, stride):
        self.stride = stride        # client i owns the ids (i+1)*stride+1 ... (i+2)*stride-1
        self.requests = [dict() for _ in range(clients)]
        self.keys = {}              # client key -> (client, identity)
        self.hellos = []            # every connect and reconnect
        self.refusals = []          # every line sent that expects the parse-failure reply
        self.foreign = []
        self.violations = []
        self.received = 0
        self._serial = 0

    def first_id(self, client):
        return (client + 1) * self.stride + 1

    def owner(self, rid):
        return rid // self.stride - 1 if rid >= self.stride else None

    def open_conn(self, client, identity):
        self._serial += 1
        return Conn(self._serial, client, identity)

    def sent(self, conn, rid, kind, allowed=frozenset()):
        request = Request(rid, kind, conn.client, conn.identity, conn.serial, frozenset(allowed))
        if kind in ("connect", "reconnect"):
            conn.hello = request
            self.hellos.append(request)
        elif kind == "refused":
            conn.refused.append(request)
            self.refusals.append(request)
        else:
            self.requests[conn.client][rid] = request
        return request

    def all_requests(self):
        for per_client in self.requests:
            yield from per_client.values()
        yield from self.hellos
        yield from self.refusals

    def _note(self, bucket, conn, message, reason):
        bucket.append({"client": conn.client, "conn": conn.serial, "requestid": message.get("requestid"),
                       "msgtype": message.get("msgtype"), "line": json.dumps(message)[:200], "reason": reason})

    def receive(self, conn, line):
        """Checks one line from the server on `conn` and settles the request it answers."""
        self.received += 1
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if not isinstance(message, dict) or not isinstance(message.get("requestid"), int):
            self.violations.append({"client": conn.client, "conn": conn.serial, "requestid": None, "msgtype": None,
                                    "line": line[:200].decode(errors="replace"), "reason": "not a reply line"})
            return
        rid = message["requestid"]
        if rid == PARSE_FAILURE_ID:
            self._parse_failure(conn, message)
        elif conn.hello and conn.hello.rid == rid and conn.hello.final is None:
            self._hello(conn, conn.hello, message)
        else:
            self._reply(conn, message)

    def _parse_failure(self, conn, message):
        if not conn.refused:
            self._note(self.foreign, conn, message, "parse-failure reply, but this connection sent no refused line")
            return
        self._settle(conn.refused.pop(0), message.get("progress"))

    def _hello(self, conn, request, message):
        progress = message.get("progress")
        if message.get("msgtype") != "progress" or not isinstance(progress, dict):
            self._note(self.foreign, conn, message, f"{message.get('msgtype')} for this connection's {request.kind}")
            return
        key = (progress.get("result") or {}).get("clientkey")
        if progress.get("status") == "complete" and key is not None:
            holder = self.keys.get(key)
            if request.kind == "connect" and holder is not None:
                self._note(self.foreign, conn, message, f"connect handed out the key of client {holder[0]}")
            elif request.kind == "reconnect" and holder != (conn.client, conn.identity):
                self._note(self.foreign, conn, message, "reconnect answered with another key")
            else:
                self.keys[key] = (conn.client, conn.identity)
        self._settle(request, progress)

    def _reply(self, conn, message):
        rid = message["requestid"]
        owner = self.owner(rid)
        request = self.requests[conn.client].get(rid) if owner == conn.client else None
        if request is None:
            if rid == HELLO_ID:
                reason = "answer to another connection's connect or reconnect"
            elif owner != conn.client and owner is not None and 0 <= owner < len(self.requests):
                reason = f"id of client {owner}"
            else:
                reason = "id this client never sent"
            self._note(self.foreign, conn, message, reason)
            return
        if request.identity != conn.identity:
            self._note(self.foreign, conn, message, "request of this client's earlier key, which no connection took over")
            return
        if request.gap_ok and request.gap_until is not None and conn.serial >= request.gap_until:
            request.gap_ok = False  # it outlived the gap: its final must come
        kind = message.get("msgtype")
        payload = message.get(kind)
        if request.final is not None:
            status = payload.get("status") if kind == "progress" and isinstance(payload, dict) else None
            self._note(self.violations, conn, message, f"{status or kind} after the request's final")
            return
        if kind == "progress" and isinstance(payload, dict):
            self._progress(conn, request, message, payload)
        elif kind in JOB_OUTPUTS:
            self._output(conn, request, message, kind, payload)
        else:
            self._note(self.violations, conn, message, f"unknown message type for a {request.kind}")

    def _progress(self, conn, request, message, progress):
        status = progress.get("status")
        cancelled = status == "failed" and message_text(progress) == CANCELLED_BEFORE_START
        if cancelled and not request.cancel_sent:
            self._note(self.violations, conn, message, "cancelled before it started, but no cancel named it")
        elif status == "starting" and request.statuses:
            self._note(self.violations, conn, message, "second starting")
        elif status != "starting" and not request.statuses and request.kind != "query" and not request.carried \
                and not cancelled:
            self._note(self.violations, conn, message, f"{status} before starting")
        request.statuses.append(status)
        if status == "starting":
            request.started.set()
        if request.kind == "query" or is_final(progress):
            self._settle(request, progress)
        if request.kind == "query" and status == "complete":
            key = (progress.get("result") or {}).get("clientkey")
            if key is not None and self.keys.get(key) != (conn.client, conn.identity):
                self._note(self.foreign, conn, message, "query answer names another key")

    def _output(self, conn, request, message, kind, payload):
        if request.kind not in ("detect", "stream"):
            self._note(self.foreign, conn, message, f"{kind} for a {request.kind}")
            return
        if kind not in request.allowed:
            self._note(self.violations, conn, message, f"{kind} the request did not subscribe to")
        if not request.statuses and not request.carried:
            self._note(self.violations, conn, message, f"{kind} before starting")
        frames = payload if kind == "framebatch" else [payload] if kind == "frame" else []
        for frame in frames:
            stamp = frame.get("timestamp") if isinstance(frame, dict) else None
            if not isinstance(stamp, int) or (request.last_timestamp is not None and stamp <= request.last_timestamp):
                self._note(self.violations, conn, message, f"frame time {stamp} after {request.last_timestamp}")
            else:
                request.last_timestamp = stamp

    @staticmethod
    def _settle(request, progress):
        request.final = progress if isinstance(progress, dict) else {}
        request.finished_at = time.monotonic()
        request.started.set()
        request.done.set()
