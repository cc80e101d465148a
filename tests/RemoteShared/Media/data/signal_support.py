"""What the aiortc peers of the media tests share: reading the host's signals."""

from aiortc.sdp import candidate_from_sdp


def candidate_from_signal(signal):
    """The aiortc candidate of a "candidate" media signal ("candidate:" prefix optional)."""
    text = signal["candidate"]
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    candidate = candidate_from_sdp(text)
    candidate.sdpMid = signal.get("mid")
    candidate.sdpMLineIndex = signal.get("line")
    return candidate
