#!/usr/bin/python3
"""An independent WebRTC peer that looks at a host session's data channels.

Starts the host (the arguments after "--"), answers its offer with aiortc and trades candidates
over the host's standard streams (one JSON line each; lines without "kind" are the host's
reports). Once connected it asks the host to open the pointer and refinement channels, notes
every channel's label and options, has the host send control messages of 16384 and 16385 bytes,
sends one of 16384 bytes back, then ends the host by closing its standard input and prints one
JSON object with what it saw.

    aiortc_channels.py --timeout S -- host command ...
"""

import argparse
import asyncio
import json
import sys

from aiortc import RTCPeerConnection

from signal_support import Answerer, end_host, host_messages, parse_with_host_command


async def run(args):
    host = await asyncio.create_subprocess_exec(
        *args.command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    result = {"channels": [], "hostReports": [], "controlReceived": []}
    pc = RTCPeerConnection()
    channels = {}
    four = asyncio.Event()
    host_connected = asyncio.Event()
    sends_answered = asyncio.Event()
    host_received = asyncio.Event()
    summary = asyncio.Event()
    control_arrived = asyncio.Event()

    def tell(command):
        host.stdin.write((json.dumps(command) + "\n").encode())

    @pc.on("datachannel")
    def on_channel(channel):
        channels[channel.label] = channel
        result["channels"].append({
            "label": channel.label,
            "ordered": channel.ordered,
            "maxRetransmits": channel.maxRetransmits,
            "maxPacketLifeTime": channel.maxPacketLifeTime,
            "protocol": channel.protocol,
            "negotiated": channel.negotiated,
        })
        if channel.label == "control":
            @channel.on("message")
            def on_message(message):
                result["controlReceived"].append({"binary": isinstance(message, bytes), "size": len(message)})
                control_arrived.set()
        if len(channels) == 4:
            four.set()

    answerer = Answerer(pc, tell)

    async def read_host():
        async for message in host_messages(host):
            if "kind" not in message:
                result["hostReports"].append(message)
                if message.get("state") == "connected":
                    host_connected.set()
                if sum(1 for r in result["hostReports"] if "sent" in r) == 2:
                    sends_answered.set()
                if "received" in message:
                    host_received.set()
                if "summary" in message:
                    summary.set()
                continue
            await answerer.handle(message)

    reader = asyncio.ensure_future(read_host())
    try:
        await asyncio.wait_for(host_connected.wait(), args.timeout)
        tell({"do": "pointer"})
        tell({"do": "refinement"})
        await asyncio.wait_for(four.wait(), args.timeout)
        tell({"do": "send", "size": 16384})
        tell({"do": "send", "size": 16385})
        await asyncio.wait_for(sends_answered.wait(), args.timeout)
        await asyncio.wait_for(control_arrived.wait(), args.timeout)
        channels["control"].send(bytes(16384))
        await asyncio.wait_for(host_received.wait(), args.timeout)
        tell({"do": "summary"})
        await asyncio.wait_for(summary.wait(), args.timeout)
    except asyncio.TimeoutError:
        result["timedOut"] = True
    await end_host(host, args.timeout, result)
    reader.cancel()
    await pc.close()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=60)
    args = parse_with_host_command(parser)
    asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
