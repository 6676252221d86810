#!/usr/bin/env python3
"""Sends "POST /status" with a body over the service's limit, as Python's
http.client does: the whole body first, then the response is read. For
refused-bodies.sh.

  whole-body-first.py HOST PORT BODY_BYTES CLIENTS ROUNDS

Runs CLIENTS connections at once, ROUNDS times, and prints one line per
outcome: the count, then the status or the name of the exception instead of
a response.
"""
import collections
import concurrent.futures
import http.client
import ssl
import sys

TIMEOUT_SECONDS = 120


def post(host, port, body):
    # Loopback benchmark against a self-signed certificate: nothing to verify.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection(host, port, context=context, timeout=TIMEOUT_SECONDS)
    try:
        connection.request("POST", "/status", body=body)
        response = connection.getresponse()
        response.read()
        return str(response.status)
    except Exception as error:  # the outcome to count, whatever it is
        return type(error).__name__
    finally:
        connection.close()


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    size, clients, rounds = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    body = b"x" * size
    outcomes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        for _ in range(rounds):
            for outcome in pool.map(lambda _: post(host, port, body), range(clients)):
                outcomes[outcome] += 1
    for outcome, count in sorted(outcomes.items()):
        print(f"{count} {outcome}")


if __name__ == "__main__":
    main()
