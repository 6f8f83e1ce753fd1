"""The retention probe: how much memory the server keeps for connections reset with a line unfinished."""

import asyncio

import lines
from ledger import HELLO_ID
from link import reset_stream

CONNECTIONS = 40
PENDING_BYTES = 900 * 1024
# The allocator gives freed pages back on a timer (about ten seconds,
# docs/performance.md): memory is judged once it has had that time.
GIVE_BACK_S = 30


async def retention_probe(server, host, port, held_limit):
    """The share of the pending bytes of reset connections still resident
    once the server had time to give them back; None when the server could
    not be probed."""
    try:
        return await asyncio.wait_for(_probe(server, host, port, held_limit), 60 + GIVE_BACK_S)
    except (OSError, asyncio.TimeoutError):
        return None


async def _probe(server, host, port, held_limit):
    before = server.sample()
    writers = []
    for _ in range(CONNECTIONS):
        reader, writer = await asyncio.open_connection(host, port)
        # A connection with a request id is one the server remembers for a reconnect.
        writer.write(lines.client_message(HELLO_ID, "connect"))
        await reader.readline()
        writer.write(b'{"msgtype":"request","requestid":' + b"7" * PENDING_BYTES)
        await writer.drain()
        writers.append(writer)
    await asyncio.sleep(1)
    for writer in writers:
        reset_stream(writer)
    # Closed records are dropped one per pass over the input: give it passes.
    _, writer = await asyncio.open_connection(host, port)
    for _ in range(2 * CONNECTIONS):
        writer.write(b"\n")
        await writer.drain()
        await asyncio.sleep(0.01)
    writer.close()
    if not before:
        return None
    return await settled_share(server.sample, before["rss_kib"], held_limit)


async def settled_share(sample, before_kib, held_limit, period=1.0, most=GIVE_BACK_S):
    """The share of the probe's bytes still resident once memory has come
    below `held_limit` and stopped falling, or after `most` seconds; None
    when the server could not be sampled."""
    shares = []
    for _ in range(int(most / period)):
        await asyncio.sleep(period)
        now = sample()
        if now is None:
            return None
        shares.append((now["rss_kib"] - before_kib) * 1024 / (CONNECTIONS * PENDING_BYTES))
        if len(shares) >= 3 and shares[-1] <= held_limit and shares[-1] >= min(shares[-3:-1]):
            break
    return shares[-1] if shares else None
