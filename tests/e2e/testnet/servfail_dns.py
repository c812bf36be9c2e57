#!/usr/bin/env python3
"""A name server that answers every query with SERVFAIL, over UDP and TCP.

    servfail_dns.py LISTEN-ADDRESS

Stands in for a router whose forwarder fails (the test network's dns-servfail switch).
Standard library only; runs until it is terminated.
"""
import socket
import sys
import threading


def servfail(query: bytes) -> bytes:
    """The reply to `query`: its id, question and RD bit, with QR, RA and rcode 2."""
    if len(query) < 12:
        return b""
    flags = bytes([0x80 | (query[2] & 0x79), 0x80 | 2])
    counts = query[4:6] + b"\0\0\0\0\0\0"
    return query[:2] + flags + counts + query[12:]


def serve_udp(addr: str) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        query, peer = s.recvfrom(4096)
        reply = servfail(query)
        if reply:
            s.sendto(reply, peer)


def serve_tcp_conn(conn: socket.socket) -> None:
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            size = int.from_bytes(head, "big")
            query = b""
            while len(query) < size:
                chunk = conn.recv(size - len(query))
                if not chunk:
                    return
                query += chunk
            reply = servfail(query)
            if not reply:
                return
            conn.sendall(len(reply).to_bytes(2, "big") + reply)


def serve_tcp(addr: str) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    s.listen()
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_tcp_conn, args=(conn,), daemon=True).start()


def main() -> None:
    addr = sys.argv[1]
    threading.Thread(target=serve_tcp, args=(addr,), daemon=True).start()
    serve_udp(addr)


if __name__ == "__main__":
    main()
