#!/usr/bin/env python3
"""The silent client and the normal client of handshake-share.sh.

  handshake-share.py hold HOST PORT SOURCE COUNT SECONDS
  handshake-share.py visit HOST PORT SOURCE COUNT DELAY_SECONDS

hold keeps COUNT connections from the address SOURCE open for SECONDS
seconds, never sending a byte, and reopens each one the server ends. It
prints the connections it opened, those the server ended, those that could
not connect and the most that were connected at once.

visit waits DELAY_SECONDS, then once a second, COUNT times, opens a new TLS
connection from SOURCE and asks GET /status, each visit on a thread of its
own and bounded by VISIT_SECONDS. It prints how many got 200, the slowest of
those, and how every other visit ended.
"""
import collections
import http.client
import importlib
import selectors
import socket
import ssl
import sys
import threading
import time

flood = importlib.import_module("handshake-flood")

VISIT_SECONDS = 20.0


class Holder:
    def __init__(self, address, source):
        self.address = address
        self.source = source
        self.selector = selectors.DefaultSelector()
        self.connected = 0
        self.most_connected = 0
        self.opened = self.ended = self.unconnected = 0

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        flood.bind_source(sock, self.source)
        self.opened += 1
        sock.connect_ex(self.address)
        self.selector.register(sock, selectors.EVENT_WRITE)

    def drop(self, sock):
        self.selector.unregister(sock)
        sock.close()

    def on_writable(self, sock):
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.unconnected += 1
            self.drop(sock)
            self.open_one()
            return
        self.connected += 1
        self.most_connected = max(self.most_connected, self.connected)
        self.selector.modify(sock, selectors.EVENT_READ)

    def on_readable(self, sock):
        try:
            if sock.recv(4096):
                return  # the server never sends first; should it, the connection stays
        except BlockingIOError:
            return
        except OSError:
            pass  # a reset ends it as well
        self.connected -= 1
        self.ended += 1
        self.drop(sock)
        self.open_one()

    def run(self, count, seconds):
        end = time.monotonic() + seconds
        for _ in range(count):
            self.open_one()
        while (now := time.monotonic()) < end:
            for key, events in self.selector.select(min(end - now, 0.5)):
                if events & selectors.EVENT_WRITE:
                    self.on_writable(key.fileobj)
                else:
                    self.on_readable(key.fileobj)
        for key in list(self.selector.get_map().values()):
            self.drop(key.fileobj)


def hold(host, port, source, count, seconds):
    holder = Holder((host, port), source)
    holder.run(count, seconds)
    print(f"opened {holder.opened} ended_by_server {holder.ended} unconnected {holder.unconnected}"
          f" most_connected {holder.most_connected}")


def visit_once(host, port, source, context):
    """The status of one visit, or why it failed, and its seconds."""
    start = time.monotonic()
    connection = http.client.HTTPSConnection(host, port, timeout=VISIT_SECONDS, source_address=(source, 0),
                                             context=context)
    try:
        connection.request("GET", "/status")
        response = connection.getresponse()
        response.read()
        outcome = str(response.status)
    except (OSError, http.client.HTTPException) as error:
        outcome = type(error).__name__
    finally:
        connection.close()
    return outcome, time.monotonic() - start


def visit(host, port, source, count, delay):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the service's own certificate
    results = [None] * count

    def one(index):
        results[index] = visit_once(host, port, source, context)

    start = time.monotonic() + delay
    threads = []
    for index in range(count):
        time.sleep(max(0.0, start + index - time.monotonic()))
        thread = threading.Thread(target=one, args=(index,))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    served = [seconds for outcome, seconds in results if outcome == "200"]
    others = collections.Counter(outcome for outcome, _ in results if outcome != "200")
    print(f"served {len(served)} of {count} slowest_s {max(served, default=0.0):.2f}"
          f" others {dict(others) or 'none'}")


def main():
    mode, host, port, source, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    if mode == "hold":
        hold(host, port, source, count, float(sys.argv[6]))
    elif mode == "visit":
        visit(host, port, source, count, float(sys.argv[6]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
