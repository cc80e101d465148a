#!/usr/bin/python3
# An independent guest that opens an invite link through the relay, written from the wire rules
# over python3-websockets and python3-cryptography: it joins with the link's secret, asks to view
# with a signed request, checks the host's grant against the link's key, derives the signalling
# key, hands over its ticket and opens the host's sealed signals. One JSON line per event on
# standard output:
#   {"event": "requested", "fingerprint": HEX}       the request went out (its key's fingerprint)
#   {"event": "approved", "verified": BOOL}          the grant arrived (its signature checked)
#   {"event": "ready"}
#   {"event": "signal", "kind": KIND, "sdp": SDP}    a host envelope, opened
#   {"event": "connection", "state": STATE}          with --answer: aiortc's connection state
#   {"event": "video", "frames": N, "width": W, "height": H, "kinds": [...]}
#                                                    with --answer: aiortc answered the offer
#                                                    (receive only) and decoded N frames
#   {"event": "ended"} / {"event": "closed"}         the relay ended it / the socket closed
#   {"event": "error", "message": TEXT}
#
#   guest_relay_viewer.py LINK SIGNAL_URL CA_FILE [--answer]
import asyncio
import base64
import hashlib
import json
import os
import ssl
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_envelope_peer import canonical, nonce  # noqa: E402

SIGNALING_INFO = b"Morlane/guest/1/signaling"


def say(**fields):
    print(json.dumps(fields), flush=True)


def raw_point(private_key):
    return private_key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def b64(data):
    return base64.b64encode(data).decode()


def sign(private_key, fields):
    r, s = decode_dss_signature(private_key.sign(canonical(fields), ec.ECDSA(hashes.SHA256())))
    return b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def verify(public_text, signature_text, fields):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(public_text, validate=True))
    raw = base64.b64decode(signature_text, validate=True)
    if len(raw) != 64:
        return False
    try:
        key.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")),
                   canonical(fields), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def signed_fields(g):
    return ["grant", g["origin"], g["hostID"], g["grantID"], g["ownerSessionID"], g["scopeEpoch"], g["geometryEpoch"],
            g["scopeKind"], g["mode"], g["requestID"], g["recipientPublicKey"], g["recipientAgreementKey"],
            g["hostAgreementKey"], g["recipientNonce"], g["hostNonce"], str(g["issuedAt"]), str(g["expiresAt"]),
            g["ticketHash"]]


def guest_message(frame):
    return json.dumps({"type": "guest", "version": 1, "guest": frame})


class Viewer:
    """The guest's receive-only WebRTC side over aiortc: answers the host's offer, takes its
    candidates and reports once it has decoded three frames of video."""

    def __init__(self):
        from aiortc import RTCPeerConnection
        self.pc = RTCPeerConnection()
        self.kinds = []

        @self.pc.on("connectionstatechange")
        def on_state():
            say(event="connection", state=self.pc.connectionState)

        @self.pc.on("track")
        def on_track(track):
            self.kinds.append(track.kind)
            if track.kind == "video":
                asyncio.ensure_future(self.consume(track))

    async def consume(self, track):
        frames = 0
        while True:
            frame = await track.recv()
            frames += 1
            if frames == 3:
                say(event="video", frames=frames, width=frame.width, height=frame.height, kinds=self.kinds)

    async def answer(self, sdp):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    async def candidate(self, signal):
        from aiortc.sdp import candidate_from_sdp
        text = signal.get("candidate") or ""
        if not text:
            return
        found = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
        found.sdpMid = signal.get("mid")
        found.sdpMLineIndex = signal.get("line")
        await self.pc.addIceCandidate(found)


async def run(link, signal_url, ca_file, answering):
    origin, fragment = link.split("/guest#", 1)
    invite = json.loads(base64.urlsafe_b64decode(fragment + "=" * (-len(fragment) % 4)))
    grant_id = invite["grantID"]
    signing = ec.generate_private_key(ec.SECP256R1())
    agreement = ec.generate_private_key(ec.SECP256R1())
    public_key, agreement_key = b64(raw_point(signing)), b64(raw_point(agreement))
    request_id, request_nonce = os.urandom(32).hex(), os.urandom(32).hex()
    context = ssl.create_default_context(cafile=ca_file) if signal_url.startswith("wss:") else None
    key = session_id = None
    viewer = Viewer() if answering else None
    sent = 0
    import websockets
    async with websockets.connect(signal_url, ssl=context) as socket:
        await socket.send(json.dumps({"type": "register", "version": 1, "role": "guest", "room": invite["room"],
                                      "token": ""}))
        await socket.send(guest_message({"operation": "join", "grantID": grant_id, "ticket": invite["secret"]}))
        request = {"operation": "request", "requestID": request_id, "publicKey": public_key,
                   "agreementKey": agreement_key, "nonce": request_nonce,
                   "signature": sign(signing, ["request", origin, invite["room"], grant_id, public_key, agreement_key,
                                               request_nonce])}
        try:
            async for text in socket:
                message = json.loads(text)
                if message.get("type") == "error":
                    say(event="error", message=message.get("code", text))
                    continue
                frame = message.get("guest") or {}
                operation = frame.get("operation")
                if operation == "joined":
                    await socket.send(guest_message(request))
                    say(event="requested", fingerprint=hashlib.sha256(raw_point(signing)).hexdigest())
                elif operation == "approve":
                    grant = frame["grant"]
                    fields = signed_fields(grant)
                    verified = (verify(invite["publicKey"], frame["signature"], fields) and grant["grantID"] == grant_id
                                and grant["recipientPublicKey"] == public_key
                                and grant["recipientAgreementKey"] == agreement_key
                                and grant["recipientNonce"] == request_nonce and grant["origin"] == origin)
                    say(event="approved", verified=verified)
                    salt = hashlib.sha256(canonical(fields)).digest()
                    session_id = salt.hex()
                    host_point = ec.EllipticCurvePublicKey.from_encoded_point(
                        ec.SECP256R1(), base64.b64decode(grant["hostAgreementKey"], validate=True))
                    secret = agreement.exchange(ec.ECDH(), host_point)
                    key = HKDF(hashes.SHA256(), 32, salt, SIGNALING_INFO).derive(secret)
                    await socket.send(guest_message({"operation": "ticket", "ticket": frame["ticket"]}))
                elif operation == "ready":
                    say(event="ready")
                elif operation == "signal" and key:
                    envelope = frame["envelope"]
                    sequence = envelope["sequence"]
                    aad = canonical(["signal", grant_id, session_id, "host", sequence])
                    plain = AESGCM(key).decrypt(nonce("host", int(sequence)),
                                                base64.b64decode(envelope["payload"], validate=True), aad)
                    signal = json.loads(plain)
                    say(event="signal", kind=signal.get("kind"), sdp=signal.get("sdp"))
                    if viewer and signal.get("kind") == "offer":
                        answer = json.dumps({"kind": "answer", "sdp": await viewer.answer(signal["sdp"])})
                        sent += 1
                        aad = canonical(["signal", grant_id, session_id, "guest", str(sent)])
                        payload = AESGCM(key).encrypt(nonce("guest", sent), answer.encode(), aad)
                        await socket.send(guest_message({"operation": "signal", "envelope": {
                            "direction": "guest", "sequence": str(sent), "payload": b64(payload)}}))
                    elif viewer and signal.get("kind") == "candidate":
                        await viewer.candidate(signal)
                elif operation == "ended":
                    say(event="ended")
                    return
        except websockets.ConnectionClosed:
            pass
    say(event="closed")


def main():
    try:
        asyncio.run(run(sys.argv[1], sys.argv[2], sys.argv[3], "--answer" in sys.argv[4:]))
    except Exception as error:  # the test reads the reason
        say(event="error", message=repr(error))
        sys.exit(1)


if __name__ == "__main__":
    main()
