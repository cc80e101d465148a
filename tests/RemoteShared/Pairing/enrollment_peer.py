#!/usr/bin/env python3
"""The phone's half of pairing enrollment, written independently for tests.

It talks to the host half over standard input and output, one JSON object per line:

  host -> peer  {"pairingCode": "quillbox:..."}
  peer -> host  {"sealed": <enrollmentRequest sealed with the invitation key>}
  host -> peer  {"sealed": <enrollmentChallenge sealed with the invitation key>}
  peer -> host  {"sealed": <enrollmentProof sealed with the invitation key>}
  host -> peer  {"sealed": <enrollmentReady sealed with the session key>} or {"failed": "..."}
  peer -> host  {"comparisonCode", "trustKey", "trustToken", "sessionKey", "hostConfirmed",
                 "sealedAck": <acceptedAck sealed with the session key>}

Options: --tamper-confirmation flips one bit of the phone's confirmation.
"""

import base64
import hashlib
import hmac
import decimal
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# Protocol constants shared with the host.
COMMITMENT_LABEL = b"morlane.enrollment.commitment.v2.0"
TRANSCRIPT_LABEL = b"morlane.enrollment.transcript.v2"
CONFIRMATION_LABEL = b"morlane.enrollment.confirm.v2"
KDF_PREFIX = b"morlane.enroll.key.v2|"
SESSION_KEY_LABEL = b"session-cipher"
TRUST_KEY_LABEL = b"saved-trust-key"
TRUST_TOKEN_LABEL = b"saved-service-token"
CONFIRMATION_KEY_LABEL = b"key-confirmation"
COMPARISON_CODE_LABEL = b"comparison-code"
SIGNAL_LABEL = b"morlane-sig.1|"
CODE_PREFIX = "quillbox:"

assert [len(x) for x in (COMMITMENT_LABEL, TRANSCRIPT_LABEL, CONFIRMATION_LABEL, KDF_PREFIX,
                         SESSION_KEY_LABEL, TRUST_KEY_LABEL, TRUST_TOKEN_LABEL,
                         CONFIRMATION_KEY_LABEL, COMPARISON_CODE_LABEL, SIGNAL_LABEL)] == \
    [34, 32, 29, 22, 14, 15, 19, 16, 15, 14]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def number(value):
    # The phone's notation: the shortest digits that read back, in plain decimal notation from
    # 1e-6 up to below 1e16 (integral values without a fraction), exponent form outside it.
    if not isinstance(value, float):
        return str(value)
    if value == 0 or 1e-6 <= abs(value) < 1e16:
        text = format(decimal.Decimal(repr(value)), "f")
        return text[:-2] if text.endswith(".0") else text
    return repr(value)


def canonical_json(value):
    """Sorted keys, no whitespace, UTF-8, every solidus escaped."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False).replace("/", "\\/")
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(canonical_json(k) + ":" + canonical_json(v) for k, v in items) + "}"
    raise TypeError(type(value))


def encoded(value):
    return canonical_json(value).encode("utf-8")


def plain_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).replace("/", "\\/").encode("utf-8")


def canonical_list(elements):
    return b"".join(struct.pack(">I", len(e)) + e for e in elements)


def additional_data(room, sender):
    return SIGNAL_LABEL + room.encode("ascii") + b"|" + sender.encode("ascii")


def seal(key, room, message, sender):
    nonce = os.urandom(12)
    return b64(nonce + AESGCM(key).encrypt(nonce, plain_json(message), additional_data(room, sender)))


def open_sealed(key, room, text, sender):
    data = unb64(text)
    message = json.loads(AESGCM(key).decrypt(data[:12], data[12:], additional_data(room, sender)))
    assert message["version"] == 1
    return message


def derive_key(shared, salt, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=KDF_PREFIX + label).derive(shared)


def comparison_code(output):
    for (value,) in struct.iter_unpack(">I", output):
        if value < 4294000000:
            v = value % 1000000
            return "%03u %03u" % (v // 1000, v % 1000)
    raise ValueError("no comparison code")


def confirmation(confirmation_key, role, transcript_hash):
    return hmac.new(confirmation_key, canonical_list([CONFIRMATION_LABEL, role.encode(), transcript_hash]),
                    hashlib.sha256).digest()


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        sys.exit("host closed the exchange")
    return json.loads(line)


def main():
    tamper = "--tamper-confirmation" in sys.argv[1:]

    code = receive()["pairingCode"]
    assert code.startswith(CODE_PREFIX)
    invitation = json.loads(unb64(code[len(CODE_PREFIX):]))
    assert invitation["version"] == 2
    key = unb64(invitation["key"])
    room = invitation["room"]

    # Commit to a fresh key before seeing the host's.
    private_key = X25519PrivateKey.generate()
    public_key = private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    reveal = {"publicKey": b64(public_key), "nonce": b64(os.urandom(32))}
    request_id = os.urandom(32).hex()
    handshake = {"features": ["blocker.2", "clipboard.sync.1"], "mode": "picture", "options": ["video.clarity.1"]}
    phone_name = "Zoë’s phone / 2"
    commitment = hashlib.sha256(canonical_list([
        COMMITMENT_LABEL, encoded(invitation), request_id.encode(), encoded(reveal), encoded(handshake),
        encoded(phone_name)])).digest()
    request = {"version": 2, "commitment": b64(commitment), "handshake": handshake, "phoneName": phone_name}
    send({"sealed": seal(key, room, {"version": 1, "kind": "enrollmentRequest", "request": request_id, "session": "",
                                     "sequence": 0, "body": b64(plain_json(request))}, "client")})

    message = open_sealed(key, room, receive()["sealed"], "host")
    assert message["kind"] == "enrollmentChallenge" and message["request"] == request_id
    session_id = message["session"]
    challenge = json.loads(unb64(message["body"]))
    assert challenge["version"] == 2
    host_public = unb64(challenge["reveal"]["publicKey"])

    shared = private_key.exchange(X25519PublicKey.from_public_bytes(host_public))
    assert shared != bytes(32)
    transcript = canonical_list([
        TRANSCRIPT_LABEL, encoded(invitation), request_id.encode(), session_id.encode(), encoded(request),
        encoded(challenge), encoded(reveal)])
    transcript_hash = hashlib.sha256(transcript).digest()
    session_key = derive_key(shared, transcript_hash, SESSION_KEY_LABEL)
    trust_key = derive_key(shared, transcript_hash, TRUST_KEY_LABEL)
    trust_token = derive_key(shared, transcript_hash, TRUST_TOKEN_LABEL).hex()
    confirmation_key = derive_key(shared, transcript_hash, CONFIRMATION_KEY_LABEL)
    code_text = comparison_code(derive_key(shared, transcript_hash, COMPARISON_CODE_LABEL))

    mine = bytearray(confirmation(confirmation_key, "phone", transcript_hash))
    if tamper:
        mine[0] ^= 1
    proof = {"reveal": reveal, "confirmation": b64(bytes(mine))}
    send({"sealed": seal(key, room, {"version": 1, "kind": "enrollmentProof", "request": request_id,
                                     "session": session_id, "sequence": 0, "body": b64(plain_json(proof))},
                         "client")})

    answer = receive()
    host_confirmed = False
    if "sealed" in answer:
        ready = open_sealed(session_key, room, answer["sealed"], "host")
        assert ready["kind"] == "enrollmentReady" and ready["session"] == session_id
        expected = confirmation(confirmation_key, "host", transcript_hash)
        host_confirmed = hmac.compare_digest(unb64(ready["body"]), expected)

    ack = {"version": 1, "kind": "acceptedAck", "request": request_id, "session": session_id, "sequence": 1,
           "body": b64(b"ack")}
    send({"comparisonCode": code_text, "trustKey": b64(trust_key), "trustToken": trust_token,
          "sessionKey": b64(session_key), "hostConfirmed": host_confirmed,
          "sealedAck": seal(session_key, room, ack, "client")})


if __name__ == "__main__":
    main()
