#!/usr/bin/python3
"""A tunnel between two network namespaces: a tun device "tun0" in each, carrying one address
with the other's as its point-to-point peer, and this process copying packets between them.
Prints "up" once both ends carry their addresses, then runs until killed.

    tun_bridge.py NS_A ADDRESS_A NS_B ADDRESS_B
"""

import ctypes
import fcntl
import os
import select
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)


def enter(namespace):
    fd = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace)
    finally:
        os.close(fd)


def tun_in(namespace, address, peer):
    """Opens tun0 inside `namespace` (the device belongs to the namespace it is made in)."""
    enter(namespace)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"tun0", IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", address, "peer", peer, "dev", "tun0"], check=True)
    subprocess.run(["ip", "link", "set", "tun0", "up"], check=True)
    return fd


def main():
    ns_a, address_a, ns_b, address_b = sys.argv[1:5]
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    a = tun_in(ns_a, address_a, address_b)
    b = tun_in(ns_b, address_b, address_a)
    libc.setns(home, CLONE_NEWNET)
    print("up", flush=True)
    other = {a: b, b: a}
    while True:
        ready, _, _ = select.select([a, b], [], [])
        for fd in ready:
            os.write(other[fd], os.read(fd, 65536))


if __name__ == "__main__":
    main()
