#!/usr/bin/env python3
"""The clients of connection-burst.sh: one address opening many TLS
connections at once, and one holding idle TCP connections.

  connection-burst.py burst HOST PORT SOURCE COUNT BOUND_SECONDS
  connection-burst.py idle HOST PORT SOURCE COUNT BOUND_SECONDS

burst opens COUNT TLS connections from the address SOURCE at once and asks
GET /status on each, all within BOUND_SECONDS. It prints how many got 200
and how every other one ended.

idle opens COUNT TCP connections from SOURCE that never send a byte, then
asks GET /status from SOURCE over a new TLS connection while they are held,
and prints how that ended.
"""
import asyncio
import collections
import importlib
import socket
import ssl
import sys

flood = importlib.import_module("handshake-flood")

REQUEST = b"GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the service's own certificate
    return context


async def status(host, port, source, context, bound):
    """The status of one GET /status on a new TLS connection, or why there was none."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, ssl=context, local_addr=(source, 0)), bound)
    except (OSError, asyncio.TimeoutError) as error:
        return type(error).__name__
    try:
        writer.write(REQUEST)
        reply = await asyncio.wait_for(reader.read(), bound)
        return reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "no reply"
    except (OSError, asyncio.TimeoutError) as error:
        return type(error).__name__
    finally:
        writer.close()


async def burst(host, port, source, count, bound):
    context = client_context()
    outcomes = await asyncio.gather(*(status(host, port, source, context, bound) for _ in range(count)))
    others = collections.Counter(outcome for outcome in outcomes if outcome != "200")
    print(f"answered {outcomes.count('200')} of {count} others {dict(others) or 'none'}")


async def idle(host, port, source, count, bound):
    held = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        flood.bind_source(sock, source)
        sock.settimeout(bound)
        sock.connect((host, port))
        held.append(sock)
    try:
        outcome = await status(host, port, source, client_context(), bound)
    finally:
        for sock in held:
            sock.close()
    print(f"with {count} idle connections held: {outcome}")


def main():
    mode, host, port, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    count, bound = int(sys.argv[5]), float(sys.argv[6])
    if mode == "burst":
        asyncio.run(burst(host, port, source, count, bound))
    elif mode == "idle":
        asyncio.run(idle(host, port, source, count, bound))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
