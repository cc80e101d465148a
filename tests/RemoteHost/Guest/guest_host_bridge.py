#!/usr/bin/python3
"""The host's relay connection for a guest controller run by `morlane-devtool guest panel`.

    guest_host_bridge.py --relay ws://ADDRESS:PORT/signal --devtool PATH --origin ORIGIN

Registers as the host of a fresh room offering guest viewing, starts the devtool's guest panel on
that room, and carries guest frames between the two: the relay's to the panel's standard input,
the panel's {"send": FRAME} lines to the relay. Lines on this script's standard input go to the
panel as they are (its button presses), except {"tamper": FIELD}: from then on the grant of every
"approve" reaches the relay with that field altered (or, for "signature", the signature), as a
relay that forges grants would pass it on. Printed, one JSON line each:
  {"registered": ROOM}                       once the relay admitted the host;
  {"rows": [...], "message": ...}            the panel's rows after every change;
  {"frame": OPERATION, "from": "host"|"relay", "clearSdp": BOOL}
                                             for every guest frame that passed, and whether its
                                             text showed a session description in clear.
"""
import argparse
import asyncio
import hashlib
import json
import os
import secrets
import sys

import websockets


def say(record):
    print(json.dumps(record), flush=True)


def note(frame_text, operation, source):
    say({"frame": operation, "from": source, "clearSdp": "a=fingerprint" in frame_text})


def altered(text):
    """The same text with its first character changed; still hex or base64 of the same length."""
    return ("1" if text[0] != "1" else "2") + text[1:]


async def run(arguments):
    tamper = {"field": None}
    token = secrets.token_hex(32)
    room = hashlib.sha256(token.encode()).hexdigest()
    async with websockets.connect(arguments.relay, max_size=1024 * 1024) as relay:
        await relay.send(json.dumps({
            "type": "register", "version": 1, "role": "host", "room": room, "token": token,
            "clientTokenHash": hashlib.sha256(secrets.token_hex(32).encode()).hexdigest(), "features": ["guest-v1"],
        }))
        while True:
            reply = json.loads(await relay.recv())
            if reply.get("type") == "registered":
                break
            if reply.get("type") == "error":
                say({"error": reply.get("code")})
                return
        say({"registered": room})
        panel = await asyncio.create_subprocess_exec(
            arguments.devtool, "guest", "panel", "--origin", arguments.origin, "--room", room,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1024 * 1024)

        async def from_relay():
            async for text in relay:
                message = json.loads(text)
                if message.get("type") != "guest" or "guest" not in message:
                    continue
                note(text, message["guest"].get("operation"), "relay")
                panel.stdin.write((json.dumps(message["guest"]) + "\n").encode())
                await panel.stdin.drain()

        async def from_panel():
            while True:
                line = await panel.stdout.readline()
                if not line:
                    return
                record = json.loads(line)
                if "send" in record:
                    frame = record["send"]
                    field = tamper["field"]
                    if field and frame.get("operation") == "approve":
                        if field == "signature":
                            frame["signature"] = altered(frame["signature"])
                        else:
                            frame["grant"][field] = altered(frame["grant"][field])
                    text = json.dumps({"type": "guest", "version": 1, "guest": frame})
                    note(text, record["send"].get("operation"), "host")
                    await relay.send(text)
                else:
                    say(record)

        async def from_test():
            loop = asyncio.get_running_loop()
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line or line.strip() == "quit":
                    return
                if line.startswith('{"tamper"'):
                    tamper["field"] = json.loads(line)["tamper"]
                    continue
                panel.stdin.write(line.encode())
                await panel.stdin.drain()

        tasks = [asyncio.ensure_future(t()) for t in (from_relay, from_panel, from_test)]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()
            if panel.returncode is None:
                panel.stdin.close()
                try:
                    await asyncio.wait_for(panel.wait(), 10)
                except asyncio.TimeoutError:
                    panel.kill()
                    await panel.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--devtool", required=True)
    parser.add_argument("--origin", required=True)
    asyncio.run(run(parser.parse_args()))
    os._exit(0)


main()
