#!/usr/bin/python3
"""An independent WebRTC peer for a host session on a proven one-hop link.

Starts the host (the arguments after "--") and relays over its standard streams (one JSON line
each; lines without "kind" are the host's reports). When the host prints its link proof
endpoint, starts the phone prover (--prover: a JSON argv where "{host}" stands for that
endpoint); once the host reports the link proven, runs --after-proof (a shell command). Answers
the host's offer with aiortc. When the "control" channel opens it sends --messages COUNTxSIZE
control messages (a 4-byte big-endian index, then filler), waits until the host has counted
them all, notes the host's counters and tells the host to let its statistics through. Then it
waits for "connected" and every held message, or for "failed"; with --cut it then runs that
shell command and waits for "failed". Ends the host by closing its standard input and prints
one JSON object with what it saw.

    aiortc_proven_link.py --timeout S [--prover JSON] [--after-proof CMD] --messages NxS [--cut CMD] -- host ...
"""

import argparse
import asyncio
import json
import subprocess
import sys

from aiortc import RTCPeerConnection

from signal_support import Answerer, end_host, host_messages, parse_with_host_command


async def run(args):
    count, size = (int(n) for n in args.messages.split("x"))
    host = await asyncio.create_subprocess_exec(
        *args.command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    result = {"hostReports": [], "hostLog": []}
    pc = RTCPeerConnection()
    prover = None
    control_open = asyncio.Event()
    all_counted = asyncio.Event()
    failed = asyncio.Event()
    channels = {}
    after_proof = asyncio.Event()

    def tell(command):
        host.stdin.write((json.dumps(command) + "\n").encode())

    @pc.on("datachannel")
    def on_channel(channel):
        channels[channel.label] = channel
        if channel.label == "control":
            control_open.set()

    answerer = Answerer(pc, tell)

    async def read_host():
        nonlocal prover
        async for message in host_messages(host):
            if "kind" not in message:
                result["hostReports"].append(message)
                if "proofEndpoint" in message and args.prover:
                    argv = [a.replace("{host}", message["proofEndpoint"]) for a in json.loads(args.prover)]
                    prover = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
                if "proven" in message:
                    if prover:
                        prover.kill()  # the host has its proof; the prover is done
                        prover.wait()
                        prover = None
                    if args.after_proof and message["proven"]:
                        subprocess.run(["sh", "-c", args.after_proof], check=True)
                    after_proof.set()
                counters = message.get("counters", "")
                if counters:
                    fields = dict(part.split("=", 1) for part in counters.split(" ") if "=" in part)
                    if int(fields.get("heldBeforeGate", 0)) + int(fields.get("droppedAtGate", 0)) >= count:
                        all_counted.set()
                if message.get("state") == "failed":
                    failed.set()
                continue
            if message["kind"] == "offer":
                await after_proof.wait()  # the peer gathers its candidates with the links in place
            await answerer.handle(message)

    async def read_log():
        while True:
            line = await host.stderr.readline()
            if not line:
                return
            text = line.decode(errors="replace").strip()
            if "media failed" in text or "selected pair" in text:
                result["hostLog"].append(text)

    reader = asyncio.ensure_future(read_host())
    log_reader = asyncio.ensure_future(read_log())

    def seen(key, value=None):
        return any(key in r and (value is None or r[key] == value) for r in result["hostReports"])

    async def until(predicate):
        while not predicate():
            if reader.done():
                raise asyncio.TimeoutError  # the host ended early
            await asyncio.sleep(0.05)

    try:
        await asyncio.wait_for(until(control_open.is_set), args.timeout)
        for index in range(count):
            channels["control"].send(index.to_bytes(4, "big") + bytes(size - 4))
        await asyncio.wait_for(until(all_counted.is_set), args.timeout)
        result["countersBeforeRelease"] = [r for r in result["hostReports"] if "counters" in r][-1]["counters"]
        tell({"do": "release"})
        await asyncio.wait_for(until(lambda: failed.is_set() or seen("state", "connected")), args.timeout)
        await asyncio.sleep(0.5)  # late deliveries would show up here
        if args.cut and not failed.is_set():
            result["hostReports"].append({"cut": True})
            subprocess.run(["sh", "-c", args.cut], check=True)
            await asyncio.wait_for(until(failed.is_set), args.timeout)
    except asyncio.TimeoutError:
        result["timedOut"] = True
    await end_host(host, args.timeout, result)
    await reader
    await log_reader
    if prover:
        prover.kill()
        prover.wait()
    await pc.close()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--prover")
    parser.add_argument("--after-proof")
    parser.add_argument("--messages", required=True)
    parser.add_argument("--cut")
    args = parse_with_host_command(parser)
    asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
