"""A soak client: one identity after another, each running a random mix of protocol actions."""

import asyncio
import random
import time

import lines
from ledger import HELLO_ID
from link import Link
from report import CONTROL_KINDS

# How long a final that a reconnect gap may have swallowed is waited for.
GAP_WAIT_S = 20
# How long a client waits for a ping's or a cancel's final before it goes on:
# the report judges them by a far shorter bound, and a server that never
# answers them must not hold the run for minutes per request.
CONTROL_WAIT_S = 30
# The longest unfinished line sent before a reset: under the server's 1 MiB cap.
PARTIAL_MAX = 960 * 1024
CONNECT_TIMEOUT_S = 10
# How long a client that stops reading during a stream waits for the server to
# close its connection: the stream's replies pass the server's bound of
# unwritten bytes (MaxPendingOutputBytes) well within it, even on a busy host.
UNREAD_CLOSE_S = 150
# Time kept after such a wait to stop the stream before the run's hard deadline.
UNREAD_MARGIN_S = 20
# A stream never ends by itself: stopping one may go on this long past the
# hard deadline, or the server would run it on for its client's ten minutes.
# A cancel is answered at once, the stream's end follows its worker's stop.
STREAM_STOP_GRACE_S = 60
# A line the server drops without a reply; sent while not reading, it draws
# a reset once the server has closed its end.
PROBE = b"unread-probe\n"


class RunState:
    """What every client of one soak shares."""

    def __init__(self, ledger, host, port, video, thumbs, reply_timeout, end_time, drain_s,
                 leave_stream=False):
        self.ledger = ledger
        self.host, self.port = host, port
        self.video, self.thumbs = video, thumbs
        self.reply_timeout = reply_timeout
        self.end_time = end_time              # no new action after it
        self.hard_deadline = end_time + drain_s
        self.stream_deadline = self.hard_deadline + STREAM_STOP_GRACE_S
        # Streams may take every worker: pings and cancels must be answered
        # all the same. In runs long enough for the server to give up on its
        # client, one stream is left behind on purpose, to show that the
        # server stops it then.
        self.orphan_slots = 1 if leave_stream else 0
        self.orphaned_at = None               # monotonic time the first stream was left behind
        self.orphans = []                     # (client, request id) of streams left behind
        self.server_closed = []
        self.unread = []                      # clients that stopped reading: closed by the server or not
        self.unread_live = False              # a client is in its "stop reading" action
        self.connect_failures = 0
        self.counts = {}
        self.crashed = False

    def stopping(self):
        return self.crashed or time.monotonic() >= self.end_time

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1


class SoakClient:
    def __init__(self, index, run, seed):
        self.index = index
        self.run = run
        self.ledger = run.ledger
        self.rng = random.Random(seed)
        self.next_id = self.ledger.first_id(index)
        self.identity = 0
        self.key = None
        self.link = None
        self.open = []                        # requests of this identity not known final

    # --- sending and waiting ---

    def take_id(self):
        rid = self.next_id
        self.next_id += 1
        return rid

    def track(self, rid, kind, allowed=()):
        request = self.ledger.sent(self.link.conn, rid, kind, allowed)
        if kind not in ("connect", "reconnect", "refused"):
            self.open.append(request)
        return request

    def ping_request(self):
        rid = self.take_id()
        request = self.track(rid, "ping")
        self.link.send(lines.request(rid, "ping", self.key))
        return request

    def cancel(self, target):
        for job in self.open:
            job.cancel_sent |= target in (-1, job.rid)
        rid = self.take_id()
        request = self.track(rid, "cancel")
        self.link.send(lines.cancel(rid, self.key, target))
        return request

    def may_stream(self):
        return self.rng.random() < 0.3

    def detect(self, stream=False, subscriptions=lines.SUBSCRIPTIONS, every_frame=False, thumbs=True):
        rid = self.take_id()
        subscribe, allowed = self.rng.choice(subscriptions)
        thumbs = self.run.thumbs if self.rng.random() < 0.2 and thumbs else ""
        request = self.track(rid, "stream" if stream else "detect", allowed)
        self.link.send(lines.detect(rid, self.key, self.run.video, stream, thumbs, subscribe, every_frame))
        return request

    def _timeout(self, deadline=None):
        if self.run.crashed:
            return 0.0
        deadline = self.run.hard_deadline if deadline is None else deadline
        return max(0.0, min(self.run.reply_timeout, deadline - time.monotonic()))

    async def _until(self, event, timeout):
        """Waits for `event` while the connection lives; whether it is set."""
        if not event.is_set() and timeout > 0 and not self.link.dead.is_set():
            waits = [asyncio.create_task(event.wait()), asyncio.create_task(self.link.dead.wait())]
            _, pending = await asyncio.wait(waits, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
            for task in pending:
                task.cancel()
        return event.is_set()

    async def wait(self, *requests, deadline=None):
        """Waits for each request's final until `deadline` (the run's hard
        deadline by default); False if one did not come in time. A final that
        may have been lost in a reconnect gap gets less time, unless the
        request shows it outlived the gap meanwhile; a ping or a cancel gets
        CONTROL_WAIT_S from its sending."""
        every = True
        for request in requests:
            if request.kind in CONTROL_KINDS:
                deadline_of = min(self.run.hard_deadline if deadline is None else deadline,
                                  request.sent_at + CONTROL_WAIT_S)
                every &= await self._until(request.done, self._timeout(deadline_of))
                continue
            if request.gap_ok and await self._until(request.done, min(self._timeout(deadline), GAP_WAIT_S)):
                continue
            if request.gap_ok or not await self._until(request.done, self._timeout(deadline)):
                every = False
        return every

    async def pass_queue(self):
        """Waits until the worker queue has taken every job this client sent
        so far: it takes a client's jobs in the order they came, so a job sent
        now ends after they started."""
        await self.wait(self.detect(subscriptions=[entry for entry in lines.SUBSCRIPTIONS if not entry[1]]))

    async def wait_started(self, request):
        await self._until(request.started, min(self._timeout(), 30))

    async def stop_stream(self, stream):
        """Cancels the stream once and waits for its end, past the hard deadline
        up to the stream deadline: a stream never ends by itself. A cancel never
        overtakes its job (the server takes a queued one out), so a stream that
        outlives its cancel is a fault, left unanswered for the report."""
        if stream.final is not None or self.link.dead.is_set():
            return
        cancel = self.cancel(stream.rid if self.rng.random() < 0.7 else -1)
        await self.wait(cancel, deadline=self.run.stream_deadline)
        await self.await_stream_end(stream)

    async def await_stream_end(self, stream):
        """Waits for a stream's final after its client's one cancel, up to the
        stream deadline. No second cancel follows: a stream that outlives the
        cancel stays unanswered, and the report names it."""
        if stream.final is None and not self.link.dead.is_set():
            await self.wait(stream, deadline=self.run.stream_deadline)

    def outstanding(self):
        self.open = [r for r in self.open if r.final is None and not r.excused]
        return self.open

    # --- connections and identities ---

    async def connect_link(self):
        while not self.run.crashed and time.monotonic() < self.run.hard_deadline:
            try:
                # A full accept queue drops the handshake: it would hang for minutes.
                self.link = await asyncio.wait_for(
                    Link.open(self.run, self.ledger.open_conn(self.index, self.identity)), CONNECT_TIMEOUT_S)
                return True
            except (OSError, asyncio.TimeoutError):
                self.run.connect_failures += 1
                await asyncio.sleep(0.5)
        return False

    async def hello(self, kind):
        """Sends connect or reconnect on the current link; the key, or None."""
        rid = HELLO_ID if kind == "connect" or self.rng.random() < 0.5 else self.take_id()
        request = self.track(rid, kind)
        self.link.send(lines.client_message(rid, kind, None if kind == "connect" else self.key))
        if not await self.wait(request):
            return None
        result = request.final.get("result") or {}
        return result.get("clientkey") if request.final.get("status") == "complete" else None

    async def new_identity(self):
        """A new connection with a new key; False once the run is over."""
        if self.link:
            await self.link.close()
        while not self.run.stopping():
            self.identity += 1
            self.open = []
            if not await self.connect_link():
                return False
            self.key = await self.hello("connect")
            if self.key:
                self.run.count("connect")
                return True
            await self.link.close()
            await asyncio.sleep(0.5)
        return False

    async def reconnect(self):
        """Takes the key over on a new connection; False if that failed."""
        if not await self.connect_link():
            return False
        self.run.count("reconnect")
        return await self.hello("reconnect") == self.key

    async def reset(self):
        """Resets the connection, sometimes in the middle of a line of up to
        almost the line cap, which the server should let go with the connection."""
        if self.rng.random() < 0.3:
            self.link.send(b'{"msgtype":"request","requestid":' + b"7" * self.rng.randint(1, PARTIAL_MAX))
            await asyncio.sleep(0.05)
        self.run.count("reset")
        now = time.monotonic()
        for request in self.outstanding():
            request.released_at = request.released_at or now
        await self.link.reset()

    def abandon(self):
        """Nobody takes over the reset connection: its requests get no final."""
        for request in self.outstanding():
            request.excused = True
            if request.kind == "stream":
                self.run.orphans.append((request.client, request.rid))
                if self.run.orphaned_at is None:
                    self.run.orphaned_at = time.monotonic()

    # --- the actions ---

    async def ping(self):
        await self.wait(self.ping_request())

    async def analyse(self):
        job = self.detect()
        extra = self.ping_request() if self.rng.random() < 0.3 else None
        await self.wait(job, *([extra] if extra else []))

    async def cancel_own(self):
        job = self.detect(self.may_stream())
        # Now and then while it may still be queued: the cancel takes it out.
        if self.rng.random() < 0.7:
            await self.wait_started(job)
        await asyncio.sleep(self.rng.uniform(0, 0.3))
        await self.wait(self.cancel(job.rid))
        if job.kind == "stream":
            await self.await_stream_end(job)
        await self.wait(job)

    async def cancel_all(self):
        jobs = [self.detect(self.may_stream()) for _ in range(self.rng.randint(1, 2))]
        await self.wait_started(jobs[0])
        await self.wait(self.cancel(-1))
        for job in jobs:
            if job.kind == "stream":
                await self.await_stream_end(job)
        await self.wait(*jobs)

    async def reset_and_reconnect(self):
        """Resets in the middle of a job, then takes the key over on a new connection."""
        job = self.detect(self.may_stream())
        await self.wait_started(job)
        await self.reset()
        carried = self.outstanding()
        for request in carried:
            request.carried = True
            # A final written while no connection holds the key is lost;
            # a stream cannot end before it is cancelled.
            request.gap_ok = request.kind != "stream"
            request.gap_until = None
        if not await self.reconnect():
            self.abandon()
            await self.new_identity()
            return
        for request in carried:
            request.gap_until = self.link.conn.serial
        if job.kind == "stream":
            await self.stop_stream(job)
        await self.ping()
        await self.wait(job)

    async def take_over(self):
        """Takes the key over on a new connection while the old one is still open, then drops the old one."""
        job = self.detect(self.may_stream())
        await self.wait_started(job)
        old = self.link
        if not await self.reconnect():
            await self.link.close()
            self.link = old
            return
        await (old.reset() if self.rng.random() < 0.5 else old.close())
        if job.kind == "stream":
            await self.stop_stream(job)
        await self.wait(job)

    async def abandon_job(self):
        """Resets in the middle of a job and starts afresh with a new key."""
        stream = self.run.orphan_slots > 0
        self.run.orphan_slots -= stream
        job = self.detect(stream)
        await self.wait_started(job)
        await self.reset()
        self.abandon()
        await self.new_identity()

    async def stop_reading(self):
        """Starts a stream and stops reading its replies: the server must close
        the connection once they pile up, keep the key, and let a reconnect take
        the stream over."""
        # None starts once the run is over: only the drain is left to stop it.
        # One client at a time: the stream holds its worker until the server
        # closes the connection, which on a busy host may take minutes.
        if self.run.stopping() or self.run.unread_live:
            return
        self.run.unread_live = True
        try:
            await self._stop_reading()
        finally:
            self.run.unread_live = False

    async def _stop_reading(self):
        # Every frame, with its objects, and no thumbnails: frames alone, a
        # stream thinned out, or one that writes a picture a frame fill the
        # server's bound too slowly on a busy host (a fifth of the bytes, a
        # third of the frames).
        job = self.detect(True, [entry for entry in lines.SUBSCRIPTIONS if entry[1] & {"frame", "framebatch"}
                                 and "object" in entry[1]], every_frame=True, thumbs=False)
        # The server's patience is judged from the stream's start, which may
        # wait in the worker queue for minutes: reading stops only once it ran.
        await self._until(job.started, self._timeout())
        if job.final is not None or self.link.dead.is_set():
            return
        if not job.started.is_set():
            await self.stop_stream(job)
            return
        link = self.link
        link.stop_reading()
        started = time.monotonic()
        # Near the run's end the wait is cut short, and an open connection proves nothing.
        patience = min(UNREAD_CLOSE_S, max(10.0, self.run.hard_deadline - started - UNREAD_MARGIN_S))
        while not link.refused() and time.monotonic() - started < patience and not self.run.crashed:
            link.send(PROBE)
            await asyncio.sleep(1)
        closed = link.refused()
        self.run.unread.append({"client": self.index, "conn": link.conn.serial, "requestid": job.rid,
                                "closed": closed if closed or patience >= UNREAD_CLOSE_S else None,
                                "seconds": time.monotonic() - started})
        link.resume_reading()
        if not closed:
            await self.stop_stream(job)
            await self.wait(job)
            return
        await self._until(link.dead, 10)
        # Frames made while no connection held the key are gone; the stream's
        # final must come on the connection that takes it over.
        job.carried = True
        if not await self.reconnect():
            self.abandon()
            await self.new_identity()
            return
        await self.stop_stream(job)
        await self.wait(job)

    async def malformed(self):
        for _ in range(self.rng.randint(1, 3)):
            build, refused = self.rng.choice(lines.MALFORMED)
            rid = self.take_id()
            if refused:
                self.track(rid, "refused")
            self.link.send(build(rid, self.key))
        answered = [r for r in self.ledger.requests[self.index].values()
                    if r.final is not None and r.identity == self.identity and time.monotonic() - r.sent_at < 300]
        if answered:
            # A used id again: dropped without a reply.
            self.link.send(lines.request(answered[-1].rid, "ping", self.key))
        await self.ping()

    async def query(self):
        rid = self.take_id()
        request = self.track(rid, "query")
        request_type = self.rng.choice(["queryrequests", "querycapabilities"])
        self.link.send(lines.client_message(rid, request_type, self.key))
        await self.wait(request)

    async def fresh_start(self):
        if not self.outstanding():
            await self.new_identity()

    ACTIONS = [
        (ping, 12), (analyse, 20), (cancel_own, 10), (cancel_all, 5), (reset_and_reconnect, 8),
        (take_over, 5), (abandon_job, 5), (malformed, 6), (query, 6), (fresh_start, 3), (stop_reading, 2),
    ]

    async def main(self):
        await asyncio.sleep(self.rng.uniform(0, 1))
        actions, weights = zip(*self.ACTIONS)
        first = self.index == 0  # every run has at least one client that stops reading
        while not self.run.stopping():
            if (self.link is None or self.link.dead.is_set()) and not await self.new_identity():
                break
            action = SoakClient.stop_reading if first else self.rng.choices(actions, weights)[0]
            first = False
            self.run.count(action.__name__)
            await action(self)
        await self.finish()

    async def finish(self):
        """Stops its streams, waits for every final it is owed and closes."""
        for request in self.outstanding():
            if request.kind == "stream":
                await self.stop_stream(request)
        if any(r.gap_ok for r in self.outstanding()):
            await self.pass_queue()
        await self.wait(*self.outstanding())
        if self.link:
            await self.link.close()
