"""The soak's final report: the figures of one run and the verdict on them."""

from retention import CONNECTIONS, PENDING_BYTES

# Resident memory counts as leaking only when it more than doubled since the
# warm-up and grew by more than this.
RSS_LEAK_FLOOR_KIB = 64 * 1024
# Server CPU, in percent of one core, while no client is connected.
IDLE_CPU_LIMIT = 10.0
# Share of the unfinished lines of reset connections still resident after
# them: memory given back would leave far less, however the allocator works.
HELD_LIMIT = 0.75
SHOWN = 5
# Requests served beside the jobs: each must be answered within the bound,
# far above what a healthy server needs even on a busy host.
CONTROL_KINDS = ("ping", "cancel")
CONTROL_BOUND_S = 10.0


def quantile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else 0.0


def control_answers(requests, bound=CONTROL_BOUND_S):
    """Pings and cancels: per kind, (count answered, p50, p99, max) of the
    seconds from sending to the final, and the late ones, oldest first, as
    (request, seconds or None when unanswered). A request without a final is
    late unless its client reset the connection on purpose within the bound."""
    times = {kind: [] for kind in CONTROL_KINDS}
    late = []
    for r in requests:
        if r.kind not in CONTROL_KINDS:
            continue
        if r.final is not None:
            took = r.finished_at - r.sent_at
            times[r.kind].append(took)
            if took > bound:
                late.append((r, took))
        elif r.released_at is None or r.released_at - r.sent_at > bound:
            late.append((r, None))
    late.sort(key=lambda item: item[0].sent_at)
    stats = {}
    for kind, values in times.items():
        values.sort()
        stats[kind] = (len(values), quantile(values, 0.5), quantile(values, 0.99), quantile(values, 1))
    return stats, late


def _late_text(item):
    r, took = item
    answer = "no answer" if took is None else f"answered after {took:.1f} s"
    return f"{r.kind}, client {r.client} id {r.rid}, {answer}"


def settle_counts(requests):
    """Requests by outcome: answered, unanswered, excused (connection reset on
    purpose and not taken over) and lost (final may have fallen into a reconnect gap)."""
    counts = {"sent": 0, "answered": 0, "unanswered": 0, "excused": 0, "lost": 0}
    missing = {"unanswered": [], "lost": []}
    for r in requests:
        counts["sent"] += 1
        if r.final is not None:
            counts["answered"] += 1
        elif r.excused:
            counts["excused"] += 1
        elif r.gap_ok:
            counts["lost"] += 1
            missing["lost"].append(r)
        else:
            counts["unanswered"] += 1
            missing["unanswered"].append(r)
    return counts, missing


def memory_leak(start_kib, end_kib):
    return end_kib > 2 * start_kib and end_kib - start_kib > RSS_LEAK_FLOOR_KIB


def verdict(s):
    """The faults the summary shows, one line each; empty when the run passed."""
    faults = []
    if s["crash"]:
        faults.append(f"server crashed: {s['crash']}")
    if s["stop"] and not s["crash"]:
        faults.append(f"server stop: {s['stop']}")
    not_closed = [u for u in s["unread"] if u["closed"] is False]
    if not_closed:
        faults.append(f"{len(not_closed)} connections that stopped reading were not closed by the server")
    if s["counts"]["unanswered"]:
        faults.append(f"{s['counts']['unanswered']} requests unanswered")
    late = s["control"]["late"]
    if late:
        faults.append(f"{len(late)} control requests not answered within {s['control']['bound']:g} s "
                      f"(first: {_late_text(late[0])})")
    for name, what in (("foreign", "foreign replies"), ("violations", "protocol violations"),
                       ("server_closed", "connections closed by the server")):
        if s[name]:
            faults.append(f"{len(s[name])} {what}")
    samples = s["samples"]
    start, after = samples.get("start"), samples.get("after")
    if start and after and after["fds"] > start["fds"]:
        faults.append(f"descriptors leaked: {start['fds']} at start, {after['fds']} after the clients closed")
    if start and after and after["threads"] > start["threads"]:
        faults.append(f"threads left running: {start['threads']} at start, {after['threads']} after")
    end = samples.get("end") or samples.get("middle")
    # A sanitizer's allocator keeps freed memory in quarantine.
    if s["judge_memory"] and start and end and memory_leak(start["rss_kib"], end["rss_kib"]):
        faults.append(f"memory grew from {start['rss_kib'] // 1024} MiB to {end['rss_kib'] // 1024} MiB")
    if s["judge_memory"] and s["held"] is not None and s["held"] > HELD_LIMIT:
        faults.append(f"memory of reset connections kept: {s['held']:.0%} of their unfinished lines")
    if s["idle_cpu"] is not None and s["idle_cpu"] > IDLE_CPU_LIMIT:
        faults.append(f"server busy with no client connected: {s['idle_cpu']:.0f}% CPU")
    if s["sanitizer"]:
        faults.append("sanitizer report in the server's output")
    return faults


def _sample_row(samples, field, scale=1, unit=""):
    cells = []
    for name in ("start", "middle", "end", "after"):
        value = (samples.get(name) or {}).get(field)
        cells.append(f"{name} {'-' if value is None else str(value // scale) + unit}")
    return "  ".join(cells)


def _findings(title, items, total=None):
    out = [f"{title}: {len(items) if total is None else total}"]
    for item in items[:SHOWN]:
        out.append(f"    client {item['client']} conn {item['conn']} id {item.get('requestid')}: "
                   f"{item.get('reason') or item.get('why')}  {item.get('line', '')}")
    return out


def render(s):
    c = s["counts"]
    out = ["== soak report",
           f"clients {s['clients']}, minutes {s['minutes']:g}, workers {s['workers']}, seed {s['seed']}",
           f"requests: sent {c['sent']}, answered {c['answered']}, unanswered {c['unanswered']}, "
           f"excused {c['excused']} (reset on purpose), lost in a reconnect gap {c['lost']}",
           "    by kind (answered/sent, median s to the final): " + ", ".join(
               f"{k} {v['answered']}/{v['sent']} {v['p50']:.1f}" for k, v in sorted(s["kinds"].items())),
           f"    final latency s: p50 {s['latency'][0]:.2f}  p99 {s['latency'][1]:.2f}  max {s['latency'][2]:.2f}",
           f"control answers (s from sending to the final, bound {s['control']['bound']:g}): " + ", ".join(
               f"{kind} {n} p50 {p50:.3f} p99 {p99:.3f} max {top:.3f}"
               for kind, (n, p50, p99, top) in s["control"]["stats"].items()) +
           f"; late {len(s['control']['late'])}",
           "actions: " + ", ".join(f"{k} {v}" for k, v in sorted(s["actions"].items())),
           f"lines received {s['received']}, connect failures {s['connect_failures']}, streams left behind "
           f"{len(s['orphans'])}" + "".join(f" (client {c} id {rid})" for c, rid in s["orphans"][:SHOWN])]
    for name, missing in s["missing"].items():
        if missing:
            out.append(f"    {name}: " + ", ".join(
                f"client {r.client} id {r.rid} ({r.kind}, last {r.statuses[-1] if r.statuses else 'nothing'})"
                for r in missing[:SHOWN]))
    out += [f"    late: {_late_text(item)}" for item in s["control"]["late"][:SHOWN]]
    out += _findings("foreign replies", s["foreign"])
    out += _findings("protocol violations", s["violations"])
    out += _findings("connections closed by the server", s["server_closed"])
    closed = [u for u in s["unread"] if u["closed"]]
    cut_short = sum(1 for u in s["unread"] if u["closed"] is None)
    out.append(f"clients that stopped reading during a stream: {len(s['unread'])}, closed by the server "
               f"{len(closed)}" + ("" if not closed else f" (after {max(u['seconds'] for u in closed):.0f} s at most)") +
               (f", wait cut short by the run's end {cut_short}" if cut_short else ""))
    for item in [u for u in s["unread"] if u["closed"] is False][:SHOWN]:
        out.append(f"    client {item['client']} conn {item['conn']} id {item['requestid']}: not closed")
    out.append(f"crashes: {1 if s['crash'] else 0}" + (f" ({s['crash']})" if s["crash"] else ""))
    out.append("fds:     " + _sample_row(s["samples"], "fds"))
    out.append("RSS:     " + _sample_row(s["samples"], "rss_kib", 1024, " MiB"))
    out.append("threads: " + _sample_row(s["samples"], "threads"))
    out.append("idle CPU after the clients closed: " + ("-" if s["idle_cpu"] is None else f"{s['idle_cpu']:.0f}%"))
    out.append(f"memory held after {CONNECTIONS} connections reset with {PENDING_BYTES // 1024} KiB unfinished: " +
               ("-" if s["held"] is None else f"{s['held']:.0%} of those bytes"))
    if not s["judge_memory"]:
        out.append("memory is not judged: the server is a sanitizer build")
    faults = verdict(s)
    out.append("verdict: " + ("PASS" if not faults else "FAIL"))
    out += [f"    {fault}" for fault in faults]
    return "\n".join(out), faults
