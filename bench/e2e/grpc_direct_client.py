#!/usr/bin/python3
"""Unary calls straight to the gRPC test server, for the side-by-side figure.

Usage: grpc_direct_client.py PORT CALLS IN_FLIGHT  -> prints "calls_per_second p50_ms p99_ms"
"""
import sys
import threading
import time

import grpc


def main():
    port, calls, in_flight = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    unary = channel.unary_unary("/test.Echo/Unary")
    unary(b"warm-up")
    latencies = []
    lock = threading.Lock()
    remaining = [calls]

    def worker():
        while True:
            with lock:
                if remaining[0] == 0:
                    return
                remaining[0] -= 1
            start = time.perf_counter()
            unary(b"hello from the bench")
            took = (time.perf_counter() - start) * 1000
            with lock:
                latencies.append(took)

    threads = [threading.Thread(target=worker) for _ in range(in_flight)]
    begin = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - begin
    latencies.sort()
    print("%.1f %.3f %.3f" % (calls / elapsed, latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]))


if __name__ == "__main__":
    main()
