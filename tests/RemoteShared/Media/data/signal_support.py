"""What the aiortc peers of the media tests share: reading the host's signals, answering its
offer, and the host command on their own command line."""

import argparse
import asyncio
import ctypes
import ctypes.util
import json

from aiortc import RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def quiet_decoder_log():
    """FFmpeg's decoder writes lines of its own for every frame it cannot decode (aiortc prints
    them to standard error as they come): on a lossy link thousands a minute, which bury
    everything else a failing test printed. Only its fatal messages stay; what the peer decoded
    is in its result."""
    name = ctypes.util.find_library("avutil")
    if name is None:
        return
    try:
        ctypes.CDLL(name).av_log_set_level(8)  # AV_LOG_FATAL
    except (OSError, AttributeError):
        pass


def candidate_from_signal(signal):
    """The aiortc candidate of a "candidate" media signal ("candidate:" prefix optional)."""
    text = signal["candidate"]
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    candidate = candidate_from_sdp(text)
    candidate.sdpMid = signal.get("mid")
    candidate.sdpMLineIndex = signal.get("line")
    return candidate


class Answerer:
    """Answers the host's offer on `pc` and adds the host's candidates, holding those that come
    before the answer. `tell` writes one signal to the host."""

    def __init__(self, pc, tell):
        self.pc = pc
        self.tell = tell
        self.answered = False
        self.pending = []

    async def handle(self, signal):
        if signal["kind"] == "offer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=signal["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            self.tell({"kind": "answer", "sdp": self.pc.localDescription.sdp})
            self.answered = True
            for candidate in self.pending:
                await self.pc.addIceCandidate(candidate)
        elif signal["kind"] == "candidate":
            candidate = candidate_from_signal(signal)
            if self.answered:
                await self.pc.addIceCandidate(candidate)
            else:
                self.pending.append(candidate)


def parse_with_host_command(parser):
    """Parses the peer's options; the host command follows "--" and lands in `command`."""
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    return args


async def host_messages(host):
    """The host's JSON lines on its standard output, parsed, until it closes it; the test
    runner's own lines are skipped."""
    while True:
        line = await host.stdout.readline()
        if not line:
            return
        if line.startswith(b"{"):
            yield json.loads(line)


async def end_host(host, timeout, result):
    """Ends the host by closing its standard input; kills it (noting "hostHung") when it does
    not exit within `timeout`, and notes its exit status in "hostExit"."""
    host.stdin.close()
    try:
        await asyncio.wait_for(host.wait(), timeout)
    except asyncio.TimeoutError:
        host.kill()
        await host.wait()
        result["hostHung"] = True
    result["hostExit"] = host.returncode
