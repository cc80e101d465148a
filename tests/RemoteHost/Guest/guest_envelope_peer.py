#!/usr/bin/python3
# An independent guest for the signalling envelopes, over python3-cryptography: opens what the
# host sealed and seals its own answers, following the wire rules, not our code.
import base64
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"Morlane/guest/1"


def canonical(fields):
    out = b""
    for item in [LABEL] + [f.encode("utf-8") for f in fields]:
        out += struct.pack(">I", len(item)) + item
    return out


def nonce(direction, sequence):
    return b"\x00\x00\x00" + (b"\x01" if direction == "host" else b"\x02") + struct.pack(">Q", sequence)


def main():
    job = json.load(open(sys.argv[1]))
    aes = AESGCM(bytes.fromhex(job["key"]))
    grant, session = job["grantID"], job["sessionID"]
    opened = []
    for envelope in job["hostEnvelopes"]:
        try:
            assert envelope["direction"] == "host"
            sequence = envelope["sequence"]
            aad = canonical(["signal", grant, session, "host", sequence])
            plain = aes.decrypt(nonce("host", int(sequence)), base64.b64decode(envelope["payload"], validate=True), aad)
            opened.append(plain.decode("utf-8"))
        except Exception:
            opened.append(None)
    sealed = []
    for index, text in enumerate(job["guestPlaintexts"], start=1):
        aad = canonical(["signal", grant, session, "guest", str(index)])
        payload = aes.encrypt(nonce("guest", index), text.encode("utf-8"), aad)
        sealed.append({"direction": "guest", "sequence": str(index), "payload": base64.b64encode(payload).decode()})
    json.dump({"opened": opened, "sealed": sealed}, sys.stdout)


if __name__ == "__main__":
    main()
