"""An impostor in the browser service's place: it listens on 127.0.0.1 before the host starts,
and once the file REPLAY exists sends the host every line of it (messages recorded from an
earlier, genuine exchange) as if a page had sent them. Prints "port N" once listening, then each
message from the host as one line.

usage: impostor.py REPLAY
"""
import asyncio
import os
import sys

import websockets

replay = sys.argv[1]


async def handler(socket, *_):
    async def listen():
        async for text in socket:
            print(text, flush=True)

    reader = asyncio.ensure_future(listen())
    while not os.path.exists(replay):
        await asyncio.sleep(0.05)
    with open(replay, encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                await socket.send(line.strip())
    await reader


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=1 << 20) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


asyncio.run(main())
