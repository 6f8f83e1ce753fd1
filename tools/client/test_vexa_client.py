"""Tests of the command-line client against a small fake server: a request ends
at its one final and nowhere else, a failed job's reason is printed, Ctrl-C
cancels the running request, and the parser refuses what cannot run."""

import contextlib
import io
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import types
import unittest

import vexa_client
from vexa_client import CANCEL_ID, REQUEST_ID, Interrupt

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "0123456789abcdef0123456789abcdef"
SAFETY_S = 60  # only so that a broken client cannot hang the run
CLOSE = object()  # ends a fake server's replies: it then closes the connection


def progress(status, msg=None, rid=REQUEST_ID):
    body = {"status": status}
    if msg is not None:
        body["result"] = {"msg": msg}
    return {"msgtype": "progress", "requestid": rid, "progress": body}


class FakeServer:
    """Accepts one connection, answers "connect", and answers every other
    message with what `answer(message)` returns (closing after a CLOSE).
    Records what it received."""

    def __init__(self, answer):
        self.answer = answer
        self.received = []
        self.got_request = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn, conn.makefile("rb") as lines:
            for line in lines:
                message = json.loads(line)
                self.received.append(message)
                if message["msgtype"] == "client":
                    replies = [{"msgtype": "progress", "requestid": message["requestid"],
                                "progress": {"status": "complete", "result": {"clientkey": KEY}}}]
                else:
                    self.got_request.set()
                    replies = self.answer(message)
                closing = replies[-1:] == [CLOSE]
                conn.sendall(b"".join((json.dumps(r) + "\n").encode() for r in replies if r is not CLOSE))
                if closing:
                    return

    def requests(self, request_type):
        return [m for m in self.received
                if m["msgtype"] == "request" and m["request"]["requesttype"] == request_type]

    def close(self):
        self.listener.close()


def scripted(replies):
    """Answers the client's request with `replies` and anything else with nothing."""
    return lambda message: replies if message["requestid"] == REQUEST_ID else []


def run_main(server, *argv, interrupt=None):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = vexa_client.main(["--port", str(server.port), "--timeout", str(SAFETY_S), *argv],
                                interrupt or Interrupt())
    return code, out.getvalue()


class FinalRuleTest(unittest.TestCase):
    def test_a_request_ends_at_its_one_final(self):
        # After each script the server sends a stray "complete": a client that
        # reads past the final takes it, one that stops early misses the final.
        stray = progress("complete", "stray")
        cases = [
            ("complete", [progress("complete")]),
            ("a job's reason, then its final",
             [progress("failed", "Video path does not exist"), progress("failed", "Pipeline Run FAILED")]),
            ("a queue refusal", [progress("failed", "Too many requests queued for this client"),
                                 progress("failed", "Pipeline Run FAILED")]),
            ("a decoding refusal", [progress("failed", "Invalid detection type"),
                                    progress("failed", "Pipeline Run FAILED")]),
            ("a start refusal", [progress("failed", "Invalid DB file path"),
                                 progress("failed", "Pipeline Start FAILED")]),
            ("a final too large", [progress("failed", "result too large: 360 faces"),
                                   progress("failed", "Pipeline Run FAILED")]),
            ("steps and another request's final",
             [progress("running"), progress("complete", rid=CANCEL_ID),
              progress("failed", "FAILED to write thumbnail to path=/x"),
              progress("outputwritten"), progress("complete")]),
            ("a line the server could not read", [progress("failed", "message parsing failed", rid=-1)]),
        ]
        for name, replies in cases:
            with self.subTest(name):
                server = FakeServer(scripted([progress("starting"), *replies, stray]))
                conn = vexa_client.Connection("127.0.0.1", server.port, SAFETY_S)
                key = vexa_client.connect(conn)
                conn.sock.settimeout(vexa_client.POLL_S)
                got, interrupted = vexa_client.run_request(
                    conn, key, "reco.faceReco", {}, types.SimpleNamespace(timeout=SAFETY_S), Interrupt())
                expected = [progress("starting")] + [r for r in replies if r["requestid"] in (REQUEST_ID, -1)]
                self.assertEqual(got, [r["progress"] for r in expected])
                self.assertFalse(interrupted)
                conn.sock.close()
                server.close()

    def test_a_failed_job_prints_its_reason(self):
        reason = "Video path does not exist"
        for argv in (["--video", "missing.mp4"], ["--video", "missing.mp4", "--classify", "--thumbs", "out"]):
            with self.subTest(argv):
                server = FakeServer(scripted([progress("starting"), progress("failed", reason),
                                              progress("failed", "Pipeline Start FAILED")]))
                code, out = run_main(server, *argv)
                self.assertEqual(code, 1)
                self.assertIn("request finished: failed", out)
                self.assertIn(f"failed: {reason}", out)
                server.close()


    def test_a_request_cut_off_before_its_final_still_reports_its_reason(self):
        server = FakeServer(scripted([progress("starting"), progress("failed", "Invalid detection type"), CLOSE]))
        code, out = run_main(server, "--video", "v.mp4")
        server.close()
        self.assertEqual(code, 1)
        self.assertIn("request finished: no final", out)
        self.assertIn("failed: Invalid detection type", out)


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_cancels_a_running_stream_and_waits_for_its_final(self):
        def answer(message):
            if message["request"]["requesttype"] == "cancel":
                return [progress("starting", rid=CANCEL_ID), progress("running"), progress("complete"),
                        progress("complete", rid=CANCEL_ID)]
            return [progress("starting"), progress("running")]

        server = FakeServer(answer)
        client = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "vexa_client.py"), "--port", str(server.port),
             "--video", "rtsp://camera/1", "--video-type", "stream"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(server.got_request.wait(SAFETY_S))
            client.send_signal(signal.SIGINT)
            out, err = client.communicate(timeout=SAFETY_S)
        finally:
            client.kill()
            server.close()
        self.assertEqual(client.returncode, 130, err)
        stream, = server.requests("detect.analyze")
        self.assertEqual(stream["request"]["params"]["videopath"], "rtsp://camera/1")
        cancel, = server.requests("cancel")
        self.assertEqual(cancel["request"]["params"], {"requestid": REQUEST_ID})
        self.assertEqual(cancel["request"]["clientkey"], KEY)
        self.assertIn("request finished: complete", out)

    def test_a_cancel_left_unanswered_does_not_hold_the_client(self):
        server = FakeServer(lambda message: [] if message["request"]["requesttype"] == "cancel"
                            else [progress("starting"), progress("running")])
        interrupt = Interrupt()
        interrupt()  # Ctrl-C before the first reply
        wait, vexa_client.CANCEL_WAIT_S = vexa_client.CANCEL_WAIT_S, 0.5
        outcome = {}

        def client():
            outcome["run"] = run_main(server, "--video", "rtsp://camera/1", "--video-type", "stream",
                                      "--timeout", "3600", interrupt=interrupt)

        try:
            # The reply timeout is far past the safety bound: only the cancel's
            # own short wait can end the client before it.
            thread = threading.Thread(target=client, daemon=True)
            thread.start()
            thread.join(SAFETY_S)
        finally:
            vexa_client.CANCEL_WAIT_S = wait
            server.close()
        self.assertIn("run", outcome, "the client still waits for the cancelled request")
        code, out = outcome["run"]
        self.assertEqual(code, 130)
        self.assertEqual(len(server.requests("cancel")), 1)
        self.assertIn("request finished: no final", out)


class ParserTest(unittest.TestCase):
    def test_combinations_that_cannot_run_are_refused(self):
        cases = [
            (["--video", "v.mp4", "--classify"], "--classify needs --thumbs"),
            (["--enrol", "faces.db"], "--enrol needs --images"),
            (["--identify", "faces.db"], "--identify needs --image"),
            (["--video", "v.mp4", "--classify", "--thumbs", "out"], None),
            (["--enrol", "faces.db", "--images", "a.jpg"], None),
        ]
        for argv, error in cases:
            with self.subTest(argv):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    if error is None:
                        vexa_client.parse_args(argv)
                        continue
                    with self.assertRaises(SystemExit) as exit:
                        vexa_client.parse_args(argv)
                self.assertEqual(exit.exception.code, 2)
                self.assertIn(error, err.getvalue())


if __name__ == "__main__":
    unittest.main()
