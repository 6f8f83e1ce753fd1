"""One TCP connection of a soak client: a reader that feeds the ledger, writes, a graceful close and a reset."""

import asyncio
import socket
import struct

MAX_LINE = 1 << 20


def reset_stream(writer):
    """Closes at once with SO_LINGER 0: the peer gets a reset, not an end of stream."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass  # the server closed it already: there is nothing left to reset
    writer.transport.abort()


class Link:
    def __init__(self, run, conn, reader, writer):
        self.run = run
        self.conn = conn
        self.reader = reader
        self.writer = writer
        self.ours = False           # we close it: its end is no finding
        self.unread = False         # we stopped reading: the server is to close it
        self.dead = asyncio.Event()  # the server ended it
        self.task = asyncio.create_task(self._read())

    @classmethod
    async def open(cls, run, conn):
        reader, writer = await asyncio.open_connection(run.host, run.port, limit=MAX_LINE)
        return cls(run, conn, reader, writer)

    async def _read(self):
        why = "end of stream"
        try:
            while True:
                line = await self.reader.readline()
                if not line.endswith(b"\n"):
                    break
                self.run.ledger.receive(self.conn, line)
        except (ConnectionError, OSError, ValueError) as e:
            why = type(e).__name__
        if not self.ours:
            if not self.unread:
                self.run.server_closed.append({"client": self.conn.client, "conn": self.conn.serial, "why": why})
            self.dead.set()

    def send(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)

    def stop_reading(self):
        """Reads nothing more until resume_reading: the replies pile up in the server."""
        self.unread = True
        self.writer.transport.pause_reading()

    def resume_reading(self):
        self.writer.transport.resume_reading()

    def refused(self):
        """Whether a write failed, as it does once the server has closed its end."""
        return self.writer.is_closing()

    async def settle(self):
        """Lets the reader take in what the server already wrote to this socket."""
        for _ in range(3):
            await asyncio.sleep(0.005)

    async def close(self):
        self.ours = True
        self.writer.close()
        try:
            await asyncio.wait_for(self.task, 10)
        except (asyncio.TimeoutError, ConnectionError, OSError):
            self.task.cancel()

    async def reset(self):
        """Ends the connection with a TCP reset, as a crashed client would."""
        self.ours = True
        await self.settle()
        reset_stream(self.writer)
        try:
            await asyncio.wait_for(self.task, 10)
        except (asyncio.TimeoutError, ConnectionError, OSError):
            self.task.cancel()
