#!/usr/bin/python3
"""A gRPC server for the relay tests: raw-bytes handlers, no generated code.

Usage: grpc_test_server.py PORT [CERT KEY]   (TLS when a certificate is given)

/test.Echo/Unary   answers the request reversed, with trailing metadata
                   x-custom (two values)
/test.Echo/Bidi    echoes every message as it arrives
/test.Echo/Fail    fails at once with NOT_FOUND (a trailers-only answer)
/test.Echo/Slow    sends one message, then waits until the call is cancelled
"""
import sys
import threading
from concurrent import futures

import grpc


def unary(request, context):
    context.set_trailing_metadata((("x-custom", "one"), ("x-custom", "two")))
    return request[::-1]


def bidi(request_iterator, context):
    for message in request_iterator:
        yield message


def fail(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, "nope")


def slow(request, context):
    yield b"first"
    stopped = threading.Event()
    context.add_callback(stopped.set)
    stopped.wait(60)


def main():
    port = int(sys.argv[1])
    # grpc listens with SO_REUSEPORT by default: a second server on the same port
    # (another suite running beside this one) would silently share its calls.
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=(("grpc.so_reuseport", 0),))
    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi),
        "Fail": grpc.unary_unary_rpc_method_handler(fail),
        "Slow": grpc.unary_stream_rpc_method_handler(slow),
    }
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("test.Echo", handlers),))
    address = "127.0.0.1:%d" % port
    if len(sys.argv) > 3:
        with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
            creds = grpc.ssl_server_credentials(((k.read(), c.read()),))
        server.add_secure_port(address, creds)
    else:
        server.add_insecure_port(address)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
