#!/usr/bin/python3
"""Soak with fault injection: the built agent under a mixed load for a given time.

This program plays the gateway (a WebSocket server the agent dials) and every
target (HTTP/1.1, WebSocket, TCP and gRPC servers), all on 127.0.0.1. Through the
agent it runs HTTP requests and WebSocket, TCP and gRPC sessions without pause,
while it drops the control connection at random moments, lets targets reset or
stall their connections, and injects malformed messages: bad JSON, unknown types,
wrong field types, bad base64, unknown request ids and one oversize message.

It checks, and prints as a table at the end:
  - the agent never crashes;
  - its RSS and open descriptors do not grow once warm;
  - after every drop, every target connection and gRPC stream of the old control
    connection is closed (the session registries are empty) and the agent is back
    within its reconnect delay (2 s doubling to 30 s, never reset);
  - while a control connection stays up, every http_request gets exactly one
    answer and every byte of every TCP, WebSocket and gRPC session arrives intact
    and in order;
  - bad input produces its log line or error record and disturbs no other session.

With --keep-alive the agent runs with target_keep_alive: the HTTP/1.1 target keeps
its connections open (closing some on "Connection: close", some after a few
seconds idle, and dropping some mid-request), the gRPC streams share HTTP/2
connections, and the table also shows that target connections were reused and
that the idle ones close on the agent's timer after the final drain.

  tests/soak/soak.py --agent build/corvane --seconds 600 [--keep-alive]
"""

import argparse
import asyncio
import base64
import json
import os
import random
import re
import socket
import struct
import sys
import tempfile
import time

import grpc
import websockets

REQUEST_TIMEOUT = 10  # the agent's request_timeout_seconds; also bounds a whole gRPC stream
HEARTBEAT = 5
SETTLE = 3.0  # seconds the agent has to close the sessions of a dropped connection
KEEP_ALIVE = [False]  # --keep-alive: the agent reuses target connections
TARGET_IDLE = 5  # the keep-alive HTTP target closes a connection idle this long
AGENT_IDLE = 90  # the agent closes a kept connection idle this long
OVERSIZE = 134_217_728 + 1


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


class Results:
    """Counters and violations, grouped by the check they belong to."""

    def __init__(self):
        self.counts = {}
        self.violations = {}

    def count(self, key, n=1):
        self.counts[key] = self.counts.get(key, 0) + n

    def fail(self, check, detail):
        self.violations.setdefault(check, []).append(detail)


R = Results()


# ---------------------------------------------------------------- targets


class ConnTracker:
    """Target-side connections of one kind: which are open, and since when."""

    def __init__(self):
        self.next_id = 0
        self.open = {}

    def opened(self):
        self.next_id += 1
        self.open[self.next_id] = time.monotonic()
        return self.next_id

    def closed(self, cid):
        self.open.pop(cid, None)


TCP_CONNS = ConnTracker()
WS_CONNS = ConnTracker()
GRPC_ACTIVE = [0]
# Target-side counts: HTTP/1.1 connections and requests, and the client ports the
# gRPC streams came from (each HTTP/2 connection has its own; ports of closed
# connections are used again later, so over a long run this counts low).
HTTP_TARGET = {"connections": 0, "requests": 0}
GRPC_PEERS = set()


def rst_close(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def tcp_echo(reader, writer):
    cid = TCP_CONNS.opened()
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        TCP_CONNS.closed(cid)
        writer.close()


async def tcp_reset(reader, writer):
    try:
        await reader.read(1)
    except (ConnectionError, OSError):
        pass
    rst_close(writer)


STALLED = []


async def tcp_stall(reader, writer):
    STALLED.append(writer)  # never read: the agent's writes back up


async def http_target(reader, writer):
    """Echoes the body. Without --keep-alive one request per connection; with it the
    connection stays for more, except after a "Connection: close" answer (one in
    twenty) or TARGET_IDLE seconds without a request."""
    HTTP_TARGET["connections"] += 1
    try:
        for served in range(1 << 30):
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TARGET_IDLE if served else None)
            except asyncio.TimeoutError:
                break  # idle: closed without a word, as servers do
            HTTP_TARGET["requests"] += 1
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            body = await reader.readexactly(length) if length else b""
            if path.startswith("/reset"):
                rst_close(writer)
                return
            if path.startswith("/stall"):
                await reader.read()  # until the agent gives up
                writer.close()
                return
            close = not KEEP_ALIVE[0] or random.random() < 0.05
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n%s\r\n" % (len(body), b"Connection: close\r\n" if close else b"")
                         + body)
            await writer.drain()
            if close:
                break
    except (ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        pass
    writer.close()


async def ws_target(ws, path=None):
    cid = WS_CONNS.opened()
    try:
        async for message in ws:
            if ws.path.startswith("/reset"):
                ws.transport.abort()
                return
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        WS_CONNS.closed(cid)


async def grpc_echo(request_iterator, context):
    GRPC_ACTIVE[0] += 1
    GRPC_PEERS.add(context.peer())
    try:
        async for message in request_iterator:
            yield message
    finally:
        GRPC_ACTIVE[0] -= 1


async def start_targets():
    servers = {}
    for name, handler in (("tcp_echo", tcp_echo), ("tcp_reset", tcp_reset), ("tcp_stall", tcp_stall),
                          ("http", http_target)):
        server = await asyncio.start_server(handler, "127.0.0.1", 0)
        servers[name] = server.sockets[0].getsockname()[1]
    ws_server = await websockets.serve(ws_target, "127.0.0.1", 0, max_size=None)
    servers["ws"] = ws_server.sockets[0].getsockname()[1]
    grpc_server = grpc.aio.server()
    grpc_server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "soak.Echo", {"Stream": grpc.stream_stream_rpc_method_handler(grpc_echo)}),))
    servers["grpc"] = grpc_server.add_insecure_port("127.0.0.1:0")
    await grpc_server.start()
    return servers, grpc_server


# ---------------------------------------------------------------- gateway


class GenerationEnded(Exception):
    pass


class Gateway:
    """The agent's side of the control connection, one generation per connection."""

    def __init__(self):
        self.ws = None
        self.gen = 0
        self.gen_ended = {}  # generation -> asyncio.Event
        self.connected = asyncio.Event()
        self.queues = {}  # request id -> asyncio.Queue of messages
        self.finished = set()  # ids whose owner stopped listening: later messages are tolerated
        self.forbidden = set()  # ids that must never be answered
        self.connect_times = []
        self.end_times = []
        self.ids = 0

    def new_id(self, kind):
        self.ids += 1
        return f"{kind}-{self.ids}"

    async def handler(self, ws, path=None):
        if ws.request_headers.get("X-Tunnel-Token") != TOKEN:
            R.fail("control connection", "handshake without the tunnel token")
            return
        try:
            first = json.loads(await ws.recv())
        except (websockets.ConnectionClosed, ValueError):
            return
        if first.get("type") != "auth":
            R.fail("control connection", f"first message was {first.get('type')!r}, not auth")
        await ws.send(json.dumps({"type": "auth_ok"}))
        self.gen += 1
        gen = self.gen
        self.gen_ended[gen] = asyncio.Event()
        self.ws = ws
        self.connect_times.append(time.monotonic())
        self.connected.set()
        try:
            async for raw in ws:
                self.route(raw)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.ws is ws:
                self.ws = None
                self.connected.clear()
            self.end_times.append(time.monotonic())
            self.gen_ended[gen].set()

    def route(self, raw):
        if isinstance(raw, bytes):
            R.fail("control connection", "binary message from the agent")
            return
        if not raw.endswith("\n") or raw.count("\n") != 1:
            R.fail("control connection", "message not ending in exactly one line feed")
        m = json.loads(raw)
        rid = m.get("request_id", "")
        if not rid:
            return  # heartbeats
        if rid in self.forbidden:
            R.fail("bad input", f"answer for unknown or undecodable message {rid}: {m['type']}")
        elif rid in self.queues:
            self.queues[rid].put_nowait(m)
        elif rid not in self.finished:
            R.fail("control connection", f"message for an id never used: {rid}")

    def register(self, rid):
        self.queues[rid] = asyncio.Queue()
        return self.queues[rid]

    def release(self, rid):
        self.queues.pop(rid, None)
        self.finished.add(rid)

    async def send(self, message):
        ws = self.ws
        if ws is None:
            raise GenerationEnded()
        try:
            await ws.send(message if isinstance(message, str) else json.dumps(message))
        except websockets.ConnectionClosed:
            raise GenerationEnded()

    async def expect(self, queue, gen, timeout):
        """The next message of a session on generation gen."""
        get = asyncio.ensure_future(queue.get())
        ended = asyncio.ensure_future(self.gen_ended[gen].wait())
        done, _ = await asyncio.wait({get, ended}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        ended.cancel()
        if get in done:
            return get.result()
        get.cancel()
        if ended in done:
            raise GenerationEnded()
        raise TimeoutError()

    def drop(self):
        if self.ws is not None:
            self.ws.transport.abort()  # no close frame: the connection just breaks


GW = Gateway()
TOKEN = b64(os.urandom(18))


# ---------------------------------------------------------------- workloads


async def http_worker(stop, ports):
    while not stop.is_set():
        await GW.connected.wait()
        gen = GW.gen
        rid = GW.new_id("http")
        queue = GW.register(rid)
        roll = random.random()
        path = "/reset" if roll < 0.03 else "/stall" if roll < 0.05 else "/echo"
        body = os.urandom(random.choice((0, 10, 1000, 70_000)))
        method = random.choice(("POST", "PUT"))  # a lost PUT may be sent again, a POST not
        sent = time.monotonic()
        try:
            await GW.send({"type": "http_request", "request_id": rid, "method": method, "scheme": "https",
                           "host": "soak.example", "path": path, "headers": {"X-Soak": rid},
                           "body_base64": b64(body), "target_url": f"http://127.0.0.1:{ports['http']}"})
        except GenerationEnded:
            GW.release(rid)
            await GW.gen_ended[gen].wait()  # the reader may not have seen the end yet
            continue
        deadline = sent + REQUEST_TIMEOUT + 10
        answer = None
        while answer is None and time.monotonic() < deadline:
            try:
                answer = await asyncio.wait_for(queue.get(), 0.5)
            except asyncio.TimeoutError:
                pass
        # A second answer would show up in the queue a little later.
        await asyncio.sleep(0.05)
        extra = queue.qsize()
        GW.release(rid)
        if extra:
            R.fail("http exactly once", f"{rid}: {extra + 1} answers")
        if answer is None:
            ended = GW.gen_ended[gen].is_set()
            if ended:
                R.count("http lost with their connection")
            else:
                R.fail("http exactly once", f"{rid}: no answer while the connection stayed up")
            continue
        R.count("http answered")
        if path == "/echo":
            if answer["type"] != "http_response" or answer["status"] != 200 or unb64(answer["body_base64"]) != body:
                R.fail("http exactly once", f"{rid}: wrong answer {answer['type']} {answer.get('error_code', '')} "
                                            f"{answer.get('message', '')[:100]}")
        elif answer["type"] != "http_error" or answer["error_code"] not in ("TARGET_UNREACHABLE",
                                                                             "READ_RESPONSE_FAILED"):
            R.fail("http exactly once", f"{rid} {path}: answered {answer['type']} {answer.get('error_code', '')}")
        else:
            R.count("http target faults answered")


async def session_worker(stop, kind, ports):
    """Opens a session, streams random chunks through the echo target, checks them, closes."""
    while not stop.is_set():
        await GW.connected.wait()
        gen = GW.gen
        rid = GW.new_id(kind)
        queue = GW.register(rid)
        try:
            ok = await run_session(kind, rid, gen, queue, ports)
            R.count(f"{kind} sessions checked" if ok else f"{kind} sessions failed")
        except GenerationEnded:
            R.count(f"{kind} sessions cut by a drop")
            await GW.gen_ended[gen].wait()  # the reader may not have seen the end yet
        except TimeoutError:
            if GW.gen_ended[gen].is_set():
                R.count(f"{kind} sessions cut by a drop")
            else:
                R.fail(f"{kind} bytes intact", f"{rid}: no answer within the time")
        finally:
            GW.release(rid)


def grpc_frame(payload):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


async def run_session(kind, rid, gen, queue, ports):
    check = f"{kind} bytes intact"
    chunks = [os.urandom(random.choice((1, 100, 5000, 40_000))) for _ in range(random.randint(1, 20))]
    if kind == "tcp":
        await GW.send({"type": "tcp_open", "request_id": rid, "target_url": f"tcp://127.0.0.1:{ports['tcp_echo']}"})
        opened = await GW.expect(queue, gen, 10)
        if opened["type"] != "tcp_open_ok":
            R.fail(check, f"{rid}: {opened['type']} {opened.get('error_code', '')}")
            return False
        expected = b"".join(chunks)
        bad_sent = bad_seen = 0
        for i, c in enumerate(chunks):
            if i == 1 and random.random() < 0.3:
                # Bad base64 for an open session: its own error, and the session goes on.
                await GW.send({"type": "tcp_data", "request_id": rid, "data_base64": "not base64!"})
                bad_sent += 1
            await GW.send({"type": "tcp_data", "request_id": rid, "data_base64": b64(c)})
        got = b""
        while len(got) < len(expected):
            m = await GW.expect(queue, gen, 10)
            if m["type"] == "tcp_error" and m["error_code"] == "INVALID_TCP_DATA":
                bad_seen += 1
                continue
            if m["type"] != "tcp_data":
                R.fail(check, f"{rid}: {m['type']} {m.get('error_code', '')} after {len(got)} bytes")
                return False
            got += unb64(m["data_base64"])
        if got != expected:
            R.fail(check, f"{rid}: {len(got)} bytes differ from the {len(expected)} sent")
            return False
        # The error for the bad chunk goes out before the echo of any later chunk.
        R.count("bad tcp_data sent", bad_sent)
        R.count("bad tcp_data answered", bad_seen)
        if bad_seen != bad_sent:
            R.fail("bad input", f"{rid}: {bad_sent} bad tcp_data, {bad_seen} INVALID_TCP_DATA answers")
        await GW.send({"type": "tcp_close", "request_id": rid})
        R.count("tcp bytes", len(got))
        return True

    if kind == "ws":
        await GW.send({"type": "ws_open", "request_id": rid, "scheme": "https", "host": "soak.example",
                       "path": "/echo", "headers": {}, "target_url": f"http://127.0.0.1:{ports['ws']}"})
        opened = await GW.expect(queue, gen, 10)
        if opened["type"] != "ws_open_ok":
            R.fail(check, f"{rid}: {opened['type']} {opened.get('error_code', '')}")
            return False
        for c in chunks:
            await GW.send({"type": "ws_data", "request_id": rid, "opcode": "binary", "data_base64": b64(c)})
        for i, c in enumerate(chunks):
            m = await GW.expect(queue, gen, 10)
            if m["type"] != "ws_data" or m["opcode"] != "binary" or unb64(m["data_base64"]) != c:
                R.fail(check, f"{rid}: message {i}: {m['type']} {m.get('error_code', '')}")
                return False
        await GW.send({"type": "ws_close", "request_id": rid, "code": 1000, "message": "done"})
        R.count("ws bytes", sum(map(len, chunks)))
        return True

    # gRPC: a bidirectional echo stream with one gRPC message per chunk.
    await GW.send({"type": "grpc_stream_open", "request_id": rid, "method": "POST", "scheme": "http",
                   "host": "soak.example", "path": "/soak.Echo/Stream",
                   "headers": {"content-type": "application/grpc", "te": "trailers"},
                   "target_url": f"http://127.0.0.1:{ports['grpc']}", "upstream_h2c": True})
    for i, c in enumerate(chunks):
        await GW.send({"type": "grpc_stream_data", "request_id": rid, "data_base64": b64(grpc_frame(c)),
                       "end_stream": i == len(chunks) - 1})
    expected = b"".join(grpc_frame(c) for c in chunks)
    got = b""
    seen = []
    while True:
        m = await GW.expect(queue, gen, 20)
        seen.append(m["type"])
        if m["type"] == "grpc_stream_data":
            got += unb64(m["data_base64"])
        elif m["type"] == "grpc_stream_trailers":
            status = {k.lower(): v for k, v in m.get("trailers", {}).items()}.get("grpc-status")
            if status != ["0"]:
                R.fail(check, f"{rid}: grpc-status {status}")
                return False
        elif m["type"] == "grpc_stream_close":
            break
        elif m["type"] != "grpc_stream_open_ok":
            R.fail(check, f"{rid}: {m['type']} {m.get('error_code', '')} {m.get('message', '')[:80]}")
            return False
    if seen[0] != "grpc_stream_open_ok" or "grpc_stream_trailers" not in seen or got != expected:
        R.fail(check, f"{rid}: {len(got)} of {len(expected)} bytes, messages {seen[:3]}...")
        return False
    R.count("grpc bytes", len(got))
    return True


async def target_faults(stop, ports):
    """Targets that reset or stall: each ends or holds up only its own session."""
    while not stop.is_set():
        await asyncio.sleep(random.uniform(1, 3))
        await GW.connected.wait()
        gen = GW.gen
        kind = random.choice(("tcp_reset", "ws_reset", "tcp_stall"))
        rid = GW.new_id(kind)
        queue = GW.register(rid)
        try:
            if kind == "tcp_reset":
                await GW.send({"type": "tcp_open", "request_id": rid,
                               "target_url": f"tcp://127.0.0.1:{ports['tcp_reset']}"})
                if (await GW.expect(queue, gen, 10))["type"] != "tcp_open_ok":
                    raise RuntimeError("not opened")
                await GW.send({"type": "tcp_data", "request_id": rid, "data_base64": b64(b"x")})
                m = await GW.expect(queue, gen, 10)
                if (m["type"], m.get("error_code")) != ("tcp_error", "TARGET_TCP_READ_FAILED"):
                    R.fail("target faults", f"{rid}: reset answered {m['type']} {m.get('error_code')}")
            elif kind == "ws_reset":
                await GW.send({"type": "ws_open", "request_id": rid, "path": "/reset", "headers": {},
                               "target_url": f"http://127.0.0.1:{ports['ws']}"})
                if (await GW.expect(queue, gen, 10))["type"] != "ws_open_ok":
                    raise RuntimeError("not opened")
                await GW.send({"type": "ws_data", "request_id": rid, "opcode": "text", "data_base64": b64(b"x")})
                m = await GW.expect(queue, gen, 10)
                if (m["type"], m.get("error_code")) != ("ws_error", "TARGET_WS_READ_FAILED"):
                    R.fail("target faults", f"{rid}: reset answered {m['type']} {m.get('error_code')}")
            else:
                await GW.send({"type": "tcp_open", "request_id": rid,
                               "target_url": f"tcp://127.0.0.1:{ports['tcp_stall']}"})
                if (await GW.expect(queue, gen, 10))["type"] != "tcp_open_ok":
                    raise RuntimeError("not opened")
                # Megabytes the target never reads: the agent's writes for this session block.
                for _ in range(8):
                    await GW.send({"type": "tcp_data", "request_id": rid, "data_base64": b64(os.urandom(1 << 20))})
                await asyncio.sleep(2)
                # The close waits behind the blocked write of its own session; the
                # target giving up (a reset) frees both.
                await GW.send({"type": "tcp_close", "request_id": rid})
                if STALLED:
                    STALLED.pop().transport.abort()
            R.count("target faults handled")
        except (GenerationEnded, TimeoutError):
            pass
        except RuntimeError as e:
            R.fail("target faults", f"{rid}: {e}")
        finally:
            GW.release(rid)


BAD_INPUT = ("not json", "unknown type", "wrong field type", "type not a string", "unknown id")


async def bad_input(stop):
    """Malformed messages and messages for ids that are not open: no answer, a log line."""
    while not stop.is_set():
        await asyncio.sleep(random.uniform(0.5, 2))
        await GW.connected.wait()
        gen = GW.gen
        kind = random.choice(BAD_INPUT)
        rid = GW.new_id("bad")
        GW.forbidden.add(rid)
        message = {
            "not json": '{"type": "http_request", "request_id": ',
            "unknown type": json.dumps({"type": "soak_bogus", "request_id": rid}),
            "wrong field type": json.dumps({"type": "http_request", "request_id": rid, "headers": {"a": 1}}),
            "type not a string": json.dumps({"type": 7, "request_id": rid}),
            "unknown id": json.dumps(random.choice((
                {"type": "tcp_data", "request_id": rid, "data_base64": b64(b"nobody")},
                {"type": "ws_data", "request_id": rid, "opcode": "text", "data_base64": "%%%"},
                {"type": "tcp_close", "request_id": rid},
                {"type": "ws_close", "request_id": rid, "code": 1000}))),
        }[kind]
        try:
            await GW.send(message)
        except GenerationEnded:
            continue
        await asyncio.sleep(1)
        if not GW.gen_ended[gen].is_set():
            R.count("bad input sent")
            R.count(f"bad input: {kind}")


async def drops(stop, seconds_between):
    """Breaks the control connection now and then; checks the cleanup and the reconnect."""
    while True:
        try:
            await asyncio.wait_for(stop.wait(), random.uniform(*seconds_between))
            return
        except asyncio.TimeoutError:
            pass
        await GW.connected.wait()
        await drop_and_check("drop")


DELAYS = []  # reconnect delays the agent must wait, one per connection end


async def drop_and_check(why, action=None):
    gen = GW.gen
    tcp_before = set(TCP_CONNS.open)
    ws_before = set(WS_CONNS.open)
    if action is None:
        GW.drop()
    else:
        await action()
    await GW.gen_ended[gen].wait()
    dropped_at = time.monotonic()
    R.count("control connections dropped")
    DELAYS.append(min(2 * 2 ** (len(DELAYS)), 30))
    # When the agent ends the connection itself (the oversize message) this side may
    # see the end late, so the timing checks only apply to drops made here.
    timed = action is None
    # No stream can start before the agent is back (2 s at the earliest), so every
    # gRPC stream still running then belongs to the dropped connection.
    await asyncio.sleep(1.5)
    if timed and GRPC_ACTIVE[0]:
        R.fail("registries empty after a drop", f"{why}: {GRPC_ACTIVE[0]} gRPC streams still open after 1.5 s")
    await asyncio.sleep(SETTLE - 1.5)
    left = len(tcp_before & set(TCP_CONNS.open)) + len(ws_before & set(WS_CONNS.open))
    if left:
        R.fail("registries empty after a drop", f"{why}: {left} target connections still open after {SETTLE} s")
    await asyncio.wait_for(GW.connected.wait(), DELAYS[-1] + 60)
    back = GW.connect_times[-1] - dropped_at
    R.count("reconnects")
    R.count("reconnect gap seconds", back)
    # The delay is counted from the end of the connection; the dial itself is quick on loopback.
    if timed and not DELAYS[-1] - 0.5 <= back <= DELAYS[-1] + 3:
        R.fail("back within the reconnect delay", f"{why}: back after {back:.1f} s, delay {DELAYS[-1]} s")


async def oversize():
    """One message over 128 MiB: the agent refuses it and drops the connection (close 1009)."""

    async def send_it():
        try:
            await GW.send("x" * OVERSIZE)
        except GenerationEnded:
            pass

    await drop_and_check("oversize message", send_it)
    R.count("oversize messages")


# ---------------------------------------------------------------- the agent


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def c_get(key):
    return R.counts.get(key, 0)


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default="build/corvane")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--warmup", type=int, default=60)
    parser.add_argument("--drop-every", type=float, nargs=2, default=(25, 60), metavar=("MIN", "MAX"))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep-alive", action="store_true", help="run the agent with target_keep_alive")
    args = parser.parse_args()
    KEEP_ALIVE[0] = args.keep_alive
    args.agent = os.path.abspath(args.agent)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)

    ports, grpc_server = await start_targets()
    gateway = await websockets.serve(GW.handler, "127.0.0.1", 0, max_size=None, ping_interval=None)
    gw_port = gateway.sockets[0].getsockname()[1]

    work = tempfile.mkdtemp(prefix="corvane-soak-")
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"gateway_ws_url": f"ws://127.0.0.1:{gw_port}/", "tunnel_token": TOKEN,
                   "target_url": f"http://127.0.0.1:{ports['http']}", "heartbeat_seconds": HEARTBEAT,
                   "request_timeout_seconds": REQUEST_TIMEOUT, "target_keep_alive": args.keep_alive}, f)
    log_path = os.path.join(work, "agent.log")
    log = open(log_path, "wb")
    agent = await asyncio.create_subprocess_exec(args.agent, "run", "-config", config, stderr=log, cwd=work)
    AGENT.append(agent)
    await asyncio.wait_for(GW.connected.wait(), 15)
    await asyncio.sleep(0.5)
    idle_fds = proc_fds(agent.pid)

    stop = asyncio.Event()
    started = time.monotonic()
    samples = []  # (seconds since start, rss KiB, fds)

    async def sampler():
        while not stop.is_set():
            if agent.returncode is not None:
                return
            samples.append((time.monotonic() - started, proc_rss_kib(agent.pid), proc_fds(agent.pid)))
            try:
                await asyncio.wait_for(stop.wait(), 5)
            except asyncio.TimeoutError:
                pass

    tasks = [asyncio.ensure_future(t) for t in (
        [http_worker(stop, ports) for _ in range(3)] +
        [session_worker(stop, kind, ports) for kind in ("tcp", "tcp", "ws", "ws", "grpc", "grpc")] +
        [target_faults(stop, ports), bad_input(stop), sampler()])]
    # The oversize message goes early, before the memory baseline is taken.
    await asyncio.sleep(min(20, args.warmup / 3))
    await oversize()
    drop_task = asyncio.ensure_future(drops(stop, args.drop_every))

    while time.monotonic() - started < args.seconds and agent.returncode is None:
        await asyncio.sleep(1)
    stop.set()
    await drop_task
    await asyncio.gather(*tasks, return_exceptions=True)
    crashed = agent.returncode is not None

    # Final drain: drop once more; with no load every descriptor but the new control
    # connection's must be gone (kept target connections once their idle time is up).
    final_fds = None
    if not crashed:
        for w in STALLED:
            w.transport.abort()
        await drop_and_check("final drop")
        await asyncio.sleep(REQUEST_TIMEOUT + 1 + (AGENT_IDLE + 5 if args.keep_alive else 0))
        final_fds = proc_fds(agent.pid)
        agent.terminate()
    await agent.wait()
    log.close()
    with open(log_path, errors="replace") as f:
        agent_log = f.read()

    # ---- verdicts
    expected_lines = {
        "invalid message: ": c_get("bad input: not json") + c_get("bad input: type not a string"),
        "unknown message type: soak_bogus": c_get("bad input: unknown type"),
        "parse http_request failed: ": c_get("bad input: wrong field type"),
    }
    for text, sent in expected_lines.items():
        if agent_log.count(text) < sent:
            R.fail("bad input", f"{sent} sent, {agent_log.count(text)} log lines \"{text.strip()}\"")
    for line in agent_log.splitlines():
        if "handler failed" in line or "AddressSanitizer" in line or "runtime error" in line:
            R.fail("no crash", line)

    warm = [s for s in samples if args.warmup <= s[0] < args.warmup + 120]
    last = [s for s in samples if s[0] >= args.seconds - 120]
    rss_warm, rss_last = median([s[1] for s in warm]), median([s[1] for s in last])
    fds_warm, fds_last = median([s[2] for s in warm]), median([s[2] for s in last])
    if rss_last > rss_warm * 1.25 + 4096:
        R.fail("RSS does not grow", f"{rss_warm} KiB warm, {rss_last} KiB in the last two minutes")
    if fds_last > fds_warm + 8:
        R.fail("descriptors do not grow", f"{fds_warm} warm, {fds_last} in the last two minutes")
    if final_fds is not None and final_fds > idle_fds:
        R.fail("descriptors do not grow", f"{idle_fds} at start, {final_fds} after the final drain")
    if crashed:
        R.fail("no crash", f"agent exited with {agent.returncode}")

    c = R.counts
    gaps = c.get("reconnects", 0)
    grpc_streams = c.get("grpc sessions checked", 0) + c.get("grpc sessions failed", 0) + \
        c.get("grpc sessions cut by a drop", 0)
    if args.keep_alive and HTTP_TARGET["connections"] * 2 > HTTP_TARGET["requests"]:
        R.fail("target connections", "HTTP target connections were hardly reused")
    if args.keep_alive and len(GRPC_PEERS) * 2 > grpc_streams:
        R.fail("target connections", "gRPC streams hardly shared connections")
    rows = [
        ("no crash", f"agent ran {args.seconds} s, exit {agent.returncode} (terminated by the soak)"),
        ("RSS does not grow", f"{rss_warm / 1024:.1f} MiB warm -> {rss_last / 1024:.1f} MiB at the end "
                              f"(peak {max(s[1] for s in samples) / 1024:.1f} MiB)"),
        ("descriptors do not grow", f"{idle_fds} idle at start, {fds_warm} warm, {fds_last} at the end, "
                                    f"{final_fds} after the final drain"),
        ("registries empty after a drop", f"{c.get('control connections dropped', 0)} drops "
                                          f"(one by an oversize message), checked {SETTLE:.0f} s after each"),
        ("back within the reconnect delay", f"{gaps} reconnects, delays {DELAYS}"),
        ("http exactly once", f"{c.get('http answered', 0)} answered ({c.get('http target faults answered', 0)} "
                              f"target resets/stalls), {c.get('http lost with their connection', 0)} lost in drops"),
        ("tcp bytes intact", f"{c.get('tcp sessions checked', 0)} sessions, {c.get('tcp bytes', 0) / 1e6:.1f} MB, "
                             f"{c.get('tcp sessions cut by a drop', 0)} cut by drops"),
        ("ws bytes intact", f"{c.get('ws sessions checked', 0)} sessions, {c.get('ws bytes', 0) / 1e6:.1f} MB, "
                            f"{c.get('ws sessions cut by a drop', 0)} cut by drops"),
        ("grpc bytes intact", f"{c.get('grpc sessions checked', 0)} streams, {c.get('grpc bytes', 0) / 1e6:.1f} MB, "
                              f"{c.get('grpc sessions cut by a drop', 0)} cut by drops"),
        ("target faults", f"{c.get('target faults handled', 0)} resets and stalls, each its own error"),
        ("target connections", f"keep-alive {'on' if args.keep_alive else 'off'}: {HTTP_TARGET['requests']} HTTP "
                               f"requests over {HTTP_TARGET['connections']} connections, {grpc_streams} gRPC "
                               f"streams from {len(GRPC_PEERS)} client ports"),
        ("bad input", f"{c.get('bad input sent', 0)} malformed or unknown-id messages, each logged and unanswered; "
                      f"{c.get('bad tcp_data answered', 0)} of {c.get('bad tcp_data sent', 0)} bad tcp_data "
                      f"answered INVALID_TCP_DATA, their sessions went on"),
    ]
    print(f"soak: {args.seconds} s, seed {seed}, keep-alive {'on' if args.keep_alive else 'off'}, "
          f"agent log {log_path}")
    print(f"{'check':34} {'result':6} detail")
    failed = False
    for check, detail in rows:
        bad = R.violations.get(check, [])
        failed |= bool(bad)
        print(f"{check:34} {'FAIL' if bad else 'ok':6} {detail}")
        for v in bad[:5]:
            print(f"{'':41}! {v}")
        if len(bad) > 5:
            print(f"{'':41}! ... {len(bad) - 5} more")
    for check in sorted(set(R.violations) - {r[0] for r in rows}):
        failed = True
        print(f"{check:34} FAIL   " + "; ".join(R.violations[check][:5]))
    print("\nsamples (s, RSS MiB, fds): " + " ".join(
        f"{t:.0f}:{r / 1024:.1f}/{f}" for t, r, f in samples[::max(1, len(samples) // 20)]))
    gateway.close()
    await grpc_server.stop(0)
    return 1 if failed else 0


AGENT = []  # the child process, killed on every way out


async def run():
    try:
        return await main()
    finally:
        for agent in AGENT:
            if agent.returncode is None:
                agent.kill()


if __name__ == "__main__":
    sys.exit(asyncio.run(run()))
