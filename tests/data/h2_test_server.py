#!/usr/bin/python3
"""An HTTP/2 target built on python3-h2 (independent of nghttp2) that counts its
connections.

Usage: h2_test_server.py PORT [--tls CERT KEY] [--max-streams N] [--goaway-after N]
                          [--drop-first-after MS] [--settings-delay MS] [--refuse-first N]

Every request is answered with status 200 once its body is complete:
  x-request-content-length  the request's content-length ("-" when it had none)
  x-connection              the number of the connection it came on (from 1)
  body                      the request body
Query parameters: delay_ms=N waits before answering; early_head=1 sends the
response head before that wait; grpc=1 answers as a gRPC server does
(content-type application/grpc, trailer grpc-status 0); hold=1 never reads the
request body: its bytes are given back to the connection window but not to the
stream's, so the stream's window fills while the others flow, and it is never
answered.

GET /stats answers "connections=N max_streams=M": N connections carried a
request other than /stats, M is the most streams open at once on one of them.

--max-streams N    SETTINGS_MAX_CONCURRENT_STREAMS (streams beyond it are refused)
--goaway-after N   at the N-th request on a connection, GOAWAY with that
                   request as the last stream id: the streams up to it finish,
                   later ones are refused, then the connection closes
--drop-first-after MS
                   the first connection that carries a request closes (FIN, no
                   GOAWAY) MS milliseconds after that request, its streams unanswered
--settings-delay MS
                   every connection sends its SETTINGS only MS milliseconds after
                   it was accepted (a client that waits for them is still opening)
--refuse-first N   the first connection resets its first N requests with
                   REFUSED_STREAM (no GOAWAY) and serves the rest
A request body whose length differs from its content-length is a protocol error
(h2 checks it): the connection ends with GOAWAY PROTOCOL_ERROR.
"""
import argparse
import asyncio
import ssl
import struct
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

STATS = {"connections": 0, "max_streams": 0}


class Connection:
    def __init__(self, reader, writer, args):
        self.reader = reader
        self.writer = writer
        self.args = args
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.streams = {}  # id -> [headers, body bytearray]
        self.held = set()  # streams whose body is never read (hold=1)
        self.number = 0
        self.requests = 0
        self.refused = 0
        self.open = 0
        self.window = asyncio.Event()
        self.closed = False
        self.goaway_last = 0  # the last stream id of our GOAWAY, once sent
        self.draining = False  # after the GOAWAY's streams: sending is over, input is discarded

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            self.writer.write(data)

    async def run(self):
        if self.args.settings_delay:
            await asyncio.sleep(self.args.settings_delay / 1000)
        self.conn.initiate_connection()
        if self.args.max_streams:
            self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.args.max_streams})
        self.flush()
        try:
            while not self.closed:
                data = await self.reader.read(65536)
                if not data:
                    break
                if self.draining:
                    continue
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.conn.close_connection(error_code=h2.errors.ErrorCodes.PROTOCOL_ERROR)
                    self.flush()
                    break
                for event in events:
                    self.handle(event)
                self.flush()
        except (ConnectionError, OSError):
            pass
        self.closed = True
        self.window.set()
        self.writer.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            if self.goaway_last and event.stream_id > self.goaway_last:
                self.conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                return
            headers = {k.decode(): v.decode() for k, v in event.headers}
            self.streams[event.stream_id] = [headers, bytearray()]
            if not headers.get(":path", "").startswith("/stats"):
                if self.number == 0:
                    STATS["connections"] += 1
                    self.number = STATS["connections"]
                    if self.number == 1 and self.args.drop_first_after:
                        asyncio.get_running_loop().call_later(self.args.drop_first_after / 1000, self.drop)
                if self.number == 1 and self.refused < self.args.refuse_first:
                    self.refused += 1
                    del self.streams[event.stream_id]
                    self.conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    return
                if "hold=1" in headers.get(":path", ""):
                    self.held.add(event.stream_id)
                self.open += 1
                STATS["max_streams"] = max(STATS["max_streams"], self.open)
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in self.held:
                if event.flow_controlled_length:
                    self.conn.increment_flow_control_window(event.flow_controlled_length)
                return
            if event.stream_id in self.streams:
                self.streams[event.stream_id][1] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.streams:
                asyncio.ensure_future(self.answer(event.stream_id))
        elif isinstance(event, h2.events.StreamReset):
            self.forget(event.stream_id)
        elif isinstance(event, h2.events.WindowUpdated):
            self.window.set()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closed = True

    def drop(self):
        self.flush()
        self.closed = True
        self.window.set()
        self.writer.close()

    def forget(self, stream_id):
        self.held.discard(stream_id)
        entry = self.streams.pop(stream_id, None)
        if entry is not None and not entry[0].get(":path", "").startswith("/stats"):
            self.open -= 1

    async def answer(self, stream_id):
        headers, body = self.streams[stream_id]
        url = urllib.parse.urlsplit(headers.get(":path", "/"))
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/stats":
            body = ("connections=%d max_streams=%d" % (STATS["connections"], STATS["max_streams"])).encode()
        else:
            self.requests += 1
            if self.args.goaway_after and self.requests == self.args.goaway_after:
                # Written by hand: h2 would refuse to finish the streams below it.
                self.flush()
                self.goaway_last = max(sid for sid in self.streams)
                self.writer.write(struct.pack(">I", 8)[1:] + bytes([7, 0]) + struct.pack(">III", 0, self.goaway_last, 0))
        grpc = query.get("grpc") == "1"
        out = [(":status", "200"),
               ("content-type", "application/grpc" if grpc else "application/octet-stream"),
               ("x-request-content-length", headers.get("content-length", "-")),
               ("x-connection", str(self.number))]
        early = query.get("early_head") == "1" and not self.closed
        if early:
            try:
                self.conn.send_headers(stream_id, out)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                early = False
            self.flush()
        if "delay_ms" in query and url.path != "/stats":
            await asyncio.sleep(int(query["delay_ms"]) / 1000)
        if self.closed:
            return
        try:
            if not early:
                self.conn.send_headers(stream_id, out)
            await self.send_body(stream_id, bytes(body))
            if grpc:
                self.conn.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
            else:
                self.conn.end_stream(stream_id)
            self.flush()
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            pass
        self.forget(stream_id)
        if self.goaway_last and not self.draining and not any(sid <= self.goaway_last for sid in self.streams):
            # Half-close and read on: a reset would destroy the GOAWAY still unread at the client.
            self.flush()
            self.draining = True
            self.writer.write_eof()

    async def send_body(self, stream_id, body):
        while body:
            if self.closed:
                raise h2.exceptions.StreamClosedError(stream_id)
            room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if room <= 0:
                self.window.clear()
                await self.window.wait()
                continue
            self.conn.send_data(stream_id, body[:room])
            body = body[room:]
            self.flush()
            await self.writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--max-streams", type=int, default=0)
    parser.add_argument("--goaway-after", type=int, default=0)
    parser.add_argument("--drop-first-after", type=int, default=0)
    parser.add_argument("--settings-delay", type=int, default=0)
    parser.add_argument("--refuse-first", type=int, default=0)
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls[0], args.tls[1])
        context.set_alpn_protocols(["h2"])

    async def serve(reader, writer):
        await Connection(reader, writer, args).run()

    server = await asyncio.start_server(serve, "127.0.0.1", args.port, ssl=context)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
