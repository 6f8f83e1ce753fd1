"""Tests of the soak client's streams: none starts once the run is over, and
one that was started is stopped even when its cancel outlasts the hard deadline."""

import asyncio
import json
import time
import unittest

from ledger import Ledger
from soak_client import RunState, SoakClient

KEY = "k" * 32


class FakeLink:
    """A connection whose server answers each cancel, after `delay_s`, with the
    cancel's "complete" and the stream's final."""

    def __init__(self, ledger, delay_s=0.0):
        self.ledger = ledger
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
            if target in (-1, stream.rid):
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
    run = RunState(ledger, "127.0.0.1", 0, "/v.mp4", "", workers=4, reply_timeout=300, end_time=now + end_in_s,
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
    def test_no_stream_starts_in_the_drain(self):
        # The run is over, the drain not: a stream begun now could not be stopped in time.
        async def scenario():
            soak = client(end_in_s=-1, drain_s=15)
            await asyncio.wait_for(soak.stop_reading(), 5)
            return soak

        soak = asyncio.run(scenario())
        self.assertEqual(soak.link.requests_sent("detect.analyze"), [])
        self.assertEqual(soak.run.streams_live, 0)

    def test_no_stream_starts_after_waiting_for_a_slot_past_the_end(self):
        async def scenario():
            soak = client(end_in_s=0.3, drain_s=15)
            soak.run.streams_live = soak.run.stream_cap

            async def free_slot_in_the_drain():
                await asyncio.sleep(1)
                soak.run.streams_live = 0

            await asyncio.gather(free_slot_in_the_drain(), asyncio.wait_for(soak.stop_reading(), 5))
            return soak

        soak = asyncio.run(scenario())
        self.assertEqual(soak.link.requests_sent("detect.analyze"), [])

    def test_reading_stops_only_once_the_stream_has_started(self):
        # Queued until the run's end: stopped, never left unread.
        async def scenario():
            soak = client(end_in_s=0.3, drain_s=0.3)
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


if __name__ == "__main__":
    unittest.main()
