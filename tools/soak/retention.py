"""The retention probe: how much memory the server keeps for connections reset with a line unfinished."""

import asyncio

import lines
from ledger import HELLO_ID
from link import reset_stream

CONNECTIONS = 40
PENDING_BYTES = 900 * 1024


async def retention_probe(server, host, port):
    """The share of the pending bytes of reset connections still resident a
    few seconds later; None when the server could not be probed."""
    try:
        return await asyncio.wait_for(_probe(server, host, port), 60)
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
    await asyncio.sleep(2)
    after = server.sample()
    if not before or not after:
        return None
    return (after["rss_kib"] - before["rss_kib"]) * 1024 / (CONNECTIONS * PENDING_BYTES)
