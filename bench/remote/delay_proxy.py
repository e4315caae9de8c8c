#!/usr/bin/env python3
"""A TCP proxy that delays everything it forwards, FTP data connections included.

    delay_proxy.py [--ftp] LISTEN_PORT TARGET_PORT RTT_MS

Listens on 127.0.0.1:LISTEN_PORT and forwards each connection to 127.0.0.1:TARGET_PORT. Data
is held for RTT_MS/2 milliseconds in each direction, so a request and its answer take RTT_MS
longer; bandwidth is not limited, and the bytes pass unchanged. Prints "ready" once listening.

With --ftp the forwarded connections are FTP control connections: the server's passive-mode
replies ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" and "229 Entering Extended Passive Mode
(|||port|)") are rewritten to name a new port of the proxy, which takes the one data connection
the reply announces and forwards it, with the same delay, to the port the server named. Data
connections carry their bytes unchanged. For plain FTP only (no AUTH TLS, whose replies cannot
be read); in active mode (PORT, EPRT) the server's data connections bypass the proxy. As for
every forwarded connection, the connection set-up itself is not delayed.

SIGUSR1 cuts every connection under way (both ends see it close), as a dropped network does;
new connections are taken as before.
"""
import asyncio
import re
import signal
import sys
import time

# An unused passive port is given up after this long, as servers do with theirs.
DATA_ACCEPT_SECONDS = 60

PASV = re.compile(rb"^227([ -]).*?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")
EPSV = re.compile(rb"^(229[ -].*?\()([!-~])\2\2(\d+)\2\)")

# Tasks nobody awaits.
pending_tasks = set()

# The writers of every connection under way, both ends, for cutting them.
open_writers = set()


def cut_all():
    for writer in list(open_writers):
        transport = writer.transport
        if transport is not None:
            transport.abort()
    open_writers.clear()


async def pipe(reader, writer, delay, rewrite=None):
    """Forwards reader to writer, each chunk RTT/2 after it came. `rewrite`, when given, gets
    each whole line (with its end) and returns the bytes to send instead."""
    queue = asyncio.Queue()

    async def sender():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    task = asyncio.ensure_future(sender())
    pending = b""
    try:
        while True:
            data = await reader.read(1 << 18)
            if not data:
                break
            arrived = time.monotonic()
            if rewrite is not None:
                pending += data
                end = pending.rfind(b"\n") + 1
                if end == 0:
                    continue
                lines, pending = pending[:end], pending[end:]
                data = b"".join([await rewrite(line) for line in lines.splitlines(keepends=True)])
            queue.put_nowait((arrived + delay, data))
    except (ConnectionError, OSError):
        pass
    if pending:
        queue.put_nowait((time.monotonic() + delay, pending))
    queue.put_nowait((0, None))
    try:
        await task
    except (ConnectionError, OSError):
        pass


async def forward(client_reader, client_writer, target_port, delay, rewrite=None):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    open_writers.update((client_writer, server_writer))
    await asyncio.gather(pipe(client_reader, server_writer, delay),
                         pipe(server_reader, client_writer, delay, rewrite))
    open_writers.discard(client_writer)
    open_writers.discard(server_writer)
    client_writer.close()
    server_writer.close()


async def data_port(server_host, server_port, delay, listeners):
    """A listening port of the proxy for one data connection to server_host:server_port."""
    accepted = asyncio.Event()

    async def handle(reader, writer):
        if accepted.is_set():  # the reply announced one connection
            writer.close()
            return
        accepted.set()
        listener.close()
        try:
            server_reader, server_writer = await asyncio.open_connection(server_host, server_port)
        except OSError:
            writer.close()
            return
        open_writers.update((writer, server_writer))
        await asyncio.gather(pipe(reader, server_writer, delay),
                             pipe(server_reader, writer, delay))
        open_writers.discard(writer)
        open_writers.discard(server_writer)
        writer.close()
        server_writer.close()

    listener = await asyncio.start_server(handle, "127.0.0.1", 0)
    listeners.append(listener)

    async def expire():
        try:
            await asyncio.wait_for(accepted.wait(), DATA_ACCEPT_SECONDS)
        except asyncio.TimeoutError:
            listener.close()

    task = asyncio.ensure_future(expire())
    pending_tasks.add(task)  # the loop keeps only weak references to tasks
    task.add_done_callback(pending_tasks.discard)
    return listener.sockets[0].getsockname()[1]


async def handle_ftp(client_reader, client_writer, target_port, delay):
    listeners = []

    async def rewrite(line):
        m = PASV.match(line)
        if m:
            host = ".".join(str(int(n)) for n in m.group(2, 3, 4, 5))
            port = int(m.group(6)) * 256 + int(m.group(7))
            mine = await data_port(host, port, delay, listeners)
            return b"227%sEntering Passive Mode (127,0,0,1,%d,%d)\r\n" % (
                m.group(1), mine // 256, mine % 256)
        m = EPSV.match(line)
        if m:
            mine = await data_port("127.0.0.1", int(m.group(3)), delay, listeners)
            sep = m.group(2)
            return m.group(1) + sep * 3 + str(mine).encode() + sep + b")" + line[m.end():]
        return line

    try:
        await forward(client_reader, client_writer, target_port, delay, rewrite)
    finally:
        for listener in listeners:
            listener.close()


async def main(argv):
    ftp = "--ftp" in argv
    args = [a for a in argv if a != "--ftp"]
    if len(args) != 3:
        sys.exit("usage: delay_proxy.py [--ftp] LISTEN_PORT TARGET_PORT RTT_MS")
    try:
        listen_port, target_port, rtt_ms = int(args[0]), int(args[1]), float(args[2])
    except ValueError:
        sys.exit("usage: delay_proxy.py [--ftp] LISTEN_PORT TARGET_PORT RTT_MS")
    delay = rtt_ms / 2000.0
    if ftp:
        handler = lambda r, w: handle_ftp(r, w, target_port, delay)
    else:
        handler = lambda r, w: forward(r, w, target_port, delay)
    server = await asyncio.start_server(handler, "127.0.0.1", listen_port)
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, cut_all)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
