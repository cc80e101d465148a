"""A stand-in for the private browser service: accepts the host's WebSocket on 127.0.0.1, writes
every text frame it receives to RECORD (one per line), and sends back the "message" member of
any {"type": "relay"} frame as if a browser page had sent it.

usage: service_stub.py PORT_FILE RECORD
"""
import asyncio
import json
import os
import sys

import websockets

port_file, record = sys.argv[1], sys.argv[2]


async def handler(socket, *_):
    with open(record, "a", encoding="utf-8") as out:
        async for text in socket:
            out.write(text + "\n")
            out.flush()
            message = json.loads(text)
            if message.get("type") == "relay":
                await socket.send(json.dumps(message["message"]))


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=1 << 20) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w", encoding="utf-8") as out:
            out.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


asyncio.run(main())
