#!/usr/bin/env python3
"""Devices on the LAN that misbehave towards the host's signalling port, for the namespace tests.

squat: from each --bind address keeps two silent connections open and opens another one every
second (the host lets a peer's newer attempt replace its older one). Prints {"event": "squatting"}
once every address holds two, then goes on for --seconds.

early: opens --count connections one after another; each sends a frame header that announces no
payload the moment it is connected, then waits (at most --wait seconds) for the host to close it.
Prints {"event": "closed", "seconds": S} or {"event": "open"} for each.
"""
import argparse
import json
import socket
import time


def emit(**event):
    print(json.dumps(event), flush=True)


def connect(host, port, bind):
    return socket.create_connection((host, port), timeout=10, source_address=(bind, 0) if bind else None)


def squat(args):
    held = {address: [] for address in args.bind}
    announced = False
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for address, sockets in held.items():
            try:
                sockets.append(connect(args.host, args.port, address))
            except OSError as error:
                emit(event="connect-failed", error=str(error))
            while len(sockets) > 2:
                sockets.pop(0).close()
        if not announced and all(len(s) == 2 for s in held.values()):
            emit(event="squatting")
            announced = True
        time.sleep(1)
    emit(event="done")


def early(args):
    for _ in range(args.count):
        sock = connect(args.host, args.port, args.bind[0] if args.bind else None)
        start = time.monotonic()
        sock.sendall(b"\x00\x00\x00\x00")
        sock.settimeout(args.wait)
        try:
            while sock.recv(4096):
                pass
            emit(event="closed", seconds=time.monotonic() - start)
        except socket.timeout:
            emit(event="open")
        except OSError:
            emit(event="closed", seconds=time.monotonic() - start)
        sock.close()
    emit(event="done")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["squat", "early"])
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--bind", action="append", default=[])
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--count", type=int, default=10)
    p.add_argument("--wait", type=float, default=8)
    args = p.parse_args()
    squat(args) if args.mode == "squat" else early(args)


if __name__ == "__main__":
    main()
