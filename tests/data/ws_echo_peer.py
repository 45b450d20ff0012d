"""An independent WebSocket peer for the relay tests (Debian's python3-websockets).

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output. Echoes every message with its type. A text message
"close <code> <reason>" makes it close with that code and reason, and
"handshake" makes it answer with the handshake it received as JSON.
It exits when its standard input closes.
"""
import asyncio
import json
import sys

import websockets


async def handle(ws, path):
    try:
        await relay(ws, path)
    except websockets.ConnectionClosed:
        pass  # the agent may drop the connection without a close frame


async def relay(ws, path):
    async for message in ws:
        if isinstance(message, str) and message.startswith("close "):
            _, code, *reason = message.split(" ", 2)
            await ws.close(int(code), reason[0] if reason else "")
            return
        if message == "handshake":
            await ws.send(json.dumps({
                "path": path,
                "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
                "subprotocol": ws.subprotocol,
            }))
            continue
        await ws.send(message)


async def main():
    server = await websockets.serve(handle, "127.0.0.1", 0, max_size=None,
                                    subprotocols=["chat", "superchat"])
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()
    await server.wait_closed()


asyncio.run(main())
