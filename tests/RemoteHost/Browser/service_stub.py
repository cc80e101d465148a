"""A stand-in for the private browser service: accepts the host's WebSocket on 127.0.0.1, writes
every text frame it receives to RECORD (one per line), and sends back the "message" member of
any {"type": "relay"} frame as if a browser page had sent it.

With HOST_KEY (the host's public key, DER base64) and BROWSER_KEY (the browser's private scalar,
hex) it also plays the enrolled page "page-1": it checks the host's signature on each challenge,
answers it, checks the host's key confirmation, and records each check as
{"type": "stub-check", "what", "ok"}.

It opens each sealed signal from the host with the session key (recorded as the check
"signal-opened"), answers an offer with a sealed answer (altered in transit with TAMPER), and
records the page's key confirmation for the data channel as {"type": "stub-confirm", "mac"}.
With SLOW in TAMPER's place it takes a second over each challenge before answering.

usage: service_stub.py PORT_FILE RECORD [HOST_KEY BROWSER_KEY [tamper]]
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import sys

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

port_file, record = sys.argv[1], sys.argv[2]
host_key = serialization.load_der_public_key(base64.b64decode(sys.argv[3])) if len(sys.argv) > 4 else None
browser_key = ec.derive_private_key(int(sys.argv[4], 16), ec.SECP256R1()) if len(sys.argv) > 4 else None
tamper = len(sys.argv) > 5 and sys.argv[5] == "tamper"
# "slow": the page takes a second over each challenge, as a busy browser's crypto may.
slow = len(sys.argv) > 5 and sys.argv[5] == "slow"
pending = {}


def nonce(direction, sequence):
    return bytes([direction, 0, 0, 0]) + sequence.to_bytes(8, "big")


def check(out, what, ok):
    out.write(json.dumps({"type": "stub-check", "what": what, "ok": bool(ok)}) + "\n")
    out.flush()


async def play_page(socket, out, message):
    if message.get("type") == "challenge":
        signed = "\n".join(["morlane-browser-challenge-v1", message["session"], message["nonce"], message["mode"],
                            message["hostEphemeral"], "page-1"]).encode()
        raw = base64.b64decode(message["signature"])
        try:
            host_key.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")),
                            signed, ec.ECDSA(hashes.SHA256()))
            check(out, "challenge-signature", True)
        except Exception:
            check(out, "challenge-signature", False)
        challenge_hash = hashlib.sha256(signed).digest()
        ephemeral = ec.generate_private_key(ec.SECP256R1())
        point = base64.b64encode(ephemeral.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)).decode()
        answered = ("morlane-browser-answer-v1\n" + challenge_hash.hex() + "\n" + point).encode()
        r, s = decode_dss_signature(browser_key.sign(answered, ec.ECDSA(hashes.SHA256())))
        host_point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                                  base64.b64decode(message["hostEphemeral"]))
        shared = ephemeral.exchange(ec.ECDH(), host_point)
        pending[message["session"]] = (challenge_hash, HKDF(hashes.SHA256(), 32, challenge_hash,
                                                            b"morlane-browser-session-v1").derive(shared))
        if slow:
            await asyncio.sleep(1.0)
        await socket.send(json.dumps({"type": "answer", "session": message["session"], "browserEphemeral": point,
                                      "signature": base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()}))
    elif message.get("type") == "accepted" and message["session"] in pending:
        challenge_hash, key = pending[message["session"]]
        expected = hmac.new(key, b"morlane-browser-host-confirm-v1\n" + challenge_hash.hex().encode(), "sha256").digest()
        check(out, "confirmation", base64.b64decode(message["confirmation"]) == expected)
        mac = hmac.new(key, b"morlane-browser-page-confirm-v1\n" + challenge_hash.hex().encode(), "sha256").digest()
        out.write(json.dumps({"type": "stub-confirm", "mac": base64.b64encode(mac).decode()}) + "\n")
        out.flush()
    elif message.get("type") == "signal" and message["session"] in pending:
        _, key = pending[message["session"]]
        session = message["session"].encode()
        try:
            plain = AESGCM(key).decrypt(nonce(1, int(message["sequence"])), base64.b64decode(message["sealed"]), session)
            signal = json.loads(plain)
            check(out, "signal-opened", signal.get("kind") == "offer")
        except Exception:
            check(out, "signal-opened", False)
            return
        sealed = bytearray(AESGCM(key).encrypt(nonce(2, 1), json.dumps({"kind": "answer", "sdp": "v=0 page"}).encode(),
                                               session))
        if tamper:
            sealed[0] ^= 1
        await socket.send(json.dumps({"type": "signal", "session": message["session"], "sequence": "1",
                                      "sealed": base64.b64encode(bytes(sealed)).decode()}))


async def handler(socket, *_):
    with open(record, "a", encoding="utf-8") as out:
        async for text in socket:
            out.write(text + "\n")
            out.flush()
            message = json.loads(text)
            if isinstance(message, dict) and message.get("type") == "relay":
                await socket.send(json.dumps(message["message"]))
            elif browser_key is not None and isinstance(message, dict):
                await play_page(socket, out, message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=1 << 20) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w", encoding="utf-8") as out:
            out.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


asyncio.run(main())
