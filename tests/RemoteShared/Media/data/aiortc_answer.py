#!/usr/bin/python3
"""An independent WebRTC peer for `morlane-devtool media host`.

Starts the host command (the arguments after "--"), answers its offer with aiortc, trades
candidates over the command's standard streams, receives the "desktop" track, decodes frames
and notes the data channels it sees; with --audio-out it also records the audio track to a WAV
file with aiortc's recorder for --audio-seconds; with --byte-log it notes the bytes its transport
has received every 0.25 s (monotonic clock); with --video-out it records the decoded picture to
a file (Matroska, which accepts the equal timestamps two close frames can round to) with aiortc's
recorder, for ffprobe to read (with --video-out-frames N, only the first N frames: the recorder
encodes each frame again, which on a small machine would slow the received rate the second half
of the frames measures). Ends the host by closing its standard
input and prints one JSON object with what it saw. With --stop-file it also ends as soon as that
file exists; with --echo-events each JSON line of the host's standard error is printed at once
as "event LINE" (the caller can act while the session runs).

    aiortc_answer.py --frames N --timeout S [--audio-out FILE --audio-seconds S] [--byte-log]
        [--video-out FILE [--video-out-frames N]] [--stop-file PATH] [--echo-events] -- morlane-devtool media host ...
"""

import argparse
import asyncio
import json
import os
import sys
import time

from aiortc import RTCPeerConnection
from aiortc.contrib.media import MediaRecorder, MediaRelay
from aiortc.sdp import SessionDescription

from signal_support import Answerer, end_host, parse_with_host_command, quiet_decoder_log


def describe_offer(sdp):
    """What the offer says, read with aiortc's own SDP parser."""
    parsed = SessionDescription.parse(sdp)
    media = []
    for m in parsed.media:
        entry = {
            "kind": m.kind,
            "direction": m.direction,
            "msid": m.msid,
            "codecs": [],
        }
        for codec in m.rtp.codecs:
            entry["codecs"].append({"name": codec.name, "parameters": {k: str(v) for k, v in codec.parameters.items()}})
        media.append(entry)
    return {"media": media, "fingerprints": [f.algorithm for f in parsed.media[0].dtls.fingerprints] if parsed.media and parsed.media[0].dtls else []}


async def run(args):
    host = await asyncio.create_subprocess_exec(
        *args.command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    result = {"states": [], "candidates": [], "channels": [], "frames": 0, "sizes": [], "trackKinds": [],
              "connection": []}
    pc = RTCPeerConnection()
    frames_done = asyncio.Event()
    audio_done = asyncio.Event()
    if not args.audio_out:
        audio_done.set()
    connected = asyncio.Event()
    video_recorders = []

    # Bytes received by the transport: the host's audio track stays silent and disabled, so
    # this is the video and a little control traffic.
    async def inbound_bytes():
        return sum(stats.bytesReceived for stats in (await pc.getStats()).values() if stats.type == "transport")

    async def log_bytes():
        result["byteSamples"] = []
        while True:
            result["byteSamples"].append([time.monotonic(), await inbound_bytes()])
            await asyncio.sleep(0.25)

    @pc.on("connectionstatechange")
    def on_state():
        result["connection"].append(pc.connectionState)
        if pc.connectionState == "connected":
            connected.set()
            if args.byte_log:
                asyncio.ensure_future(log_bytes())

    @pc.on("datachannel")
    def on_channel(channel):
        result["channels"].append({"label": channel.label, "ordered": channel.ordered})

    @pc.on("track")
    def on_track(track):
        result["trackKinds"].append(track.kind)
        if track.kind == "audio" and args.audio_out:
            recorder = MediaRecorder(args.audio_out)
            recorder.addTrack(track)

            async def record():
                await connected.wait()
                await recorder.start()
                await asyncio.sleep(args.audio_seconds)
                await recorder.stop()
                result["audioRecorded"] = True
                audio_done.set()

            asyncio.ensure_future(record())
            return
        if track.kind != "video":
            return
        if args.video_out:
            relay = MediaRelay()
            recorder = MediaRecorder(args.video_out)
            recorded = relay.subscribe(track)
            recorder.addTrack(recorded)
            video_recorders.append(recorder)
            track = relay.subscribe(track)

            async def record_video():
                await connected.wait()
                await recorder.start()

            asyncio.ensure_future(record_video())

        # The second half of the frames measures the received rate, past the start-up.
        async def consume():
            while result["frames"] < args.frames:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                result["frames"] += 1
                if args.video_out and result["frames"] == args.video_out_frames:
                    await recorder.stop()
                    recorded.stop()
                size = [frame.width, frame.height]
                if size not in result["sizes"]:
                    result["sizes"].append(size)
                if result["frames"] in (args.frames // 2, args.frames):
                    mark = "mid" if result["frames"] == args.frames // 2 else "last"
                    # The frame's own time (its RTP timestamp, from the first frame's): the
                    # sender's clock, which a late or bunched arrival does not change.
                    if frame.time is not None:
                        result[mark + "FrameTime"] = float(frame.time)
                    result[mark + "FrameBytes"] = await inbound_bytes()
            frames_done.set()

        asyncio.ensure_future(consume())

    async def read_errors():
        while True:
            line = await host.stderr.readline()
            if not line:
                return
            text = line.decode(errors="replace").strip()
            if text.startswith("{"):
                result["states"].append(json.loads(text))
                if args.echo_events:
                    print("event " + text, flush=True)
            elif text:
                # The host's own messages (a warning, why it stopped): the last ones go in the
                # result for a failure's reader.
                result.setdefault("hostLog", []).append(text)
                del result["hostLog"][:-40]

    errors = asyncio.ensure_future(read_errors())
    answerer = Answerer(pc, lambda signal: host.stdin.write((json.dumps(signal) + "\n").encode()))

    async def read_signals():
        while True:
            line = await host.stdout.readline()
            if not line:
                return
            signal = json.loads(line)
            if signal["kind"] == "offer":
                result["offer"] = describe_offer(signal["sdp"])
            elif signal["kind"] == "candidate":
                result["candidates"].append(signal["candidate"])
            await answerer.handle(signal)

    signals = asyncio.ensure_future(read_signals())

    async def stop_file():
        while not os.path.exists(args.stop_file):
            await asyncio.sleep(0.1)

    done = asyncio.gather(frames_done.wait(), audio_done.wait())
    waits = [asyncio.ensure_future(done)]
    if args.stop_file:
        waits.append(asyncio.ensure_future(stop_file()))
    finished, pending_waits = await asyncio.wait(waits, timeout=args.timeout, return_when=asyncio.FIRST_COMPLETED)
    if not finished:
        result["timedOut"] = True
    for w in pending_waits:
        w.cancel()
    await asyncio.gather(*pending_waits, return_exceptions=True)
    result["connected"] = connected.is_set()
    for recorder in video_recorders:
        try:
            await recorder.stop()
            result["videoRecorded"] = True
        except Exception as error:  # the host must still be ended and the result printed
            result["videoRecordError"] = str(error)
    await end_host(host, args.timeout, result)
    await errors
    signals.cancel()
    await pc.close()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--audio-out")
    parser.add_argument("--audio-seconds", type=float, default=3)
    parser.add_argument("--byte-log", action="store_true")
    parser.add_argument("--video-out")
    parser.add_argument("--video-out-frames", type=int, default=0)
    parser.add_argument("--stop-file")
    parser.add_argument("--echo-events", action="store_true")
    args = parse_with_host_command(parser)
    quiet_decoder_log()
    asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
