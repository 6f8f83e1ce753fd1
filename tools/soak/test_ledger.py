"""Tests of the soak ledger: which server lines it settles, and which it calls foreign or wrong."""

import json
import unittest

from ledger import HELLO_ID, Ledger

KEY_A = "a" * 32
KEY_B = "b" * 32


def line(message):
    return (json.dumps(message) + "\n").encode()


def progress(rid, status, **result):
    body = {"status": status}
    if result:
        body["result"] = result
    return line({"msgtype": "progress", "requestid": rid, "progress": body})


def frame(rid, stamp):
    return line({"msgtype": "frame", "requestid": rid, "frame": {"timestamp": stamp}})


class LedgerTest(unittest.TestCase):
    def setUp(self):
        self.ledger = Ledger(clients=2, stride=1000)
        self.a = self.connected(0, KEY_A)
        self.b = self.connected(1, KEY_B)

    def connected(self, client, key, identity=1):
        conn = self.ledger.open_conn(client, identity)
        self.ledger.sent(conn, HELLO_ID, "connect")
        self.ledger.receive(conn, progress(HELLO_ID, "complete", clientkey=key))
        return conn

    def reasons(self, bucket):
        return [item["reason"] for item in getattr(self.ledger, bucket)]

    def test_a_job_is_settled_by_its_final_and_later_lines_are_classified(self):
        rid = self.ledger.first_id(0)
        job = self.ledger.sent(self.a, rid, "detect", {"frame", "object"})
        for received in (progress(rid, "starting"), frame(rid, 0), frame(rid, 40000),
                         progress(rid, "failed", msg="FAILED to write thumbnail")):
            self.ledger.receive(self.a, received)
        self.assertIsNone(job.final)
        self.ledger.receive(self.a, progress(rid, "complete"))
        self.assertEqual(job.final["status"], "complete")
        self.ledger.receive(self.a, progress(rid, "running", framenumber=20))
        self.ledger.receive(self.a, frame(rid, 80000))
        self.assertEqual(self.reasons("violations"),
                         ["running after the request's final", "frame after the request's final"])
        self.assertEqual(self.reasons("foreign"), [])

    def test_a_failed_cancel_ends_with_the_workers_word(self):
        rid = self.ledger.first_id(0)
        cancel = self.ledger.sent(self.a, rid, "cancel")
        self.ledger.receive(self.a, progress(rid, "starting"))
        self.ledger.receive(self.a, progress(rid, "failed", msg="Did not find matching request to cancel"))
        self.assertIsNone(cancel.final)
        self.ledger.receive(self.a, progress(rid, "failed", msg="Pipeline Run FAILED"))
        self.assertIsNotNone(cancel.final)

    def test_a_job_cancelled_in_the_queue_ends_without_starting_only_when_a_cancel_named_it(self):
        cancelled = progress(0, "failed", msg="Request cancelled before it started")
        for cancel_sent, violations in ((True, []), (False, ["cancelled before it started, but no cancel named it"])):
            with self.subTest(cancel_sent=cancel_sent):
                ledger = Ledger(clients=1, stride=1000)
                conn = ledger.open_conn(0, 1)
                rid = ledger.first_id(0)
                job = ledger.sent(conn, rid, "stream", {"frame"})
                job.cancel_sent = cancel_sent
                ledger.receive(conn, cancelled.replace(b'"requestid": 0', f'"requestid": {rid}'.encode()))
                ledger.receive(conn, progress(rid, "failed", msg="Pipeline Run FAILED"))
                self.assertIsNotNone(job.final)
                self.assertEqual([v["reason"] for v in ledger.violations], violations)

    def test_foreign_replies(self):
        ping_b = self.ledger.first_id(1)
        self.ledger.sent(self.b, ping_b, "ping")
        ping_a = self.ledger.first_id(0)
        self.ledger.sent(self.a, ping_a, "ping")
        cases = [
            (progress(ping_b, "starting"), "id of client 1"),
            (progress(ping_a + 5, "starting"), "id this client never sent"),
            (progress(HELLO_ID, "complete", clientkey="c" * 32), "answer to another connection's connect or reconnect"),
            (progress(-1, "failed", msg="message parsing failed"),
             "parse-failure reply, but this connection sent no refused line"),
            (frame(ping_a, 0), "frame for a ping"),
        ]
        for received, reason in cases:
            with self.subTest(reason=reason):
                before = len(self.ledger.foreign)
                self.ledger.receive(self.a, received)
                self.assertEqual(self.reasons("foreign")[before:], [reason])

    def test_replies_for_an_earlier_key_are_foreign_on_the_new_one(self):
        rid = self.ledger.first_id(0)
        self.ledger.sent(self.a, rid, "detect", {"frame"})
        fresh = self.connected(0, "d" * 32, identity=2)
        self.ledger.receive(fresh, progress(rid, "starting"))
        self.assertEqual(self.reasons("foreign"), ["request of this client's earlier key, which no connection took over"])

    def test_a_reconnect_carries_requests_to_the_new_connection(self):
        rid = self.ledger.first_id(0)
        job = self.ledger.sent(self.a, rid, "detect", {"frame"})
        self.ledger.receive(self.a, progress(rid, "starting"))
        job.carried, job.gap_ok = True, True
        taking_over = self.ledger.open_conn(0, 1)
        job.gap_until = taking_over.serial
        self.ledger.sent(taking_over, HELLO_ID, "reconnect")
        self.ledger.receive(taking_over, progress(HELLO_ID, "complete", clientkey=KEY_A))
        self.ledger.receive(taking_over, frame(rid, 0))
        self.assertFalse(job.gap_ok, "a job heard from after the reconnect must end with a final")
        self.ledger.receive(taking_over, progress(rid, "complete"))
        self.assertIsNotNone(job.final)
        self.assertEqual(self.ledger.foreign + self.ledger.violations, [])

    def test_a_connect_or_reconnect_answered_with_a_wrong_key_is_foreign(self):
        other = self.ledger.open_conn(1, 2)
        self.ledger.sent(other, HELLO_ID, "connect")
        self.ledger.receive(other, progress(HELLO_ID, "complete", clientkey=KEY_A))
        taking_over = self.ledger.open_conn(0, 1)
        self.ledger.sent(taking_over, 1005, "reconnect")
        self.ledger.receive(taking_over, progress(1005, "complete", clientkey=KEY_B))
        self.assertEqual(self.reasons("foreign"),
                         ["connect handed out the key of client 0", "reconnect answered with another key"])

    def test_refused_lines_are_settled_by_parse_failures_in_order(self):
        first = self.ledger.sent(self.a, 1001, "refused")
        second = self.ledger.sent(self.a, 1002, "refused")
        self.ledger.receive(self.a, progress(-1, "failed", msg="message parsing failed"))
        self.assertIsNotNone(first.final)
        self.assertIsNone(second.final)

    def test_protocol_violations(self):
        rid = self.ledger.first_id(0)
        self.ledger.sent(self.a, rid, "detect", {"frame"})
        for received in (frame(rid, 0), progress(rid, "starting"), progress(rid, "starting"), frame(rid, 80000),
                         frame(rid, 40000), line({"msgtype": "object", "requestid": rid, "object": {}}), b"garbage\n"):
            self.ledger.receive(self.a, received)
        self.assertEqual(self.reasons("violations"), [
            "frame before starting", "second starting", "frame time 40000 after 80000",
            "object the request did not subscribe to", "not a reply line"])


if __name__ == "__main__":
    unittest.main()
