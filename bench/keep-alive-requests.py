#!/usr/bin/env python3
"""Sends COUNT keep-alive "GET /status" requests, one at a time, over one TLS
connection, reading each response whole, for count-instructions.sh.

  keep-alive-requests.py HOST PORT COUNT
"""
import socket
import ssl
import sys

TIMEOUT_SECONDS = 120


def read_response(connection, pending):
    """Returns what follows the next whole response in pending plus what arrives."""
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in pending[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(pending) >= end + 4 + length:
                return pending[end + 4 + length:]
        data = connection.recv(65536)
        if not data:
            raise SystemExit("the server closed the connection")
        pending += data


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # Loopback benchmark against a self-signed certificate: nothing to verify.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = f"GET /status HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    with context.wrap_socket(socket.create_connection((host, port), timeout=TIMEOUT_SECONDS)) as connection:
        pending = b""
        for _ in range(count):
            connection.sendall(request)
            pending = read_response(connection, pending)


if __name__ == "__main__":
    main()
