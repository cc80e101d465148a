"""Reads SDP offers as JSON strings, one a line, and prints for each the codec of the first
payload type of its video section (the offerer's preferred codec), as aiortc's SDP parser reads
it: "H264", "VP8" and the like, or "none" when the offer has no video section.
"""
import json
import sys

from aiortc.sdp import SessionDescription

for line in sys.stdin:
    if not line.strip():
        continue
    description = SessionDescription.parse(json.loads(line))
    video = [media for media in description.media if media.kind == "video"]
    if not video:
        print("none")
        continue
    first = video[0].fmt[0]
    names = [codec.mimeType.split("/", 1)[1] for codec in video[0].rtp.codecs if codec.payloadType == first]
    print(names[0] if names else "unknown")
