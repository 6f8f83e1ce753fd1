"""Tests of the soak's verdict: which figures fail a run."""

import unittest

from report import control_answers, render, settle_counts, verdict


def sample(fds=20, rss_mib=100, threads=12):
    return {"fds": fds, "rss_kib": rss_mib * 1024, "threads": threads, "cpu_s": 1.0}


def summary(**changes):
    s = {"clients": 2, "minutes": 1, "workers": 4, "seed": 7,
         "counts": {"sent": 10, "answered": 10, "unanswered": 0, "excused": 0, "lost": 0}, "missing": {"unanswered": [], "lost": []},
         "kinds": {"ping": {"sent": 10, "answered": 10, "p50": 0.1}}, "latency": (0.1, 0.5, 0.9), "actions": {"ping": 10},
         "control": {"bound": 10.0, "stats": {"ping": (10, 0.001, 0.002, 0.003), "cancel": (0, 0.0, 0.0, 0.0)},
                     "late": []},
         "received": 20, "connect_failures": 0, "orphans": [], "foreign": [], "violations": [],
         "server_closed": [], "unread": [{"client": 0, "conn": 1, "requestid": 3, "closed": True, "seconds": 8.0}],
         "crash": None, "stop": None, "idle_cpu": 1.0, "held": 0.05, "judge_memory": True, "sanitizer": False,
         "samples": {"start": sample(), "middle": sample(fds=400), "end": sample(fds=420), "after": sample()}}
    s.update(changes)
    return s


class Outcome:
    def __init__(self, final=None, excused=False, gap_ok=False):
        self.final, self.excused, self.gap_ok = final, excused, gap_ok


class Sent:
    """A request sent at 100 s: answered after `took` s, or reset on purpose after `released` s."""

    def __init__(self, kind, took=None, released=None, rid=5):
        self.kind, self.client, self.rid, self.sent_at = kind, 3, rid, 100.0
        self.final = None if took is None else {"status": "complete"}
        self.finished_at = None if took is None else 100.0 + took
        self.released_at = None if released is None else 100.0 + released


class VerdictTest(unittest.TestCase):
    def test_a_clean_run_passes(self):
        text, faults = render(summary())
        self.assertEqual(faults, [])
        self.assertIn("verdict: PASS", text)

    def test_each_fault_fails_the_run(self):
        finding = [{"client": 1, "conn": 2, "requestid": 5, "reason": "x"}]
        cases = [
            ({"crash": "killed by signal SIGSEGV"}, "server crashed: killed by signal SIGSEGV"),
            ({"stop": "did not end on SIGINT: killed"}, "server stop: did not end on SIGINT: killed"),
            ({"counts": {"sent": 3, "answered": 1, "unanswered": 2, "excused": 0, "lost": 0}},
             "2 requests unanswered"),
            ({"foreign": finding}, "1 foreign replies"),
            ({"violations": finding}, "1 protocol violations"),
            ({"server_closed": finding}, "1 connections closed by the server"),
            ({"unread": [{"client": 0, "conn": 1, "requestid": 3, "closed": False, "seconds": 90.0}]},
             "1 connections that stopped reading were not closed by the server"),
            ({"samples": {"start": sample(), "after": sample(fds=23)}},
             "descriptors leaked: 20 at start, 23 after the clients closed"),
            ({"samples": {"start": sample(), "after": sample(threads=14)}},
             "threads left running: 12 at start, 14 after"),
            ({"samples": {"start": sample(rss_mib=100), "end": sample(rss_mib=300)}},
             "memory grew from 100 MiB to 300 MiB"),
            ({"idle_cpu": 95.0}, "server busy with no client connected: 95% CPU"),
            ({"held": 1.02}, "memory of reset connections kept: 102% of their unfinished lines"),
            ({"sanitizer": True}, "sanitizer report in the server's output"),
        ]
        for change, fault in cases:
            with self.subTest(fault=fault):
                self.assertEqual(verdict(summary(**change)), [fault])

    def test_a_late_or_unanswered_control_request_fails_the_run_by_name(self):
        cases = [
            (Sent("cancel", took=12.5), "1 control requests not answered within 10 s "
             "(first: cancel, client 3 id 5, answered after 12.5 s)"),
            (Sent("ping"), "1 control requests not answered within 10 s (first: ping, client 3 id 5, no answer)"),
        ]
        for request, fault in cases:
            with self.subTest(fault=fault):
                stats, late = control_answers([request])
                s = summary(control={"bound": 10.0, "stats": stats, "late": late})
                text, faults = render(s)
                self.assertEqual(faults, [fault])
                self.assertIn(f"client 3 id 5", text.split("verdict")[0])

    def test_which_control_requests_are_late(self):
        cases = [
            (Sent("ping", took=0.002), False),
            (Sent("cancel", took=9.9), False),
            (Sent("cancel", took=10.1), True),
            (Sent("ping"), True),
            # Its connection reset on purpose: no final is owed, unless the bound had passed already.
            (Sent("ping", released=2), False),
            (Sent("cancel", released=11), True),
            (Sent("detect"), False),
            (Sent("stream", took=300), False),
        ]
        for request, late in cases:
            with self.subTest(kind=request.kind, took=request.finished_at, released=request.released_at):
                self.assertEqual(bool(control_answers([request])[1]), late)

    def test_control_figures_per_kind(self):
        pings = [Sent("ping", took=t / 1000, rid=t) for t in range(1, 101)]
        stats, late = control_answers(pings + [Sent("cancel", took=0.5), Sent("cancel")])
        self.assertEqual([round(x, 6) for x in stats["ping"]], [100, 0.051, 0.1, 0.1])
        self.assertEqual([round(x, 6) for x in stats["cancel"]], [1, 0.5, 0.5, 0.5])
        self.assertEqual(len(late), 1)

    def test_an_unread_connection_left_open_fails_only_after_the_full_wait(self):
        cut_short = {"client": 0, "conn": 1, "requestid": 3, "closed": None, "seconds": 12.0}
        text, faults = render(summary(unread=[cut_short]))
        self.assertEqual(faults, [])
        self.assertIn("closed by the server 0, wait cut short by the run's end 1", text)

    def test_memory_counts_as_a_leak_only_past_double_and_the_floor(self):
        for start, end, leak in ((100, 199, False), (20, 70, False), (100, 201, True), (20, 90, True)):
            with self.subTest(start=start, end=end):
                s = summary(samples={"start": sample(rss_mib=start), "end": sample(rss_mib=end)})
                self.assertEqual(bool(verdict(s)), leak)

    def test_a_sanitizer_builds_memory_is_not_judged(self):
        s = summary(samples={"start": sample(rss_mib=100), "end": sample(rss_mib=500)}, held=2.5, judge_memory=False)
        self.assertEqual(verdict(s), [])

    def test_requests_are_settled_by_outcome(self):
        lost, unanswered = Outcome(gap_ok=True), Outcome()
        counts, missing = settle_counts([Outcome(final={}), Outcome(excused=True), lost, unanswered,
                                         Outcome(final={}, gap_ok=True)])
        self.assertEqual(counts, {"sent": 5, "answered": 2, "unanswered": 1, "excused": 1, "lost": 1})
        self.assertEqual(missing, {"unanswered": [unanswered], "lost": [lost]})


if __name__ == "__main__":
    unittest.main()
