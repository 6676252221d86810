#!/usr/bin/env python3
"""Holds many idle TLS connections to one server, for the memory figure of
run-load.sh.

  idle-tls-connections.py HOST PORT COUNT READY_FILE RELEASE_FILE BOUND_SECONDS

Completes COUNT handshakes (16 at a time), writes "held failed" to
READY_FILE, then sends nothing until RELEASE_FILE exists or BOUND_SECONDS
have passed since the start, and closes every connection.
"""
import concurrent.futures
import os
import socket
import ssl
import sys
import time

PARALLEL_HANDSHAKES = 16
CONNECT_TIMEOUT_SECONDS = 30


def connect(host, port, context):
    raw = socket.create_connection((host, port), timeout=CONNECT_TIMEOUT_SECONDS)
    try:
        return context.wrap_socket(raw)
    except Exception:
        raw.close()
        raise


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ready_file, release_file, bound = sys.argv[4], sys.argv[5], float(sys.argv[6])
    deadline = time.monotonic() + bound

    # Loopback benchmark against a self-signed certificate: nothing to verify.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    held, failed = [], 0
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_HANDSHAKES) as pool:
        for future in [pool.submit(connect, host, port, context) for _ in range(count)]:
            try:
                held.append(future.result())
            except (OSError, ssl.SSLError):
                failed += 1

    partial = ready_file + ".partial"
    with open(partial, "w") as out:
        out.write(f"{len(held)} {failed}\n")
    os.replace(partial, ready_file)

    while not os.path.exists(release_file) and time.monotonic() < deadline:
        time.sleep(0.1)
    for connection in held:
        connection.close()


if __name__ == "__main__":
    main()
