"""Checks morlane-browser-service from the outside: the page, Origin checks, relaying and the
message bound. Prints one line per check ("ok NAME" or "FAIL NAME: why").

usage: service_check.py SERVICE_BINARY
"""
import asyncio
import subprocess
import sys
import urllib.request

import websockets

LIMIT = 262144


def report(name, good, why=""):
    print(("ok " if good else "FAIL ") + name + ("" if good else ": " + why), flush=True)


async def refused(uri, origin):
    try:
        async with websockets.connect(uri, origin=origin, open_timeout=10):
            return False
    except websockets.exceptions.InvalidStatusCode as error:
        return error.status_code == 403


async def checks(base):
    origin = base
    ws = base.replace("http://", "ws://")
    with urllib.request.urlopen(base + "/", timeout=10) as answer:
        body = answer.read().decode()
        report("page", answer.status == 200 and answer.headers["Content-Type"].startswith("text/html")
               and "crypto.subtle" in body)
    report("foreign page origin refused", await refused(ws + "/page", "http://evil.example"))
    report("page without origin refused", await refused(ws + "/page", None))
    report("host with an origin refused", await refused(ws + "/host", origin))

    async with websockets.connect(ws + "/host", max_size=1 << 20, open_timeout=10) as host, \
            websockets.connect(ws + "/page", origin=origin, max_size=1 << 20, open_timeout=10) as page:
        await page.send('{"type":"enroll"}')
        report("page to host", await asyncio.wait_for(host.recv(), 10) == '{"type":"enroll"}')
        await host.send('{"type":"response"}')
        report("host to page", await asyncio.wait_for(page.recv(), 10) == '{"type":"response"}')
        await page.send("x" * LIMIT)
        report("262144 bytes carried", len(await asyncio.wait_for(host.recv(), 10)) == LIMIT)
        await page.send("x" * (LIMIT + 1))
        try:
            await asyncio.wait_for(page.recv(), 10)
            report("262145 bytes close the sender", False, "still open")
        except websockets.exceptions.ConnectionClosed as closed:
            report("262145 bytes close the sender", closed.code == 1009, str(closed.code))


def main():
    service = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        line = service.stdout.readline()
        base = line.strip().rsplit(" ", 1)[-1]
        if not base.startswith("http://127.0.0.1:"):
            report("listening", False, line)
            return
        asyncio.run(checks(base))
    finally:
        service.terminate()
        service.wait(10)


main()
