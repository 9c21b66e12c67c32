#!/usr/bin/env python3
"""One TCP stream of seeded pseudo-random bytes, checked byte for byte.

  tcp_stream_check.py serve ADDR PORT BYTES SEED   accept one connection, read and compare
  tcp_stream_check.py send  ADDR PORT BYTES SEED   connect and send
Exits 0 when the whole stream arrived intact; bounded by a 60 s limit."""
import random
import socket
import sys

BLOCK = 1 << 16


def stream(total, seed):
    rnd = random.Random(seed)
    left = total
    while left > 0:
        n = min(BLOCK, left)
        yield rnd.randbytes(n)
        left -= n


def main():
    mode, addr, port, total, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    if mode == "send":
        s = socket.create_connection((addr, port), timeout=60)
        for block in stream(total, seed):
            s.sendall(block)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the server closes once it has checked everything
        return 0
    srv = socket.socket(fam, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(1)
    srv.settimeout(60)
    print("listening", flush=True)
    c, _ = srv.accept()
    c.settimeout(60)
    got = 0
    pending = b""
    for block in stream(total, seed):
        while len(pending) < len(block):
            chunk = c.recv(1 << 20)
            if not chunk:
                print(f"stream ended after {got + len(pending)} of {total} bytes")
                return 1
            pending += chunk
        if pending[: len(block)] != block:
            i = next(k for k in range(len(block)) if pending[k] != block[k])
            print(f"mismatch at byte {got + i}")
            return 1
        pending = pending[len(block):]
        got += len(block)
    if pending or c.recv(1):
        print("bytes beyond the stream")
        return 1
    c.close()
    print(f"ok {got} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
