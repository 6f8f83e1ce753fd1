#!/usr/bin/env python3
"""Soak of vexaServer: N clients run a random mix of protocol actions for M
minutes against a server of their own; the report says what went wrong."""

import argparse
import asyncio
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from ledger import Ledger
from report import CONTROL_BOUND_S, control_answers, quantile, render, settle_counts
from retention import retention_probe
from server_process import SIGINT_STATUS, Server, describe_status
from soak_client import RunState, SoakClient

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
STATUS_EVERY_S = 30
# The server keeps a disconnected client's jobs this long for a reconnect.
CLIENT_TTL_S = 600


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("clients", nargs="?", type=int, default=200)
    p.add_argument("minutes", nargs="?", type=float, default=10)
    p.add_argument("--bin", required=True, help="folder of vexaServer and vexaSample")
    p.add_argument("--workers", type=int, default=4, help="server worker threads")
    p.add_argument("--reply-timeout", type=float, default=300, help="seconds a client waits for one final")
    p.add_argument("--drain", type=float, default=120, help="seconds after the end for owed finals")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--server-fd-limit", type=int, default=None, help="descriptor limit of the server process")
    p.add_argument("--log-level", default="info", help="the server's VEXA_LOG_LEVEL")
    p.add_argument("--keep", action="store_true", help="keep the work folder (sample, server log)")
    p.add_argument("--sanitized", action="store_true",
                   help="the server is a sanitizer build: its memory is reported, not judged")
    return p.parse_args()


async def settled_sample(server, baseline=None, timeout=15):
    """A sample once descriptors and threads have stopped moving, or are back
    at `baseline`'s (the last sample when they never are)."""
    fields = ("fds", "threads")
    deadline = time.monotonic() + timeout
    last = server.sample()
    while last and time.monotonic() < deadline:
        await asyncio.sleep(0.5)
        now = server.sample()
        if now is None:
            return last
        if baseline is not None and all(now[f] <= baseline[f] for f in fields):
            return now
        if baseline is None and all(now[f] == last[f] for f in fields):
            return now
        last = now
    return last


async def idle_cpu(server, seconds=3):
    before = server.sample()
    await asyncio.sleep(seconds)
    after = server.sample()
    if not before or not after:
        return None
    return 100 * (after["cpu_s"] - before["cpu_s"]) / seconds


async def warm_up(ledger, index, server, video, thumbs, workers, seed):
    """Loads every worker once, so the start sample sees the server at rest."""
    run = RunState(ledger, "127.0.0.1", server.port, video, thumbs, 60, time.monotonic() + 60, 0)
    client = SoakClient(index, run, seed)
    if await client.new_identity():
        await client.wait(*[client.detect() for _ in range(workers)], client.ping_request())
        await client.link.close()
    return run


async def watch(server, run, crash):
    while not server.exited():
        await asyncio.sleep(0.25)
    run.crashed = True
    crash.append(describe_status(server.process.returncode))


async def sample_over_time(server, run, ledger, samples, minutes):
    start = time.monotonic()
    marks = [("middle", minutes * 30), ("end", minutes * 60)]
    while marks and not run.crashed:
        await asyncio.sleep(min(STATUS_EVERY_S, max(0, start + marks[0][1] - time.monotonic())))
        now = server.sample()
        if now is None:
            return
        if time.monotonic() >= start + marks[0][1]:
            samples[marks.pop(0)[0]] = now
        answered = sum(r.final is not None for r in ledger.all_requests())
        print(f"  {time.monotonic() - start:5.0f}s  lines {ledger.received}  answered {answered}  "
              f"fds {now['fds']}  RSS {now['rss_kib'] // 1024} MiB  threads {now['threads']}", flush=True)


async def soak(args, server, video, thumbs, seed):
    stride = min(1_000_000, (2**31 - 1) // (args.clients + 2))
    ledger = Ledger(args.clients + 1, stride)
    samples = {}
    warm = await warm_up(ledger, args.clients, server, video, thumbs, args.workers, seed)
    samples["start"] = await settled_sample(server)
    print(f"warm-up done: fds {samples['start']['fds']}, RSS {samples['start']['rss_kib'] // 1024} MiB; "
          f"{args.clients} clients for {args.minutes:g} min", flush=True)

    run = RunState(ledger, "127.0.0.1", server.port, video, thumbs, args.reply_timeout,
                   time.monotonic() + args.minutes * 60, args.drain, leave_stream=args.minutes * 60 >= CLIENT_TTL_S)
    crash = []
    watcher = asyncio.create_task(watch(server, run, crash))
    sampler = asyncio.create_task(sample_over_time(server, run, ledger, samples, args.minutes))
    clients = [SoakClient(i, run, seed * 100_003 + i) for i in range(args.clients)]
    await asyncio.gather(*(c.main() for c in clients))
    sampler.cancel()
    cpu = held = None
    if not run.crashed:
        settle_s = 15
        if run.orphaned_at is not None:
            # The stream left behind stops once its client's ten minutes are up.
            settle_s = max(settle_s, run.orphaned_at + CLIENT_TTL_S + 15 - time.monotonic())
            print(f"waiting up to {settle_s:.0f} s for the stream left behind to be stopped", flush=True)
        samples["after"] = await settled_sample(server, samples["start"], settle_s)
        cpu = await idle_cpu(server)
        held = await retention_probe(server, "127.0.0.1", server.port)
    watcher.cancel()
    return ledger, run, warm, samples, cpu, held, crash


def summarise(args, seed, ledger, run, warm, samples, cpu, held, crash, stop, server_output):
    requests = list(ledger.all_requests())
    counts, missing = settle_counts(requests)
    kinds = {}
    for r in requests:
        k = kinds.setdefault(r.kind, {"sent": 0, "answered": 0, "latencies": []})
        k["sent"] += 1
        if r.final is not None:
            k["answered"] += 1
            k["latencies"].append(r.finished_at - r.sent_at)
    for k in kinds.values():
        k["p50"] = quantile(sorted(k.pop("latencies")), 0.5)
    latencies = sorted(r.finished_at - r.sent_at for r in requests if r.final is not None)
    control_stats, late = control_answers(requests)
    return {
        "clients": args.clients, "minutes": args.minutes, "workers": args.workers, "seed": seed,
        "counts": counts, "missing": missing, "kinds": kinds,
        "latency": (quantile(latencies, 0.5), quantile(latencies, 0.99), quantile(latencies, 1)),
        "control": {"bound": CONTROL_BOUND_S, "stats": control_stats, "late": late},
        "actions": run.counts, "received": ledger.received,
        "connect_failures": run.connect_failures + warm.connect_failures, "orphans": run.orphans,
        "foreign": ledger.foreign, "violations": ledger.violations,
        "server_closed": run.server_closed + warm.server_closed, "unread": run.unread,
        "crash": crash[0] if crash else None, "stop": stop, "samples": samples, "idle_cpu": cpu, "held": held, "judge_memory": not args.sanitized,
        "sanitizer": "Sanitizer" in server_output or "runtime error:" in server_output,
    }


def main():
    args = parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1_000_000)
    work = tempfile.mkdtemp(prefix="vexa-soak-")
    video = os.path.join(work, "sample.mp4")
    thumbs = os.path.join(work, "thumbs")
    os.makedirs(thumbs)
    subprocess.run([os.path.join(args.bin, "vexaSample"), os.path.join(HERE, "soak.scene.json"), video],
                   check=True, stdout=subprocess.DEVNULL)
    server = Server(os.path.join(args.bin, "vexaServer"), SOURCE_ROOT, work, args.workers, args.log_level,
                    args.server_fd_limit)
    if not server.start():
        print("vexaServer did not start:\n" + server.output_text())
        return 2
    print(f"vexaServer pid {server.pid} on 127.0.0.1:{server.port}, work folder {work}", flush=True)
    try:
        ledger, run, warm, samples, cpu, held, crash = asyncio.run(soak(args, server, video, thumbs, seed))
    finally:
        code, on_sigint = server.stop()
    stop = None
    if not crash and not on_sigint:
        stop = "did not end on SIGINT: killed"
    elif not crash and code != SIGINT_STATUS:
        stop = f"{describe_status(code)} on SIGINT, not {SIGINT_STATUS}"
    output = server.output_text()
    text, faults = render(summarise(args, seed, ledger, run, warm, samples, cpu, held, crash, stop, output))
    print(text)
    if crash or stop:
        print("server output (last lines):\n    " + "\n    ".join(output.splitlines()[-15:]))
    if faults or args.keep:
        print(f"work folder kept: {work} (server log in logs/, output in server.out)")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
