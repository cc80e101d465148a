#!/usr/bin/env python3
"""Phone side of the one-hop link proof, written independently of the host code.

Binds a UDP socket, answers every genuine challenge with a signed response that repeats its
nonce, and (when given the host's endpoint) sends its own challenges every 250 ms. Prints one
JSON line per event on stdout: received datagrams with the time-to-live the kernel reported,
sent datagrams, and "proven" when the host answered one of our challenges.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import select
import socket
import sys
import time

IP_TTL = 2        # Linux <netinet/in.h>
IP_RECVTTL = 12


def signed(kind, room, epoch, session, nonce, key):
    text = "|".join(["1", kind, room, epoch, session, nonce]).encode()
    return base64.b64encode(hmac.new(key, text, hashlib.sha256).digest()).decode()


def packet(kind, args, nonce, key):
    return json.dumps({"kind": kind, "room": args.room, "epoch": args.epoch, "session": args.session,
                       "nonce": nonce, "mac": signed(kind, args.room, args.epoch, args.session, nonce, key)}).encode()


def emit(**event):
    print(json.dumps(event), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--room", required=True)
    p.add_argument("--epoch", required=True)
    p.add_argument("--session", required=True)
    p.add_argument("--key", required=True, help="hex")
    p.add_argument("--ttl", type=int, default=1)
    p.add_argument("--host", help="address:port of the host's proof socket")
    p.add_argument("--seconds", type=float, default=10)
    args = p.parse_args()
    key = bytes.fromhex(args.key)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_TTL, args.ttl)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.bind((args.bind, args.port))
    emit(event="ready")

    host = None
    if args.host:
        address, port = args.host.rsplit(":", 1)
        host = (address, int(port))
    own_nonce = os.urandom(32).hex()
    deadline = time.monotonic() + args.seconds
    next_challenge = time.monotonic()
    while time.monotonic() < deadline:
        if host and time.monotonic() >= next_challenge:
            s.sendto(packet("challenge", args, own_nonce, key), host)
            next_challenge = time.monotonic() + 0.25
        readable, _, _ = select.select([s], [], [], 0.05)
        if not readable:
            continue
        data, ancillary, _, source = s.recvmsg(1024, 256)
        ttl = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_TTL:
                ttl = int.from_bytes(value[:4], sys.byteorder)
        try:
            message = json.loads(data)
            genuine = hmac.compare_digest(
                message["mac"], signed(message["kind"], args.room, args.epoch, args.session, message["nonce"], key))
        except (ValueError, KeyError, TypeError):
            emit(event="garbage", ttl=ttl)
            continue
        emit(event="received", kind=message["kind"], ttl=ttl, genuine=genuine)
        if not genuine:
            continue
        if message["kind"] == "challenge":
            s.sendto(packet("response", args, message["nonce"], key), source)
        elif message["kind"] == "response" and message["nonce"] == own_nonce:
            emit(event="proven", ttl=ttl)


if __name__ == "__main__":
    main()
