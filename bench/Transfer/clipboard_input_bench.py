"""The phone's pointer moves while the computer's clipboard travels to the phone.

A real session on loopback (morlane-relay over TLS, the development host, the phone simulator;
see bench/Media/session_bench.py): the phone moves the pointer to a new pixel every --interval
seconds, and a full-screen GTK window on the host's display records each motion the X server
delivers, with the server's own time stamp (CLOCK_MONOTONIC, the phone's clock too). A move's
latency runs from the phone's "sent" line (sentMs, just before the control channel takes it) to
that time stamp. Rounds alternate: moves alone, and moves while the phone pulls a 256 KiB text from
the computer's clipboard again and again (the next pull as soon as the last one arrived, so one is
in flight nearly all the time). Reported per round and pooled per kind: p50, p99 and the largest,
moves never seen, and the ratio of the pooled p99s (target: at most 1.2). Beside the moves, the
phone's heartbeat every 20 ms and the computer's echo of it give the round trip the other way: the
echo travels to the phone on the control channel that carries the clipboard's frames.

Run by bench/Transfer/clipboard-input.sh.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Media"))
from session_bench import Lines, Session, load_average, percentile  # noqa: E402

LISTENER_APP = r'''
import time
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
window = Gtk.Window(title="morlane motion")
window.set_decorated(False)
window.set_default_size(1920, 1080)
window.move(0, 0)
area = Gtk.DrawingArea()
area.add_events(Gdk.EventMask.POINTER_MOTION_MASK)
def motion(widget, event):
    print("motion %d %d %d %.3f" % (round(event.x_root), round(event.y_root), event.time, time.monotonic() * 1000.0),
          flush=True)
    return True
def realized(widget):
    widget.get_window().set_event_compression(False)  # every motion, not one per frame
area.connect("motion-notify-event", motion)
area.connect("realize", realized)
window.add(area)
window.connect("destroy", Gtk.main_quit)
def shown(*_):
    print("ready", flush=True)
    return False
window.connect("map-event", shown)
window.show_all()
Gtk.main()
'''

TEXT_BYTES = 262144  # the largest text a clipboard transfer carries


def position(index):
    """A pixel of its own for each move of the run."""
    return 100 + index % 1700, 100 + 2 * (index // 1700)


def move_line(index):
    x, y = position(index)
    return json.dumps({"action": "moveTo", "x": x, "y": y})


class Motions:
    """The listener's motion lines: the first server time and local time seen at each pixel."""

    def __init__(self, process):
        self.process = process
        self.first = {}
        self.lock = threading.Lock()
        self.seen = threading.Condition(self.lock)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            line = self.process.lines.get()
            if line is None:
                return
            words = line.split()
            if len(words) != 5 or words[0] != "motion":
                continue
            key = (int(words[1]), int(words[2]))
            with self.lock:
                self.first.setdefault(key, (int(words[3]), float(words[4])))
                self.seen.notify_all()

    def wait(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while key not in self.first:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.seen.wait(left)
            return self.first[key]


PHONE_UID = 65534  # the phone's packets are told from the computer's by their sender's user


def limit_loopback(rate_mbit, one_queue):
    """Every packet of the session crosses loopback. A link has a queue for each direction: the
    phone's packets (sent by PHONE_UID) get a token bucket of their own beside the one that
    carries everything else, the computer's frames to the phone among it. With one_queue both
    directions share one bucket, as on a half-duplex link whose one queue holds both."""
    def tc(*words):
        subprocess.run(["tc", *words], check=True)
    if one_queue:
        tc("qdisc", "replace", "dev", "lo", "root", "tbf", "rate", f"{rate_mbit}mbit", "burst", "64kb",
           "latency", "400ms")
        return
    tc("qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "10")
    for direction in ("10", "20"):
        tc("class", "add", "dev", "lo", "parent", "1:", "classid", f"1:{direction}", "htb", "rate",
           f"{rate_mbit}mbit", "ceil", f"{rate_mbit}mbit", "burst", "64kb")
        # 400 ms of the rate, the single bucket's queue
        tc("qdisc", "add", "dev", "lo", "parent", f"1:{direction}", "bfifo", "limit",
           str(int(rate_mbit * 1e6 / 8 * 0.4)))
    for table in ("iptables", "ip6tables"):  # the session's candidates are on both ::1 and 127.0.0.1
        subprocess.run([table, "-t", "mangle", "-A", "OUTPUT", "-m", "owner", "--uid-owner", str(PHONE_UID),
                        "-j", "CLASSIFY", "--set-class", "1:20"], check=True)


def queued_bytes():
    """Bytes each of loopback's classes carried: {"1:10": n, "1:20": n}."""
    out = subprocess.run(["tc", "-s", "class", "show", "dev", "lo"], capture_output=True, text=True).stdout
    carried, current = {}, None
    for line in out.splitlines():
        words = line.split()
        if words[:2] == ["class", "htb"]:
            current = words[2]
        elif words[:1] == ["Sent"] and current:
            carried[current] = int(words[1])
    return carried


def as_phone_user(session, folder):
    """The phone's session runs as PHONE_UID, with its paired state handed to that user."""
    phone_home = os.path.join(folder, "phone")
    os.chmod(folder, 0o755)
    for place, _, files in os.walk(phone_home):
        for name in [place] + [os.path.join(place, f) for f in files]:
            os.chown(name, PHONE_UID, PHONE_UID)
    session.phone_env = {**session.phone_env, "HOME": phone_home}
    session.phone_command = ["setpriv", f"--reuid={PHONE_UID}", f"--regid={PHONE_UID}", "--clear-groups",
                             *session.phone_command]


def server_delta_ms(server_ms, sent_ms):
    """The X server's 32-bit millisecond time minus the phone's send time, on the same clock."""
    delta = (server_ms - int(sent_ms)) % (1 << 32)
    if delta >= 1 << 31:
        delta -= 1 << 32
    return delta - (sent_ms - int(sent_ms))


def summary(values, noun="moves"):
    if not values:
        return {noun: 0}
    return {noun: len(values), "p50_ms": round(percentile(values, 50), 2),
            "p99_ms": round(percentile(values, 99), 2), "max_ms": round(max(values), 2)}


def run(args):
    if args.rate_mbit:
        limit_loopback(args.rate_mbit, args.one_queue)
    folder = tempfile.mkdtemp(prefix="morlane-clipboard-input-")
    listener = Lines("listener", ["/usr/bin/python3", "-c", LISTENER_APP])
    clipboard_owner = None
    session = None
    try:
        if listener.lines.get(timeout=30) is None:
            raise RuntimeError("the motion listener did not start")
        motions = Motions(listener)
        text = ("0123456789abcdefghijklmnopqrstuvwxyz" * (TEXT_BYTES // 36 + 1))[:TEXT_BYTES]
        clipboard_owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        clipboard_owner.stdin.write(text)
        clipboard_owner.stdin.close()
        session = Session(args.build, folder, "h264", phone_options=["--script", "-", "--heartbeat-ms", "20"],
                          phone_stdin=True, phone=False)
        if args.rate_mbit and not args.one_queue:
            as_phone_user(session, folder)
        session.start_phone()
        phone = session.phone
        # The first move shows that input flows and that the phone's pixels are the screen's.
        written = [position(0)]
        phone.write(move_line(0))
        if motions.wait(position(0), 60) is None:
            raise RuntimeError("the first move never reached the display; phone:\n" + "\n".join(phone.transcript[-20:]))

        pulls = 0
        rounds = []
        for number in range(args.rounds * 2):
            kind = "clipboard" if number % 2 else "alone"
            first = len(written)
            pulls_before = pulls
            stop = threading.Event()
            in_flight = [0.0]

            failure = []

            def puller():
                try:
                    pull_until(stop)
                except Exception as error:  # reported after the round
                    failure.append(error)

            def pull_until(stop):
                nonlocal pulls
                while not stop.is_set():
                    pulls += 1
                    transfer = f"benchpull{pulls:06d}"
                    began = time.monotonic()
                    phone.write(json.dumps({"action": "clipboard", "clipboard": {"version": 1, "op": "pull", "transfer": transfer}}))
                    got = phone.json("clipboard", lambda r: r.get("transfer") == transfer, timeout=60)
                    in_flight[0] += time.monotonic() - began
                    if len(got.get("text", "")) != TEXT_BYTES:
                        raise RuntimeError(f"pull {transfer} answered {got.get('status')!r}, not the whole text")

            thread = None
            if kind == "clipboard":
                thread = threading.Thread(target=puller, daemon=True)
                thread.start()
                time.sleep(0.2)  # the first pull under way
            began = time.monotonic()
            for index in range(first, first + args.moves):
                written.append(position(index))
                phone.write(move_line(index))
                time.sleep(args.interval)
            stop.set()
            if thread:
                thread.join(90)
            if failure:
                lines = [line for line in phone.transcript if '"clipboard"' in line or "scriptError" in line]
                raise RuntimeError(f"{failure[0]}\nthe phone's clipboard lines:\n" + "\n".join(lines[-10:]))
            rounds.append({"kind": kind, "first": first, "last": len(written), "pulls": pulls - pulls_before,
                           "began_ms": began * 1000.0, "seconds": time.monotonic() - began,
                           "pull_seconds": in_flight[0]})
        for key in written[-5:]:
            motions.wait(key, 10)  # the last moves arrive

        sent, echoes = [], []
        for line in phone.transcript:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("event") == "sent" and record.get("action") == "moveTo" and record.get("ok"):
                sent.append(record["sentMs"])
            elif record.get("event") == "echo":
                echoes.append((record["phoneMs"], record["roundTripMs"]))
        if len(sent) != len(written):
            raise RuntimeError(f"{len(written)} moves written, {len(sent)} sent")

        pooled = {"alone": [], "clipboard": []}
        pooled_echo = {"alone": [], "clipboard": []}
        for entry in rounds:
            ended_ms = entry["began_ms"] + entry["seconds"] * 1000.0
            echo = [trip for at, trip in echoes if entry["began_ms"] <= at < ended_ms]
            pooled_echo[entry["kind"]].extend(echo)
            values, missed = [], 0
            for index in range(entry["first"], entry["last"]):
                seen = motions.first.get(written[index])
                if seen is None:
                    missed += 1
                    continue
                values.append(server_delta_ms(seen[0], sent[index]))
            pooled[entry["kind"]].extend(values)
            print(json.dumps({"bench": "clipboard-input-round", "kind": entry["kind"], **summary(values),
                              "missed": missed, "echo": summary(echo, "echoes"), "pulls": entry["pulls"],
                              "pull_share": round(min(1.0, entry["pull_seconds"] / entry["seconds"]), 2)}),
                  flush=True)
        alone, loaded = summary(pooled["alone"]), summary(pooled["clipboard"])
        ratio = loaded["p99_ms"] / alone["p99_ms"] if alone.get("p99_ms") else None
        echo_alone, echo_loaded = summary(pooled_echo["alone"], "echoes"), summary(pooled_echo["clipboard"], "echoes")
        echo_ratio = echo_loaded["p99_ms"] / echo_alone["p99_ms"] if echo_alone.get("p99_ms") else None
        print(json.dumps({"bench": "clipboard-input", "alone": alone, "clipboard": loaded, "pulls": pulls,
                          "p99_ratio": round(ratio, 3) if ratio else None, "target": 1.2,
                          "echo_alone": echo_alone, "echo_clipboard": echo_loaded,
                          "echo_p99_ratio": round(echo_ratio, 3) if echo_ratio else None,
                          "rate_mbit": args.rate_mbit or None,
                          "queues": (1 if args.one_queue else 2) if args.rate_mbit else None,
                          "bytes_to_phone_and_from_it": [queued_bytes().get(c) for c in ("1:10", "1:20")]
                          if args.rate_mbit and not args.one_queue else None, "load": load_average()}))
    finally:
        if session:
            session.close()
        if clipboard_owner:
            clipboard_owner.kill()
            clipboard_owner.wait()
        listener.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each kind, interleaved")
    parser.add_argument("--moves", type=int, default=500, help="moves a round")
    parser.add_argument("--interval", type=float, default=0.015, help="seconds between moves")
    parser.add_argument("--rate-mbit", type=float, default=0,
                        help="limit the namespace's loopback to this rate in each direction, as a slow link")
    parser.add_argument("--one-queue", action="store_true",
                        help="with --rate-mbit: one queue for both directions (half duplex)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    run(args)


if __name__ == "__main__":
    sys.exit(main())
