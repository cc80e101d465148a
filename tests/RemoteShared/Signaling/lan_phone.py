#!/usr/bin/env python3
"""Phone side of LAN signalling, written independently of the host code.

Connects to the host's TCP port, answers the owner challenge with an HMAC proof keyed with the
pairing key, checks the acknowledgement, then exchanges sealed "localSignal" frames. Every frame
is a 4-byte big-endian length and the Base64 text of AES-256-GCM (12-byte nonce, ciphertext,
16-byte tag) over a protected message, with "morlane-sig.1|<room>|<sender>" as additional data.
Prints one JSON line per event.
"""
import argparse
import base64
import hashlib
import hmac
import json
import math
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

REFERENCE_DATE = 978307200  # 2001-01-01 in Unix seconds
OWNER_LABEL = b"morlane-lan-owner.v1.0|"


def emit(**event):
    print(json.dumps(event), flush=True)


class Channel:
    def __init__(self, sock, key, room):
        self.sock, self.aead, self.room = sock, AESGCM(key), room

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("stream ended")
            data += chunk
        return data

    def receive(self):
        (length,) = struct.unpack(">I", self.read_exactly(4))
        combined = base64.b64decode(self.read_exactly(length), validate=True)
        aad = ("morlane-sig.1|" + self.room + "|host").encode()
        message = json.loads(self.aead.decrypt(combined[:12], combined[12:], aad))
        message["body"] = json.loads(base64.b64decode(message["body"]))
        return message

    def send(self, kind, request, session, sequence, body):
        plain = json.dumps({"version": 1, "kind": kind, "request": request, "session": session,
                            "sequence": sequence,
                            "body": base64.b64encode(json.dumps(body).encode()).decode()}).encode()
        nonce = os.urandom(12)
        aad = ("morlane-sig.1|" + self.room + "|client").encode()
        sealed = base64.b64encode(nonce + self.aead.encrypt(nonce, plain, aad))
        self.sock.sendall(struct.pack(">I", len(sealed)) + sealed)


def proof(challenge, client_nonce, key):
    expires_ms = math.trunc((challenge["expires"] + REFERENCE_DATE) * 1000)
    body = OWNER_LABEL + "|".join([challenge["hostID"], challenge["ownerPairID"], challenge["epoch"],
                                   challenge["nonce"], str(expires_ms), client_nonce]).encode()
    return hmac.new(key, body, hashlib.sha256).digest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key", required=True, help="hex")
    p.add_argument("--room", required=True)
    p.add_argument("--host-id", required=True)
    p.add_argument("--owner-pair-id", required=True)
    p.add_argument("--silent", action="store_true", help="connect and say nothing")
    p.add_argument("--bind", help="source address")
    args = p.parse_args()
    key = bytes.fromhex(args.key)

    sock = socket.create_connection((args.host, args.port), timeout=30,
                                    source_address=(args.bind, 0) if args.bind else None)
    emit(event="connected")
    channel = Channel(sock, key, args.room)
    if args.silent:
        try:
            while sock.recv(4096):
                pass
            emit(event="closed-by-host")
        except OSError as error:
            emit(event="closed-by-host", error=str(error))
        return

    challenge_message = channel.receive()
    challenge = challenge_message["body"]
    assert challenge_message["kind"] == "localChallenge" and challenge_message["sequence"] == 0
    assert challenge["hostID"] == args.host_id and challenge["ownerPairID"] == args.owner_pair_id
    emit(event="challenge", session=challenge_message["session"] == challenge["nonce"])
    client_nonce = os.urandom(32).hex()
    response = {"challenge": challenge, "clientNonce": client_nonce,
                "authentication": base64.b64encode(proof(challenge, client_nonce, key)).decode()}
    channel.send("localProof", args.host_id, challenge["nonce"], 0, response)
    ack = channel.receive()
    ok = ack["kind"] == "localAck" and ack["body"]["clientNonce"] == client_nonce and \
        hmac.compare_digest(base64.b64decode(ack["body"]["authentication"]), proof(challenge, client_nonce, key))
    emit(event="ack", ok=ok)
    channel.send("localSignal", args.host_id, challenge["nonce"], 1, {"type": "signal", "payload": "hello from phone"})
    reply = channel.receive()
    emit(event="signal", kind=reply["kind"], sequence=reply["sequence"], payload=reply["body"].get("payload"))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # reported to the test, which checks the events
        emit(event="error", error=repr(error))
        sys.exit(1)
