#!/usr/bin/python3
"""Opens N TCP sessions to an echo service and holds them open, idle.

usage: idle_sessions.py HOST PORT N
Each session sends one byte and waits for its echo, so every session is known to
reach the target end to end. Prints "ready N" (or "failed ...") and then holds the
sessions until standard input closes.
"""
import selectors
import socket
import sys
import time


def open_batch(host, port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=30)
        s.sendall(b"x")
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    waiting = len(socks)
    deadline = time.monotonic() + 60
    while waiting and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            if key.fileobj.recv(16):
                sel.unregister(key.fileobj)
                waiting -= 1
            else:
                raise RuntimeError("a session closed before its echo")
    sel.close()
    if waiting:
        raise RuntimeError(f"{waiting} sessions got no echo")
    return socks


def main():
    host, port, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    held = []
    try:
        while len(held) < total:
            held += open_batch(host, port, min(250, total - len(held)))
    except (OSError, RuntimeError) as e:
        print(f"failed after {len(held)} sessions: {e}", flush=True)
        sys.exit(1)
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
