"""Whole-session benchmarks: the development host streams the display to the phone simulator
through morlane-relay over TLS on loopback.

  latency  glass to glass: xdotool clicks a window that flips its colour; the time from the
           click to the phone's decoding of the first picture showing the new colour (the
           phone's per-picture line, its decodedMs on the same monotonic clock), p50 and p95;
           with the host's and the phone's frame traces (MORLANE_FRAME_TRACE=1), the time each
           change spent in each stage on its way, and the p50 and p95 of each stage
  cpu      the host process's CPU time per encoded frame while the screen changes every frame,
           beside ffmpeg's x11grab + libx264 (zerolatency, no B-frames) on the same content, the
           same cores (taskset) and the same thread count, at the session's preset and at
           ultrafast on both sides, for a redrawing terminal and for moving text; interleaved
           rounds, the ratio of each and its median. ffmpeg runs twice: at libx264's own
           constant quality, and at the rate the session sent (its loopback bytes); the second
           ratio compares the same work at the same bitrate
  memory   the host's resident memory through a long session on moving content

Run by bench/Media/session-bench.sh, which gives it a network namespace with only loopback, a
private D-Bus session with a keyring and a 1920x1080 Xvfb (scripts/with-services).
"""
import argparse
import json
import os
import queue
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FLIP_APP = r'''
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
Gtk.Settings.get_default().set_property("gtk-enable-animations", False)
colours = [(0.9, 0.1, 0.1), (0.1, 0.2, 0.9)]
state = [0]
window = Gtk.Window(title="morlane flip")
window.set_decorated(False)
window.set_default_size(WIDTH, HEIGHT)
window.move(X, Y)
area = Gtk.DrawingArea()
def draw(widget, cr):
    cr.set_source_rgb(*colours[state[0]])
    cr.paint()
    return False
def press(widget, event):
    if event.type != Gdk.EventType.BUTTON_PRESS:  # not the double-click event after it
        return True
    state[0] ^= 1
    area.queue_draw()
    return True
area.connect("draw", draw)
area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
area.connect("button-press-event", press)
window.add(area)
window.connect("destroy", Gtk.main_quit)
def shown(*_):
    print("ready", flush=True)
    return False
window.connect("map-event", shown)
window.show_all()
Gtk.main()
'''

# Moving content (scrolling_page.py beside this file): a screen of dense text, drawn once, that
# scrolls 3 px every 60 Hz frame (a page read while scrolling; pixels move every frame, as in
# ordinary use), at the screen's size (1920x1080 unless the cpu command's --screen says otherwise).
HERE = os.path.dirname(os.path.abspath(__file__))

# The window that flips, on the 1920x1080 screen; the probe point is its centre.
FLIP = {"X": 400, "Y": 300, "WIDTH": 800, "HEIGHT": 500}
PROBE = (FLIP["X"] + FLIP["WIDTH"] // 2, FLIP["Y"] + FLIP["HEIGHT"] // 2)


def now_ms():
    return time.monotonic() * 1000.0  # CLOCK_MONOTONIC, the clock of the phone's decodedMs


class Lines:
    """A process whose standard output is read line by line on a thread of its own."""

    def __init__(self, name, command, env=None, stdin=False):
        self.name = name
        self.lines = queue.Queue()
        self.transcript = []
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        env={**os.environ, **(env or {})}, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.transcript.append(line.rstrip("\n"))
            self.lines.put(line)
        self.lines.put(None)

    def json(self, event=None, match=lambda _: True, timeout=60.0):
        """The next JSON line of the event (any event when None) that matches; fails on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no {event} line; last lines:\n" + "\n".join(self.transcript[-20:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{self.name} ended; last lines:\n" + "\n".join(self.transcript[-20:]))
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if (event is None or record.get("event") == event) and match(record):
                return record

    def write(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def certificates(folder):
    def run(command):
        subprocess.run(command, shell=True, check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign")
    run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > localhost.ext")
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout localhost.key -out localhost.csr "
        "-subj '/CN=localhost'")
    run("openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out localhost.pem "
        "-extfile localhost.ext")


class Session:
    """Relay, paired host and a phone session streaming the display."""

    def __init__(self, build, folder, codec, out=None, host_prefix=(), host_options=(), env=None, phone_options=(),
                 phone_stdin=False, phone=True):
        self.processes = []
        self.env = env or {}
        try:
            self._open(build, folder, codec, out, list(host_prefix), list(host_options), list(phone_options),
                       phone_stdin, phone)
        except BaseException:
            self.close()
            raise

    def _open(self, build, folder, codec, out, host_prefix, host_options, phone_options, phone_stdin, phone):
        certificates(folder)
        ca = os.path.join(folder, "ca.pem")
        relay = self._start("relay", [f"{build}/tools/relay/morlane-relay", "--listen", "127.0.0.1:0", "--cert",
                                      os.path.join(folder, "localhost.pem"), "--key",
                                      os.path.join(folder, "localhost.key")])
        first = relay.lines.get(timeout=20)
        if not first:
            raise RuntimeError("morlane-relay did not start")
        url = first.split()[-1]
        host_env = {"XDG_DATA_HOME": os.path.join(folder, "host"), **self.env}
        phone_env = {"XDG_DATA_HOME": os.path.join(folder, "phone"), **self.env}
        self.host = self._start("host", host_prefix + [
            f"{build}/tools/devtool/morlane-devtool", "host", "--relay", url, "--ca", ca, "--name", "Desk",
            "--display", os.environ["DISPLAY"], "--codec", codec, "--loopback"] + host_options, host_env, stdin=True)
        code = self.host.json("pairing")["code"]
        pairing = self._start("pair", [f"{build}/tools/phone/morlane-phone", "pair", "--code", code, "--ca", ca],
                              phone_env)
        self.host.json("comparison")
        self.host.write("approve")
        if pairing.process.wait(60) != 0:
            raise RuntimeError("pairing failed:\n" + "\n".join(pairing.transcript))
        self.host.json("paired")
        self.host.json("registered")  # again, with the new trust
        self.phone_command = [f"{build}/tools/phone/morlane-phone", "session", "--ca", ca, "--loopback"]
        if out:
            self.phone_command += ["--out", out]
        self.phone_command += phone_options
        self.phone_env = phone_env
        self.phone_stdin = phone_stdin
        if phone:
            self.start_phone()

    def start_phone(self):
        """A phone session; returns once the host captures for it."""
        self.phone = self._start("phone", self.phone_command, self.phone_env, stdin=self.phone_stdin)
        self.host.json("capture", lambda r: r.get("state") == "started")

    def end_phone(self):
        """Ends the phone's session; returns once the host has seen it go."""
        self.phone.stop()
        self.processes.remove(self.phone)
        self.host.json("session", lambda r: r.get("state") in ("disconnected", "ended"))

    def _start(self, name, command, env=None, stdin=False):
        process = Lines(name, command, env, stdin)
        self.processes.append(process)
        return process

    def close(self):
        # The pairing lives in the keyring the run shares: forget it, so that the next session of
        # the run pairs afresh with its own relay.
        host = getattr(self, "host", None)
        if host and host.process.poll() is None:
            try:
                host.write("revoke")
                host.json("pairing", timeout=15)
            except (OSError, TimeoutError, RuntimeError):
                pass
        for process in reversed(self.processes):
            process.stop()


def probe_colour(path):
    """The RGB at the probe point of a binary PPM written by the phone (the stream may be
    scaled down from the 1920x1080 screen)."""
    with open(path, "rb") as f:
        header = f.read(64)
        fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", header)
        width, height = int(fields.group(1)), int(fields.group(2))
        x, y = PROBE[0] * width // 1920, PROBE[1] * height // 1080
        f.seek(fields.end() + (y * width + x) * 3)
        return tuple(f.read(3))


def is_red(rgb):
    return rgb[0] > 150 and rgb[2] < 100


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    low = int(k)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# The stages of one change, in order, as the frame traces name them; each interval of the report
# runs from one stage to the next ("click" is xdotool's start, "shown" the phone's decodedMs).
STAGES = ["click", "damaged", "noticed", "read", "converted", "pushed", "submitted", "coded", "encoded", "packetized",
          "firstPacket", "lastPacket", "decoding", "decoded", "shown"]
INTERVALS = {
    "damaged": "input and repaint (click to the X server's damage)",
    "noticed": "capture notices the damage",
    "read": "read (MIT-SHM)",
    "converted": "convert",
    "pushed": "hand to the media engine",
    "submitted": "media engine to our encoder",
    "coded": "encode (x264)",
    "encoded": "codec's thread to our encoder's queue",
    "packetized": "encoder output to packetized",
    "firstPacket": "pacer and network (first packet at the phone)",
    "lastPacket": "the frame's other packets",
    "decoding": "phone: jitter buffer to the decoder",
    "decoded": "decode",
    "shown": "decoder to the picture's sink",
}


def trace_entries(process):
    entries = []
    for line in process.transcript:
        if '"frameTrace"' not in line:
            continue
        try:
            entries.extend(json.loads(line)["entries"])
        except (ValueError, KeyError):
            continue
    return entries


def stage_times(host_entries, phone_entries, changes):
    """Per change (click ms, shown ms, wire RTP): each stage's time in ms on the shared monotonic
    clock, or None where a trace lacks it (a repeated picture has no capture stages)."""
    by_read, by_frame, submitted, by_local = {}, {}, {}, {}
    for stage, read_us, frame_us, rtp, at_us in host_entries:
        if stage in ("damaged", "noticed", "read", "converted"):
            by_read.setdefault(read_us, {})[stage] = at_us
        elif stage == "pushed":
            by_frame[frame_us] = (read_us, at_us)
        elif stage == "submitted" and rtp is not None:
            submitted[rtp] = (frame_us, at_us)
        elif rtp is not None:
            by_local.setdefault(rtp, {})[stage] = at_us
    by_wire = {}
    for stage, _, _, rtp, at_us in phone_entries:
        if rtp is not None:
            by_wire.setdefault(rtp, {})[stage] = at_us
    # The sender adds one constant offset to the RTP time stamps of a stream: the difference that
    # pairs the most packetized frames with a first packet 0-200 ms later.
    votes = {}
    packetized = sorted((times["packetized"], rtp) for rtp, times in by_local.items() if "packetized" in times)
    arrivals = sorted((times["firstPacket"], rtp) for rtp, times in by_wire.items() if "firstPacket" in times)
    j = 0
    for sent, local in packetized:
        while j < len(arrivals) and arrivals[j][0] < sent:
            j += 1
        for arrived, wire in arrivals[j:j + 4]:
            if arrived - sent > 200_000:
                break
            offset = (wire - local) % 2**32
            votes[offset] = votes.get(offset, 0) + 1
    offset = max(votes, key=votes.get) if votes else None
    rows = []
    for click_ms, shown_ms, wire in changes:
        times = {"click": click_ms * 1000, "shown": shown_ms * 1000}
        times.update(by_wire.get(wire, {}))
        if offset is not None:
            local = (wire - offset) % 2**32
            times.update(by_local.get(local, {}))
            if local in submitted:
                frame_us, times["submitted"] = submitted[local]
                if frame_us in by_frame:
                    read_us, times["pushed"] = by_frame[frame_us]
                    times.update(by_read.get(read_us, {}))
        rows.append({stage: (times[stage] / 1000.0 if stage in times else None) for stage in STAGES})
    return rows


def stage_report(rows):
    """The p50 and p95 of each interval over the changes that have both of its ends."""
    report = []
    for i, stage in enumerate(STAGES[1:], start=1):
        values = []
        for row in rows:
            if row[stage] is None:
                continue
            before = next((row[s] for s in reversed(STAGES[:i]) if row[s] is not None), None)
            if before is not None:
                values.append(row[stage] - before)
        if values:
            report.append({"bench": "glass-to-glass-stage", "stage": stage, "what": INTERVALS[stage],
                           "changes": len(values), "p50_ms": round(percentile(values, 50), 2),
                           "p95_ms": round(percentile(values, 95), 2), "max_ms": round(max(values), 2)})
    return report


def latency(args):
    folder = tempfile.mkdtemp(prefix="morlane-g2g-")
    out = os.path.join(folder, "pictures")
    os.makedirs(out)
    app = FLIP_APP
    for key, value in FLIP.items():
        app = app.replace(key, str(value))
    flip = Lines("flip", ["/usr/bin/python3", "-c", app])
    session = None
    try:
        flip.lines.get(timeout=20)
        # The pointer rests inside the window, away from the probe point (the picture shows it).
        subprocess.run(["xdotool", "mousemove", str(FLIP["X"] + 40), str(FLIP["Y"] + 40)], check=True)
        env = {"MORLANE_FRAME_TRACE": "1"} if args.stages else {}
        session = Session(args.build, folder, args.codec, out, env=env)
        red = True  # the window starts red
        # Wait for the first picture that shows the window.
        deadline = time.monotonic() + 60
        seen = None
        while seen is None or not is_red(seen):
            if time.monotonic() > deadline:
                raise TimeoutError(f"no picture shows the red window at {PROBE}; the last had {seen}")
            frame = session.phone.json("frame", timeout=60)
            if "file" in frame:
                seen = probe_colour(frame["file"])
                os.remove(frame["file"])
        time.sleep(args.settle)
        times = []
        changes = []
        sizes = set()
        missed = 0
        for _ in range(args.changes):
            time.sleep(random.uniform(0.2, 0.4))
            # Pictures of the old colour still on their way are read and dropped.
            while True:
                try:
                    line = session.phone.lines.get_nowait()
                except queue.Empty:
                    break
                record = json.loads(line) if line and line.startswith("{") else {}
                if record.get("file"):
                    os.remove(record["file"])
            red = not red
            started = now_ms()
            subprocess.run(["xdotool", "click", "1"], check=True)
            deadline = time.monotonic() + 5
            while True:
                try:
                    frame = session.phone.json("frame", timeout=max(0.01, deadline - time.monotonic()))
                except TimeoutError:
                    missed += 1
                    break
                path = frame.get("file")
                if not path:
                    continue
                showing = is_red(probe_colour(path)) == red
                os.remove(path)
                if showing:
                    times.append(frame["decodedMs"] - started)
                    changes.append((started, frame["decodedMs"], frame["rtp"]))
                    sizes.add(f"{frame['width']}x{frame['height']}")
                    break
        if args.stages:
            time.sleep(1.5)  # the host prints its trace once a second
            rows = stage_times(trace_entries(session.host), trace_entries(session.phone), changes)
            # Each change's stages, in ms from its click.
            for row in rows:
                print(json.dumps({"bench": "glass-to-glass-change",
                                  **{k: (round(v - row["click"], 2) if v is not None else None)
                                     for k, v in row.items()}}))
            for line in stage_report(rows):
                print(json.dumps(line))
        print(json.dumps({"bench": "glass-to-glass", "codec": args.codec, "changes": args.changes,
                          "measured": len(times), "missed": missed, "picture": sorted(sizes),
                          "p50_ms": round(percentile(times, 50), 1), "p95_ms": round(percentile(times, 95), 1),
                          "min_ms": round(min(times), 1), "max_ms": round(max(times), 1),
                          "mean_ms": round(statistics.mean(times), 1), "load": load_average()}))
    finally:
        if session:
            session.close()
        flip.stop()
        shutil.rmtree(folder, ignore_errors=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The two contents of the CPU comparison, the same for both sides. "terminal": xterm scrolling
# `yes`, which redraws every frame although its pixels hardly change (x264 codes skipped blocks);
# "moving": a full screen of dense text scrolling 3 px per frame.
def contents(screen):
    width, height = screen
    return {
        "terminal": ["xterm", "-geometry", "240x80+0+0", "-e", "yes"],
        "moving": ["/usr/bin/python3", os.path.join(HERE, "scrolling_page.py"), str(width), str(height)],
    }


def private_display(screen, cores):
    """An Xvfb of the given size on the given cores beside the one of scripts/with-services; its
    process and name."""
    read, write = os.pipe()
    server = subprocess.Popen(["taskset", "-c", cores, "Xvfb", "-displayfd", str(write), "-screen", "0",
                               f"{screen[0]}x{screen[1]}x24", "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number
# The session's own preset, and ultrafast on both sides (the speed-over-quality property on).
PRESETS = {"session": "superfast", "ultrafast": "ultrafast"}


def ours_per_frame(args, preset, folder):
    """The host's CPU per encoded frame, the host pinned to the measured cores."""
    defaults = os.path.join(folder, "defaults.json")
    with open(defaults, "w") as f:
        json.dump({"QuillboxEncoderPrioritizeSpeed": preset == "ultrafast"}, f)
    session = Session(args.build, folder, args.codec, host_prefix=["taskset", "-c", args.cores],
                      host_options=["--defaults", defaults])
    try:
        host_pid = session.host.process.pid
        time.sleep(args.settle)  # rate control and the capture settle

        def fresh_stats():
            # The host prints a statistics line each second: the next one to come, not a queued one.
            while not session.host.lines.empty():
                session.host.lines.get_nowait()
            record = session.host.json("stats")
            return record, cpu_seconds(host_pid), time.monotonic()

        first, cpu_start, wall_start = fresh_stats()
        sent_start = loopback_bytes()
        where = sampled_shares(host_pid, args.seconds, folder) if args.where else None
        if where is None:
            time.sleep(args.seconds)
        last, cpu_end, wall_end = fresh_stats()
        sent_end = loopback_bytes()
        size = last_picture_size(session)  # the size the stream settled at
    finally:
        session.close()
    frames = last["encodedFrames"] - first["encodedFrames"]
    pushed = last.get("pushedFrames", 0) - first.get("pushedFrames", 0)
    seconds = wall_end - wall_start
    kbps = (sent_end - sent_start) * 8 / 1000 / seconds
    return (cpu_end - cpu_start) * 1000 / max(1, frames), frames / seconds, size, pushed / seconds, kbps, where


# The host's threads by what they do, by the names the threads carry. x264's slice threads take
# the name of the media library's encoder queue that starts them, and x264 runs on that queue too.
THREAD_GROUPS = {
    "encoder": ("EncoderQueue", "video.encoder", "encoder-selecti"),
    "capture": ("morlane.capture",),
    "sending": ("webrtc.network", "TaskQueuePacedS", "rtp_send_contro", "webrtc.worker", "encoder-callbac"),
    "audio": ("AudioEncoder", "pulse.monitor", "audio.device"),
}


def sampled_shares(pid, seconds, folder):
    """Shares of the host's processor time by group of threads over `seconds`, from perf's samples
    (threads that end meanwhile, as x264's do when the encoder is opened again, still count)."""
    data = os.path.join(folder, "perf.data")
    subprocess.run(["perf", "record", "-q", "-F", "499", "-p", str(pid), "-o", data, "--", "sleep", str(seconds)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    report = subprocess.run(["perf", "report", "-i", data, "--sort", "comm", "--stdio", "-q"],
                            capture_output=True, text=True, check=True).stdout
    shares = {}
    for line in report.splitlines():
        m = re.match(r"\s*([0-9.]+)%\s+(.*\S)", line)
        if m:
            group = next((g for g, names in THREAD_GROUPS.items() if m.group(2) in names), "other")
            shares[group] = shares.get(group, 0.0) + float(m.group(1)) / 100
    return shares


def last_picture_size(session):
    """(width, height) of the phone's last decoded picture, or None before the first."""
    for line in reversed(session.phone.transcript):
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("event") == "frame":
            return record["width"], record["height"]
    return None


def loopback_bytes():
    """Bytes sent on the namespace's loopback: the stream, with the phone's feedback and the
    relay's few messages beside it."""
    with open("/proc/net/dev") as f:
        for line in f:
            if line.strip().startswith("lo:"):
                return int(line.split(":")[1].split()[8])
    return 0


def ffmpeg_per_frame(args, preset, fps, size, kbps=None):
    """ffmpeg's x11grab + libx264 with the session's encoder shape (zerolatency: sliced threads,
    no lookahead, no B-frames) and the same thread count, on the same cores, doing the session's
    work: grabbing at the frame rate the session encoded at and scaling (bilinear, as the capture
    does) to the size its stream settled at. At libx264's own constant quality, or with `kbps` at
    the session's average rate (its rate-control shape: peaks up to twice the rate, a second's
    buffer). Its CPU per frame and the rate it coded at (kbit/s)."""
    rate = max(1, round(fps))
    count = max(1, int(args.seconds * rate))
    command = ["taskset", "-c", args.cores, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info",
               "-f", "x11grab", "-framerate", str(rate), "-video_size", args.screen, "-i", os.environ["DISPLAY"],
               "-frames:v", str(count)]
    if size and "x".join(map(str, size)) != args.screen:
        command += ["-vf", f"scale={size[0]}:{size[1]}:flags=bilinear"]
    command += ["-c:v", "libx264", "-preset", PRESETS[preset], "-tune", "zerolatency", "-bf", "0",
                "-threads", str(args.threads)]
    if kbps:
        command += ["-b:v", f"{round(kbps)}k", "-maxrate", f"{round(2 * kbps)}k", "-bufsize", f"{round(kbps)}k"]
    command += ["-f", "null", "-", "-benchmark"]
    bench = subprocess.run(command, capture_output=True, text=True).stderr
    m = re.search(r"utime=([0-9.]+)s stime=([0-9.]+)s", bench)
    video = re.search(r"video:\s*([0-9]+)kB", bench)
    if not m or not video:
        raise RuntimeError("ffmpeg printed no benchmark or size line:\n" + bench[-2000:])
    return (float(m.group(1)) + float(m.group(2))) * 1000 / count, int(video.group(1)) * 8.192 / (count / rate)


def cpu(args):
    """Rounds of ours then ffmpeg's, interleaved, for every content and preset; one JSON line per
    pair and a summary line per content and preset with the median ratio."""
    if args.codec != "h264":
        raise SystemExit("the comparison with ffmpeg's libx264 is for --codec h264")
    screen = tuple(int(v) for v in args.screen.split("x"))
    # A display of its own, off the measured cores like the content: its one thread copies every
    # frame the content draws and every frame grabbed (at 3840x2160, 33 MB each).
    server, os.environ["DISPLAY"] = private_display(screen, args.other_cores)
    try:
        cpu_rounds(args, screen)
    finally:
        server.terminate()
        server.wait()


def cpu_rounds(args, screen):
    ratios = {}
    chosen = contents(screen)
    for round_number in range(1, args.rounds + 1):
        for content_name, command in chosen.items():
            if content_name not in args.contents.split(","):
                continue
            for preset in PRESETS:
                if preset not in args.presets.split(","):
                    continue
                folder = tempfile.mkdtemp(prefix="morlane-cpu-")
                # The content and the other processes stay off the measured cores.
                content = subprocess.Popen(["taskset", "-c", args.other_cores] + command,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(1)
                    ours, fps, size, pushed_fps, kbps, where = ours_per_frame(args, preset, folder)
                    theirs, their_kbps = ffmpeg_per_frame(args, preset, fps, size)
                    same_rate, same_rate_kbps = ffmpeg_per_frame(args, preset, fps, size, kbps)
                finally:
                    content.terminate()
                    content.wait()
                    shutil.rmtree(folder, ignore_errors=True)
                ratios.setdefault((content_name, preset), []).append((ours / theirs, ours / same_rate))
                print(json.dumps({"bench": "host-cpu-per-frame", "round": round_number, "content": content_name,
                                  "preset": PRESETS[preset], "screen": args.screen, "cores": args.cores,
                                  "threads": args.threads,
                                  "seconds": args.seconds, "fps": round(fps, 1), "pushed_fps": round(pushed_fps, 1),
                                  "size": f"{size[0]}x{size[1]}" if size else None, "ours_ms": round(ours, 2),
                                  "ffmpeg_ms": round(theirs, 2), "ratio": round(ours / theirs, 2),
                                  "kbps": round(kbps), "ffmpeg_kbps": round(their_kbps),
                                  "ffmpeg_same_rate_ms": round(same_rate, 2),
                                  "ffmpeg_same_rate_kbps": round(same_rate_kbps),
                                  "ratio_same_rate": round(ours / same_rate, 2), "load": load_average()}), flush=True)
                if where:
                    # What the encoder and the capture alone cost beside ffmpeg's whole run.
                    alone = ours * (where.get("encoder", 0) + where.get("capture", 0))
                    print(json.dumps({"bench": "host-cpu-where", "round": round_number, "content": content_name,
                                      "preset": PRESETS[preset],
                                      "ms": {group: round(ours * share, 2) for group, share in where.items()},
                                      "encoder_and_capture_ratio": round(alone / theirs, 2),
                                      "encoder_and_capture_ratio_same_rate": round(alone / same_rate, 2)}),
                          flush=True)
    for (content_name, preset), pairs in ratios.items():
        values = [v for v, _ in pairs]
        same_rate = [v for _, v in pairs]
        print(json.dumps({"bench": "host-cpu-per-frame-summary", "content": content_name,
                          "preset": PRESETS[preset], "rounds": len(values),
                          "ratio_median": round(statistics.median(values), 2),
                          "ratio_min": round(min(values), 2), "ratio_max": round(max(values), 2),
                          "ratio_same_rate_median": round(statistics.median(same_rate), 2),
                          "target": 1.0 if preset == "ultrafast" else 0.8}))


def resident_parts_kib(pid):
    """VmRSS and its parts: anonymous (the heap and thread stacks), file-backed, shared memory
    (the capture's shared images)."""
    parts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                parts[key] = int(line.split()[1])
    return parts


def ffmpeg_resident_kib(seconds):
    """ffmpeg's x11grab + libx264 on the same screen at 1920x1080, 60 frames a second, the session's
    preset, zerolatency and four threads: its largest VmRSS, sampled every second for `seconds`."""
    command = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
               "-video_size", "1920x1080", "-i", os.environ["DISPLAY"], "-t", str(seconds), "-c:v", "libx264",
               "-preset", PRESETS["session"], "-tune", "zerolatency", "-bf", "0", "-threads", "4", "-f", "null", "-"]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    largest = 0
    try:
        while process.poll() is None:
            time.sleep(1)
            try:
                largest = max(largest, resident_parts_kib(process.pid).get("VmRSS", 0))
            except FileNotFoundError:
                break
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait()
    return largest


def memory(args):
    """The host's resident memory through a long session on moving content: a sample every 10 s,
    the first minute's largest against the last sample; then ffmpeg's on the same content."""
    folder = tempfile.mkdtemp(prefix="morlane-memory-")
    content = subprocess.Popen(contents((1920, 1080))["moving"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = None
    # The allocator's own account beside each sample, when the sampler is built.
    sampler = os.path.join(args.build, "bench", "libmorlane_heap_sampler.so")
    heap_file = os.path.join(folder, "heap.jsonl")
    prefix = ["env", f"LD_PRELOAD={sampler}", f"MORLANE_HEAP_SAMPLES={heap_file}"] if os.path.exists(sampler) else []
    try:
        time.sleep(1)
        session = Session(args.build, folder, args.codec, host_prefix=prefix)
        pid = session.host.process.pid
        started = time.monotonic()
        samples = []
        while time.monotonic() - started < args.minutes * 60:
            time.sleep(10)
            parts = resident_parts_kib(pid)
            samples.append((round(time.monotonic() - started), parts.get("VmRSS", 0)))
            heap = {}
            if os.path.exists(heap_file):
                with open(heap_file) as f:
                    lines = f.read().splitlines()
                if lines:
                    heap = {key: value // 1024 if key not in ("seconds", "arenas", "mapped_blocks") else value
                            for key, value in json.loads(lines[-1]).items()}
            size = last_picture_size(session)
            print(json.dumps({"bench": "host-resident-sample", "seconds": samples[-1][0],
                              "picture": f"{size[0]}x{size[1]}" if size else None,
                              "rss_kib": samples[-1][1], "anon_kib": parts.get("RssAnon"),
                              "file_kib": parts.get("RssFile"), "shmem_kib": parts.get("RssShmem"),
                              "heap_kib": heap}), flush=True)
        first_minute = max(kib for seconds, kib in samples if seconds <= 60)
        # The first minute holds the start's own peak (before the first trim); the sample at the
        # minute's end is the steady figure to grow from.
        at_minute = [kib for seconds, kib in samples if seconds <= 60][-1]
        last = samples[-1][1]
        print(json.dumps({"bench": "host-resident", "codec": args.codec, "minutes": args.minutes,
                          "first_minute_kib": first_minute, "at_60s_kib": at_minute, "last_kib": last,
                          "ratio": round(last / first_minute, 3), "ratio_to_60s": round(last / at_minute, 3),
                          "target": 1.05, "load": load_average()}))
        session.close()
        session = None
        theirs = ffmpeg_resident_kib(args.ffmpeg_seconds)
        print(json.dumps({"bench": "ffmpeg-resident", "preset": PRESETS["session"], "seconds": args.ffmpeg_seconds,
                          "largest_kib": theirs, "ours_last_kib": last,
                          "ratio": round(last / theirs, 3) if theirs else None, "target": 1.5,
                          "load": load_average()}))
    finally:
        if session:
            session.close()
        content.terminate()
        content.wait()
        shutil.rmtree(folder, ignore_errors=True)


def settled_rss_kib(pid, seconds):
    """The host's resident parts after `seconds` (longer than the host's heap trimming period, so
    what a session freed has had its chance to go back)."""
    time.sleep(seconds)
    return resident_parts_kib(pid)


def last_heap_sample(heap_file):
    """The heap sampler's newest line in KiB (counts as they are), or {} without the sampler."""
    if not os.path.exists(heap_file):
        return {}
    with open(heap_file) as f:
        lines = f.read().splitlines()
    if not lines:
        return {}
    return {key: value // 1024 if key not in ("seconds", "arenas", "mapped_blocks") else value
            for key, value in json.loads(lines[-1]).items()}


def keep_smaps(pid, folder, name):
    """A copy of the host's /proc/PID/smaps, to tell afterwards which mappings grew."""
    if folder:
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(f"/proc/{pid}/smaps", os.path.join(folder, f"{name}.smaps"))


def sessions(args):
    """Many sessions one after another with one host: its resident memory idle (paired, no phone)
    and after each session, once the heap trimming has run."""
    folder = tempfile.mkdtemp(prefix="morlane-sessions-")
    content = subprocess.Popen(contents((1920, 1080))["moving"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = None
    # The allocator's own account beside each sample, when the sampler is built; sampled every
    # 2 s so that the settle's last sample is the one read.
    sampler = os.path.join(args.build, "bench", "libmorlane_heap_sampler.so")
    heap_file = os.path.join(folder, "heap.jsonl")
    prefix = (["env", f"LD_PRELOAD={sampler}", f"MORLANE_HEAP_SAMPLES={heap_file}", "MORLANE_HEAP_SAMPLE_SECONDS=2"]
              if os.path.exists(sampler) else [])
    try:
        time.sleep(1)
        session = Session(args.build, folder, args.codec, phone=False, host_prefix=prefix)
        pid = session.host.process.pid
        idle = settled_rss_kib(pid, args.settle)
        keep_smaps(pid, args.smaps, "0")
        print(json.dumps({"bench": "host-sessions-sample", "session": 0, "rss_kib": idle.get("VmRSS"),
                          "anon_kib": idle.get("RssAnon"), "file_kib": idle.get("RssFile"),
                          "heap_kib": last_heap_sample(heap_file)}), flush=True)
        samples = []
        for number in range(1, args.count + 1):
            session.start_phone()
            time.sleep(args.seconds)
            during = resident_parts_kib(pid)
            session.end_phone()
            after = settled_rss_kib(pid, args.settle)
            keep_smaps(pid, args.smaps, str(number))
            samples.append(after.get("VmRSS", 0))
            print(json.dumps({"bench": "host-sessions-sample", "session": number, "during_kib": during.get("VmRSS"),
                              "rss_kib": after.get("VmRSS"), "anon_kib": after.get("RssAnon"),
                              "file_kib": after.get("RssFile"), "heap_kib": last_heap_sample(heap_file)}),
                  flush=True)
        plateau = max(samples[-3:])
        print(json.dumps({"bench": "host-sessions", "codec": args.codec, "sessions": args.count,
                          "seconds_each": args.seconds, "idle_kib": idle.get("VmRSS"), "highest_kib": max(samples),
                          "plateau_kib": plateau, "ratio": round(plateau / idle.get("VmRSS"), 3), "target": 1.5,
                          "load": load_average()}))
    finally:
        if session:
            session.close()
        content.terminate()
        content.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    commands = parser.add_subparsers(dest="command", required=True)
    run_latency = commands.add_parser("latency")
    run_latency.add_argument("--changes", type=int, default=100)
    run_latency.add_argument("--settle", type=float, default=0,
                             help="seconds between the first picture and the first change (the stream's opening rate ramp)")
    run_latency.add_argument("--no-stages", dest="stages", action="store_false",
                             help="without the frame traces and the per-stage report")
    run_cpu = commands.add_parser("cpu")
    run_memory = commands.add_parser("memory")
    run_memory.add_argument("--minutes", type=float, default=10)
    run_memory.add_argument("--ffmpeg-seconds", type=float, default=60, help="ffmpeg's run on the same content")
    run_sessions = commands.add_parser("sessions")
    run_sessions.add_argument("--count", type=int, default=12)
    run_sessions.add_argument("--seconds", type=float, default=20, help="each session's streaming time")
    run_sessions.add_argument("--settle", type=float, default=12,
                              help="wait after each session before the sample (over the 10 s trim period)")
    run_sessions.add_argument("--smaps", help="a folder to keep the host's smaps in, idle (0.smaps) and after each session")
    for command in (run_latency, run_cpu, run_memory, run_sessions):
        command.add_argument("--codec", default="h264", choices=["h264", "hevc"])
    run_cpu.add_argument("--seconds", type=float, default=10)
    run_cpu.add_argument("--settle", type=float, default=15,
                         help="seconds before measuring: the stream's opening size steps and their key frames")
    run_cpu.add_argument("--rounds", type=int, default=5)
    run_cpu.add_argument("--cores", default="0-3", help="the cores of the host and of ffmpeg")
    run_cpu.add_argument("--other-cores", default="4-7", help="the content's and its display's cores")
    run_cpu.add_argument("--threads", type=int, default=4, help="ffmpeg's threads: the session's x264 runs four")
    run_cpu.add_argument("--screen", default="1920x1080",
                         help="the screen's size; another than 1920x1080 runs on a private Xvfb of that size")
    run_cpu.add_argument("--contents", default="terminal,moving", help="which contents, comma-separated")
    run_cpu.add_argument("--presets", default="session,ultrafast", help="which presets, comma-separated")
    run_cpu.add_argument("--where", action="store_true",
                         help="also sample the host with perf and give its time a frame by group of threads")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    {"latency": latency, "cpu": cpu, "memory": memory, "sessions": sessions}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
