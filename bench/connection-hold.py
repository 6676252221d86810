#!/usr/bin/env python3
"""One address holding as many TLS connections as it can, for
connection-hold.sh.

  connection-hold.py MODE HOST PORT SOURCE SECONDS PARALLEL

For SECONDS seconds, opens TLS connections from the address SOURCE, PARALLEL
of them in their connect and handshake at a time, and keeps every one it
gets, reopening each one the server ends. In the mode keep-alive it asks
GET /status on each connection at once and again every 50 s, inside the
service's wait of 75 s for the next request; in the mode trickle it sends a
request header one byte every 10 s. It prints the connections it opened,
those whose handshake succeeded, those the server ended before or after
that, and the most it held at once.
"""
import heapq
import importlib
import selectors
import socket
import ssl
import sys
import time

flood = importlib.import_module("handshake-flood")

REQUEST = b"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"
HEADER = b"GET /status HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 1000
INTERVALS = {"keep-alive": 50.0, "trickle": 10.0}


class Holder:
    def __init__(self, mode, address, source, parallel):
        self.mode = mode
        self.address = address
        self.source = source
        self.parallel = parallel
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE  # the service's own certificate
        self.selector = selectors.DefaultSelector()
        self.pending = 0  # in their connect or handshake
        self.held = {}  # established socket -> bytes of HEADER sent
        self.due = []  # (time, serial, socket) of the next send
        self.serial = 0
        self.opened = self.established = self.ended_early = self.ended_later = self.most_held = 0

    def open_one(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setblocking(False)
        flood.bind_source(raw, self.source)
        sock = self.context.wrap_socket(raw, do_handshake_on_connect=False)
        self.opened += 1
        self.pending += 1
        sock.connect_ex(self.address)
        self.selector.register(sock, selectors.EVENT_WRITE, self.on_handshake)

    def drop(self, sock):
        self.selector.unregister(sock)
        sock.close()

    def on_handshake(self, sock):
        try:
            sock.do_handshake()
        except ssl.SSLWantReadError:
            self.selector.modify(sock, selectors.EVENT_READ, self.on_handshake)
            return
        except ssl.SSLWantWriteError:
            self.selector.modify(sock, selectors.EVENT_WRITE, self.on_handshake)
            return
        except (OSError, ValueError):
            self.pending -= 1
            self.ended_early += 1
            self.drop(sock)
            return
        self.pending -= 1
        self.established += 1
        self.held[sock] = 0
        self.most_held = max(self.most_held, len(self.held))
        self.selector.modify(sock, selectors.EVENT_READ, self.on_readable)
        self.send(sock)

    def send(self, sock):
        try:
            if self.mode == "keep-alive":
                sock.send(REQUEST)
            else:
                sent = self.held[sock]
                sock.send(HEADER[sent:sent + 1])
                self.held[sock] = sent + 1
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass  # tried again when next due
        except OSError:
            self.end(sock)
            return
        self.serial += 1
        heapq.heappush(self.due, (time.monotonic() + INTERVALS[self.mode], self.serial, sock))

    def on_readable(self, sock):
        try:
            if sock.recv(65536):
                return  # a response, or more of one
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return
        except OSError:
            pass
        self.end(sock)

    def end(self, sock):
        if sock in self.held:
            del self.held[sock]
            self.ended_later += 1
            self.drop(sock)

    def run(self, seconds):
        end = time.monotonic() + seconds
        while (now := time.monotonic()) < end:
            while self.pending < self.parallel:
                self.open_one()
            while self.due and self.due[0][0] <= now:
                _, _, sock = heapq.heappop(self.due)
                if sock in self.held:
                    self.send(sock)
            wait = min(end - now, 0.5, max(0.0, self.due[0][0] - now) if self.due else 0.5)
            for key, _ in self.selector.select(wait):
                key.data(key.fileobj)
        for key in list(self.selector.get_map().values()):
            self.drop(key.fileobj)


def main():
    mode, host, port, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    seconds, parallel = float(sys.argv[5]), int(sys.argv[6])
    if mode not in INTERVALS:
        sys.exit(f"unknown mode {mode}")
    holder = Holder(mode, (host, port), source, parallel)
    holder.run(seconds)
    print(f"opened {holder.opened} established {holder.established} ended_in_handshake {holder.ended_early}"
          f" ended_after {holder.ended_later} most_held {holder.most_held}")


if __name__ == "__main__":
    main()
