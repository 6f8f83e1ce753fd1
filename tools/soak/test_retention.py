"""Tests of the retention probe's judgement: memory given back on a timer
counts as given back, memory kept stays kept."""

import asyncio
import unittest

from retention import CONNECTIONS, PENDING_BYTES, settled_share

PROBE_KIB = CONNECTIONS * PENDING_BYTES // 1024


def samples(shares):
    """A server whose resident memory is `shares` of the probe's bytes, one per sample, the last for ever."""
    queue = list(shares)

    def sample():
        share = queue.pop(0) if len(queue) > 1 else queue[0]
        return {"rss_kib": 1000 + int(share * PROBE_KIB)}

    return sample


def share(shares):
    return asyncio.run(settled_share(samples(shares), 1000, period=0.001, most=0.05))


class SettledShareTest(unittest.TestCase):
    def test_memory_given_back_after_a_delay_counts_as_given_back(self):
        self.assertLess(share([1.1, 1.1, 1.1, 1.1, 0.9, 0.4, 0.03]), 0.05)

    def test_a_pause_in_the_giving_back_is_waited_out(self):
        self.assertLess(share([1.1, 0.7, 0.7, 0.7, 0.7, 0.05]), 0.1)

    def test_memory_given_back_at_once(self):
        self.assertLess(share([0.02]), 0.05)

    def test_memory_kept_is_judged_kept(self):
        self.assertGreater(share([1.0]), 0.95)

    def test_a_server_gone_is_not_judged(self):
        self.assertIsNone(asyncio.run(settled_share(lambda: None, 1000, period=0.001, most=0.05)))


if __name__ == "__main__":
    unittest.main()
