#!/usr/bin/env python3
"""Floods one server with TLS handshakes that never finish, for
handshake-flood.sh.

  handshake-flood.py HOST PORT RATE SECONDS BOUND_SECONDS [SOURCE [SOURCES]]

Opens RATE connections per second for SECONDS seconds and sends one fresh
ClientHello on each, then nothing more. With SOURCE, the connections come in
turn from SOURCES (default 1) IPv4 addresses, SOURCE and those after it (on
loopback, any address of 127.0.0.0/8), so that the server sees that many
clients. Watches every connection until the server ends it or BOUND_SECONDS
have passed since the start, and prints one line of figures: connections
opened, those that could not connect, those the server answered (it did
handshake work for them), those it ended, those still open at the bound, and
the time from the connect to the server's end (median, 99th percentile,
largest, and how many took longer than 25 s).
"""
import errno
import ipaddress
import itertools
import selectors
import socket
import ssl
import sys
import time

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)  # Linux
LATE_SECONDS = 25.0
RECEIVE_BYTES = 65536


def client_hello(context):
    """A fresh ClientHello, as a client's first flight."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def bind_source(sock, address):
    """Binds sock to address, leaving the port to the connect, so that each
    source has the whole port range for every server."""
    sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    sock.bind((address, 0))


class Flood:
    def __init__(self, host, port, context, sources):
        self.address = (host, port)
        self.context = context
        self.sources = itertools.cycle(sources) if sources else None
        self.selector = selectors.DefaultSelector()
        self.started = {}  # socket -> time of its connect
        self.answered = set()
        self.opened = self.unconnected = self.replied = 0
        self.durations = []

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if self.sources:
            bind_source(sock, next(self.sources))
        self.opened += 1
        self.started[sock] = time.monotonic()
        code = sock.connect_ex(self.address)
        if code not in (0, errno.EINPROGRESS):
            self.forget(sock, connected=False)
            return
        self.selector.register(sock, selectors.EVENT_WRITE)

    def forget(self, sock, connected):
        started = self.started.pop(sock)
        if connected:
            self.durations.append(time.monotonic() - started)
        else:
            self.unconnected += 1
        try:
            self.selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    def on_writable(self, sock):
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.forget(sock, connected=False)
            return
        try:
            sock.send(client_hello(self.context))
        except OSError:
            self.forget(sock, connected=True)
            return
        self.selector.modify(sock, selectors.EVENT_READ)

    def on_readable(self, sock):
        try:
            data = sock.recv(RECEIVE_BYTES)
        except BlockingIOError:
            return
        except OSError:
            data = b""  # a reset ends it as well
        if data:
            if sock not in self.answered:
                self.answered.add(sock)
                self.replied += 1
            return
        self.answered.discard(sock)
        self.forget(sock, connected=True)

    def poll(self, timeout):
        for key, events in self.selector.select(max(timeout, 0)):
            if events & selectors.EVENT_WRITE:
                self.on_writable(key.fileobj)
            elif events & selectors.EVENT_READ:
                self.on_readable(key.fileobj)


def percentile(values, share):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    rate, seconds, bound = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    sources = []
    if len(sys.argv) > 6:
        first = ipaddress.IPv4Address(sys.argv[6])
        sources = [str(first + i) for i in range(int(sys.argv[7]) if len(sys.argv) > 7 else 1)]

    # Only a ClientHello is ever sent: nothing to verify.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    flood = Flood(host, port, context, sources)
    start = time.monotonic()
    total = int(rate * seconds)
    while flood.opened < total:
        due = start + flood.opened / rate
        now = time.monotonic()
        if now >= due:
            flood.open_one()
        else:
            flood.poll(due - now)
    while flood.started and time.monotonic() < start + bound:
        flood.poll(0.1)

    still_open = len(flood.started)
    for sock in list(flood.started):
        sock.close()
    durations = flood.durations
    print(f"opened {flood.opened} unconnected {flood.unconnected} replied {flood.replied}"
          f" closed {len(durations)} open_at_bound {still_open}"
          f" median_s {percentile(durations, 0.5):.1f} p99_s {percentile(durations, 0.99):.1f}"
          f" max_s {max(durations, default=0.0):.1f}"
          f" over_{LATE_SECONDS:.0f}s {sum(1 for d in durations if d > LATE_SECONDS)}")


if __name__ == "__main__":
    main()
