"""The retention probe: how much memory the server keeps for connections reset with a line unfinished."""

import asyncio

import lines
from ledger import HELLO_ID
from link import reset_stream

CONNECTIONS = 40
PENDING_BYTES = 900 * 1024
# The allocator gives pages back ten seconds after they were freed
# (docs/performance.md): memory is judged once it has had that time, or as
# soon as no more than this share of the probe's bytes is left.
GIVE_BACK_S = 15
GIVEN_BACK = 0.1


async def retention_probe(server, host, port):
    """The share of the pending bytes of reset connections still resident
    once the server had time to give them back; None when the server could
    not be probed."""
    try:
        return await asyncio.wait_for(_probe(server, host, port), 60 + GIVE_BACK_S)
    except (OSError, asyncio.TimeoutError):
        return None


async def _probe(server, host, port):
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
    return await settled_share(server.sample, before["rss_kib"])


async def settled_share(sample, before_kib, period=1.0, most=GIVE_BACK_S):
    """The share of the probe's bytes still resident once all but a tenth of
    them were given back, or after `most` seconds; None when the server could
    not be sampled."""
    share = None
    for _ in range(max(1, int(most / period))):
        await asyncio.sleep(period)
        now = sample()
        if now is None:
            return None
        share = (now["rss_kib"] - before_kib) * 1024 / (CONNECTIONS * PENDING_BYTES)
        if share <= GIVEN_BACK:
            break
    return share
