#!/usr/bin/python3
"""A gRPC client for the gateway tests: calls test.Echo (grpc_test_server.py)
through the gateway's h2c door and checks every answer. Prints what differs and
exits 1 on the first difference; exits 0 when all calls behaved.

Usage: grpc_door_client.py PORT
"""
import sys

import grpc


def check(what, got, want):
    if got != want:
        print(f"{what}: got {got!r}, want {want!r}", flush=True)
        sys.exit(1)


def main():
    channel = grpc.insecure_channel("127.0.0.1:%s" % sys.argv[1])
    grpc.channel_ready_future(channel).result(timeout=10)

    unary = channel.unary_unary("/test.Echo/Unary")
    reply, call = unary.with_call(b"hello", timeout=10)
    check("unary reply", reply, b"olleh")
    check("unary trailers", [v for k, v in call.trailing_metadata() if k == "x-custom"], ["one", "two"])

    big = bytes(range(256)) * 4096  # 1 MiB: several frames and windows each way
    check("unary 1 MiB", unary(big, timeout=20), big[::-1])

    bidi = channel.stream_stream("/test.Echo/Bidi")
    messages = [b"first", b"second", b"x" * 100000, b"last"]
    check("bidi echoes", list(bidi(iter(messages), timeout=10)), messages)

    fail = channel.unary_unary("/test.Echo/Fail")
    try:
        fail(b"", timeout=10)
        print("fail: the call succeeded", flush=True)
        sys.exit(1)
    except grpc.RpcError as e:
        check("fail code", e.code(), grpc.StatusCode.NOT_FOUND)
        check("fail details", e.details(), "nope")


if __name__ == "__main__":
    main()
