"""Tests of the soak client's streams and cancels: no stream starts once the
run is over, one that was started is stopped even when its cancel outlasts the
hard deadline, and an unanswered cancel does not hold its client."""

import asyncio
import json
import time
import unittest

import soak_client
from ledger import Ledger
from soak_client import RunState, SoakClient

KEY = "k" * 32


class FakeLink:
    """A connection whose server answers each cancel, after `delay_s`, with the
    cancel's "complete" and the stream's final."""

    def __init__(self, ledger, delay_s=0.0, stops_streams=True):
        self.ledger = ledger
        self.stops_streams = stops_streams
        self.conn = ledger.open_conn(0, 1)
        self.dead = asyncio.Event()
        self.delay_s = delay_s
        self.sent = []
        self.unread = False

    def send(self, data):
        message = json.loads(data)
        self.sent.append(message)
        request = message.get("request") or {}
        if request.get("requesttype") == "cancel":
            asyncio.get_running_loop().call_later(self.delay_s, self._answer_cancel, message["requestid"],
                                                  request["params"]["requestid"])

    def _answer_cancel(self, rid, target):
        for stream in [r for r in self.ledger.requests[0].values() if r.kind == "stream" and r.final is None]:
            if self.stops_streams and target in (-1, stream.rid):
                self._reply(stream.rid, "complete")
        self._reply(rid, "complete")

    def _reply(self, rid, status):
        line = json.dumps({"msgtype": "progress", "requestid": rid, "progress": {"status": status}}) + "\n"
        self.ledger.receive(self.conn, line.encode())

    async def close(self):
        self.dead.set()

    def stop_reading(self):
        self.unread = True

    def resume_reading(self):
        pass

    def refused(self):
        return False

    def requests_sent(self, request_type):
        return [m for m in self.sent if (m.get("request") or {}).get("requesttype") == request_type]


def client(end_in_s, drain_s, delay_s=0.0):
    ledger = Ledger(clients=1, stride=1000)
    now = time.monotonic()
    run = RunState(ledger, "127.0.0.1", 0, "/v.mp4", "", reply_timeout=300, end_time=now + end_in_s,
                   drain_s=drain_s)
    soak = SoakClient(0, run, seed=1)
    soak.key = KEY
    soak.link = FakeLink(ledger, delay_s)
    return soak


def started_stream(soak):
    stream = soak.detect(stream=True)
    soak.link._reply(stream.rid, "starting")
    return stream


class StreamTest(unittest.TestCase):
    def test_no_unread_stream_starts_in_the_drain_or_beside_another(self):
        # In the drain a stream begun now could not be stopped in time; beside
        # another, the two could hold their workers for minutes.
        async def scenario(end_in_s, other_unread):
            soak = client(end_in_s=end_in_s, drain_s=15)
            soak.run.unread_live = other_unread
            await asyncio.wait_for(soak.stop_reading(), 5)
            return soak

        for end_in_s, other_unread in ((-1, False), (60, True)):
            with self.subTest(end_in_s=end_in_s, other_unread=other_unread):
                soak = asyncio.run(scenario(end_in_s, other_unread))
                self.assertEqual(soak.link.requests_sent("detect.analyze"), [])
                self.assertEqual(soak.run.unread_live, other_unread)

    def test_reading_stops_only_once_the_stream_has_started(self):
        # Queued until the hard deadline: stopped, never left unread. The run
        # is not over when the client acts, however late it gets to act.
        async def scenario():
            soak = client(end_in_s=60, drain_s=0)
            soak.run.hard_deadline = time.monotonic() + 0.3
            await asyncio.wait_for(soak.stop_reading(), 5)
            return soak

        soak = asyncio.run(scenario())
        stream = soak.ledger.requests[0][soak.ledger.first_id(0)]
        self.assertFalse(soak.link.unread)
        self.assertEqual(stream.final, {"status": "complete"})

    def test_a_stream_is_stopped_when_its_cancel_outlasts_the_hard_deadline(self):
        # The cancel waits in the worker queue past the run's hard deadline.
        async def scenario():
            soak = client(end_in_s=-1, drain_s=1.2, delay_s=0.5)
            stream = started_stream(soak)
            await asyncio.sleep(1)
            await asyncio.wait_for(soak.finish(), 10)
            return soak, stream

        soak, stream = asyncio.run(scenario())
        self.assertTrue(soak.link.requests_sent("cancel"))
        self.assertEqual(stream.final, {"status": "complete"})

    def test_stopping_a_stream_ends_at_the_stream_deadline(self):
        async def scenario():
            soak = client(end_in_s=-1, drain_s=0, delay_s=60)
            soak.run.stream_deadline = time.monotonic() + 0.5
            stream = started_stream(soak)
            await asyncio.wait_for(soak.stop_stream(stream), 5)
            return stream

        self.assertIsNone(asyncio.run(scenario()).final)


class CancelTest(unittest.TestCase):
    def test_a_cancel_marks_the_jobs_it_names(self):
        async def scenario():
            soak = client(end_in_s=60, drain_s=0, delay_s=60)
            first, second, third = soak.detect(), soak.detect(stream=True), soak.detect()
            soak.cancel(second.rid)
            marked = [job.cancel_sent for job in (first, second, third)]
            soak.cancel(-1)
            return marked, [job.cancel_sent for job in (first, second, third)]

        by_id, by_all = asyncio.run(scenario())
        self.assertEqual(by_id, [False, True, False])
        self.assertEqual(by_all, [True, True, True])

    def test_a_stream_its_own_cancel_did_not_stop_is_left_unanswered(self):
        # The server says "complete" and the stream goes on: a second cancel would hide it.
        async def scenario(action):
            soak = client(end_in_s=60, drain_s=0)
            soak.link.stops_streams = False
            soak.run.hard_deadline = soak.run.stream_deadline = time.monotonic() + 0.5
            soak.may_stream = lambda: True

            async def started(request):
                soak.link._reply(request.rid, "starting")

            soak.wait_started = started
            await asyncio.wait_for(getattr(soak, action)(), 5)
            return soak

        for action in ("cancel_own", "cancel_all"):
            with self.subTest(action=action):
                soak = asyncio.run(scenario(action))
                self.assertEqual(len(soak.link.requests_sent("cancel")), 1)
                streams = [r for r in soak.ledger.requests[0].values() if r.kind == "stream"]
                self.assertTrue(streams)
                self.assertTrue(all(stream.final is None for stream in streams))

    def test_an_unanswered_cancel_holds_its_client_only_for_the_control_wait(self):
        # A server that never answers it: the client goes on, the report judges it.
        async def scenario():
            soak = client(end_in_s=60, drain_s=60, delay_s=60)
            return await asyncio.wait_for(soak.wait(soak.cancel(-1)), 5)

        saved = soak_client.CONTROL_WAIT_S
        soak_client.CONTROL_WAIT_S = 0.2
        try:
            self.assertFalse(asyncio.run(scenario()))
        finally:
            soak_client.CONTROL_WAIT_S = saved


if __name__ == "__main__":
    unittest.main()
