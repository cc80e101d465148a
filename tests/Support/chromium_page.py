"""Drives one page of headless Chromium over the DevTools protocol, for the tests of the pages
that browsers open (browser access, guest viewing).

    chromium_page.py --url URL --profile DIR [--watch-peers] [--trust-certificate PEM]

Starts Chromium (headless, a private profile in DIR, WebRTC host candidates as plain addresses),
opens URL and prints "ready" once the page has loaded. --trust-certificate makes Chromium accept that
one server certificate (by its public key) for https and wss, as a test's own servers present. With --watch-peers, every RTCPeerConnection
the page makes is kept in window.morlaneTestPeers and every data channel it is given in
window.morlaneTestChannels, from before the page's own scripts run, so a test can read a page's
WebRTC statistics without the page's help. Then reads one JavaScript expression a
line from standard input, evaluates it in the page (promises awaited) and prints one JSON line:
{"value": ...} or {"error": "..."}. "quit" (or the end of the input) closes Chromium.
"""
import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

import websockets


def public_key_pin(pem):
    """The base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium takes it."""
    import base64
    import hashlib
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    with open(pem, "rb") as f:
        certificate = x509.load_pem_x509_certificate(f.read())
    info = certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(info).digest()).decode()


def launch(profile, trusted=None):
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if not binary:
        print("error: chromium is not installed", flush=True)
        sys.exit(3)
    flags = [
        binary, "--headless=new", f"--user-data-dir={profile}", "--remote-debugging-port=0",
        "--remote-debugging-address=127.0.0.1", "--no-first-run", "--no-default-browser-check",
        "--disable-gpu", "--disable-extensions", "--disable-background-networking", "--disable-sync",
        "--disable-component-update", "--disable-features=WebRtcHideLocalIpsWithMdns,Translate",
        "--autoplay-policy=no-user-gesture-required", "--mute-audio", "about:blank",
    ]
    if trusted:
        flags.insert(1, f"--ignore-certificate-errors-spki-list={public_key_pin(trusted)}")
    if os.geteuid() == 0:
        flags.insert(1, "--no-sandbox")
    process = subprocess.Popen(flags, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    marker = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(marker):
            with open(marker) as f:
                lines = f.read().split("\n")
            if len(lines) >= 2 and lines[0].strip():
                return process, int(lines[0])
        if process.poll() is not None:
            break
        time.sleep(0.1)
    process.kill()
    print("error: chromium did not start", flush=True)
    sys.exit(1)


# Runs before any script of the page (DevTools' injection is not subject to the page's
# Content-Security-Policy).
WATCH_PEERS = """
(() => {
  const Native = window.RTCPeerConnection;
  window.morlaneTestPeers = [];
  window.morlaneTestChannels = [];
  function Watched(...args) {
    const peer = new Native(...args);
    window.morlaneTestPeers.push(peer);
    peer.addEventListener("datachannel", (event) => window.morlaneTestChannels.push(event.channel));
    return peer;
  }
  Watched.prototype = Native.prototype;
  Watched.generateCertificate = Native.generateCertificate.bind(Native);
  window.RTCPeerConnection = Watched;
})();
"""


class Page:
    def __init__(self, socket):
        self.socket = socket
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        await self.socket.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(message["error"].get("message", "devtools error"))
                return message.get("result", {})


async def run(arguments):
    process, port = launch(arguments.profile, arguments.trust_certificate)
    try:
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=30))
        target = next(t for t in targets if t.get("type") == "page")
        async with websockets.connect(target["webSocketDebuggerUrl"], max_size=64 * 1024 * 1024) as socket:
            page = Page(socket)
            if arguments.watch_peers:
                await page.call("Page.enable")
                await page.call("Page.addScriptToEvaluateOnNewDocument", source=WATCH_PEERS)
            await page.call("Page.navigate", url=arguments.url)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                state = await page.call("Runtime.evaluate", expression="document.readyState", returnByValue=True)
                if state.get("result", {}).get("value") == "complete":
                    break
                await asyncio.sleep(0.1)
            print("ready", flush=True)
            loop = asyncio.get_running_loop()
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line or line.strip() == "quit":
                    break
                try:
                    result = await page.call("Runtime.evaluate", expression=line.strip(), awaitPromise=True,
                                             returnByValue=True)
                    if "exceptionDetails" in result:
                        details = result["exceptionDetails"]
                        text = details.get("exception", {}).get("description") or details.get("text", "exception")
                        print(json.dumps({"error": text}), flush=True)
                    else:
                        print(json.dumps({"value": result.get("result", {}).get("value")}), flush=True)
                except Exception as error:  # noqa: BLE001 - the test reads the message
                    print(json.dumps({"error": str(error)}), flush=True)
    finally:
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--watch-peers", action="store_true")
    parser.add_argument("--trust-certificate")
    asyncio.run(run(parser.parse_args()))


main()
