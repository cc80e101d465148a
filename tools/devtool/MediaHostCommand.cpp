// `morlane-devtool media host`: one host-role media session over standard streams. The local
// signals (offer, candidates) go to standard output as JSON lines in their wire form; the
// peer's signals (answer, candidates) are read from standard input, one JSON line each; state
// words and errors go to standard error as JSON lines. The "desktop" track carries a moving
// synthetic screen. When standard input ends the session is closed in order and the command
// exits. With --audio the desktop's system audio (the monitor of the default PulseAudio sink)
// goes out on "mac-system-output"; with --audio-withheld it is captured but the wish to send it
// is withdrawn at once (the peer receives no sound). With --adapt the host's adaptation loop
// runs on the session's statistics as in the host (ladder, shadow governor, busy policy), each
// change a line on standard error; --trace FILE also records every tick's load sample as a
// JSON line with its time ("at"), the input of `morlane-devtool ladder replay`.
//
//   morlane-devtool media host [--codec h264|hevc] [--size WxH] [--fps N] [--ice URL]...
//       [--ice-username NAME --ice-credential SECRET] [--relay-only] [--audio | --audio-withheld]
//       [--quality balanced|sharp] [--max-kbps N] [--ladder FPS:FRACTION] [--adapt [--trace FILE]]

#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <rtc_base/logging.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteHost/Capture/SystemAudioStream.hpp"
#include "RemoteHost/Media/HostAdaptationLoop.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Media/SyntheticScreenFeed.hpp"
#include "RemoteShared/Media/SystemAudioPeer.hpp"
#include "RemoteShared/Stats/StreamDebug.hpp"
#include "RemoteShared/Video/CodecProbe.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

// Printed to standard output for --help and to standard error after the message for a bad option.
// The limits given here for --max-kbps and --ladder repeat the ones checked in parse() and
// ladderOption(), so a changed limit must be changed in both places.
constexpr const char* kUsage =
    "usage: morlane-devtool media host [--codec h264|hevc] [--size WxH] [--fps N] [--ice URL]...\n"
    "         [--ice-username NAME --ice-credential SECRET] [--relay-only] [--audio | --audio-withheld]\n"
    "         [--quality balanced|sharp] [--max-kbps 1000-60000] [--ladder FPS:FRACTION] [--stream-stats]\n"
    "         [--adapt [--trace FILE]]\n"
    "  Runs one host media session fed by a moving synthetic screen (and with --audio the\n"
    "  system audio of the default PulseAudio sink; withheld: captured, never sent). Local\n"
    "  signals are written to standard output, the peer's signals are read from standard input\n"
    "  (one JSON line each); state words, errors and one line per statistics report go to\n"
    "  standard error. The session closes when standard input ends. --max-kbps caps the encoder\n"
    "  bitrate, --ladder applies a quality ladder state (frame rate 1-240, size fraction 0.1-1)\n"
    "  from the start. --stream-stats turns on the statistics log (QuillboxStreamStats.jsonl in\n"
    "  the caches folder). --adapt runs the host's adaptation loop on the statistics (quality\n"
    "  ladder, shadow sender queue governor, busy policy) and writes each change to standard\n"
    "  error; --trace FILE records each tick's load sample and time (\"at\") as a JSON line, the\n"
    "  input of `morlane-devtool ladder replay`.\n";

// The optional fields tell an option that was not given from any given value, so the bitrate cap,
// ladder state and trace take effect only on request. audioWithheld is only ever true together
// with audio: it changes how the sound is treated, not whether it is captured.
struct Options {
    std::string codec = "h264";
    int width = 1280;
    int height = 720;
    int fps = 30;
    ICEServerConfiguration servers;
    bool relayOnly = false;
    bool streamStats = false;
    bool audio = false;
    bool audioWithheld = false;
    bool help = false;
    StreamQuality quality = StreamQuality::balanced;
    std::optional<int> maxKbps;
    std::optional<LadderState> ladder;
    bool adapt = false;
    std::optional<std::string> trace;
};

// "30:0.5": a ladder state below the top rung.
std::optional<LadderState> ladderOption(const std::string& value) {
    // Splits at the first colon: "30:0.5" gives a rate of 30 and a fraction of 0.5.
    const auto colon = value.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto fps = parseNumber(value.substr(0, colon), 1, 240);
    double fraction = 0;
    try {
        std::size_t used = 0;
        fraction = std::stod(value.substr(colon + 1), &used);
        // stod stops at the first character it cannot use and still succeeds, so the whole rest
        // must be accounted for: "30:0.5x" uses 3 of the 4 characters after the colon and is
        // refused.
        if (used != value.size() - colon - 1) return std::nullopt;
    } catch (const std::exception&) {
        // stod throws when it finds no number or one out of range; "30:" with nothing after the
        // colon ends here.
        return std::nullopt;
    }
    // The range is tested as a negated "inside" check because stod also reads "nan", which fails
    // both comparisons and is refused this way; a plain "outside" check would let it through.
    if (!fps || !(fraction >= 0.1 && fraction <= 1.0)) return std::nullopt;
    return LadderState{1, *fps, fraction, "network"};
}

// nullopt with the message written to `err` on a bad option.
std::optional<Options> parse(std::span<const std::string> args, std::ostream& err) {
    Options o;
    // Returns the empty result of parse() itself, so each check below can report and leave in one
    // statement.
    auto bad = [&](const std::string& what) -> std::optional<Options> {
        err << "morlane-devtool media host: " << what << "\n" << kUsage;
        return std::nullopt;
    };
    // Options without a value are handled first and skip the rest of the body; the others take the
    // next word. A repeated option overwrites the earlier one, except --ice, which adds up, and
    // the audio choice, which is refused. Parsing goes on after --help, so a bad option later on
    // the line still fails.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--relay-only") {
            o.relayOnly = true;
            continue;
        }
        if (name == "--adapt") {
            o.adapt = true;
            continue;
        }
        if (name == "--stream-stats") {
            o.streamStats = true;
            continue;
        }
        if (name == "--audio" || name == "--audio-withheld") {
            // Both spellings set o.audio, so this also refuses the same one given twice.
            if (o.audio) return bad("--audio and --audio-withheld are one choice");
            o.audio = true;
            o.audioWithheld = name == "--audio-withheld";
            continue;
        }
        // The name is checked before a value is looked for, so an unknown last word is reported as
        // unknown and not as lacking a value. A new option with a value must be added here as well
        // as to the chain below.
        if (name != "--codec" && name != "--size" && name != "--fps" && name != "--ice" && name != "--ice-username" &&
            name != "--ice-credential" && name != "--quality" && name != "--max-kbps" && name != "--ladder" &&
            name != "--trace") {
            return bad("unknown option " + name);
        }
        if (i + 1 >= args.size()) return bad("missing value for " + name);
        // The next word is taken whatever it looks like: "--trace --adapt" names a file "--adapt"
        // and does not turn the loop on.
        const std::string& value = args[++i];
        if (name == "--codec") {
            if (value != "h264" && value != "hevc") return bad("bad value for --codec: " + value);
            o.codec = value;
        } else if (name == "--size") {
            const auto size = parsePictureSize(value);
            if (!size) return bad("bad value for --size: " + value);
            std::tie(o.width, o.height) = *size;
        } else if (name == "--fps") {
            const auto v = parseNumber(value, 1, 120);
            if (!v) return bad("bad value for --fps: " + value);
            o.fps = *v;
        } else if (name == "--quality") {
            if (value != "balanced" && value != "sharp") return bad("bad value for --quality: " + value);
            o.quality = value == "sharp" ? StreamQuality::sharp : StreamQuality::balanced;
        } else if (name == "--max-kbps") {
            o.maxKbps = parseNumber(value, 1000, 60000);
            if (!o.maxKbps) return bad("bad value for --max-kbps: " + value);
        } else if (name == "--ladder") {
            o.ladder = ladderOption(value);
            if (!o.ladder) return bad("bad value for --ladder: " + value);
        } else if (name == "--trace") {
            if (value.empty()) return bad("bad value for --trace: an empty path");
            o.trace = value;
        } else if (name == "--ice") {
            o.servers.urls.push_back(value);
        } else if (name == "--ice-username") {
            o.servers.username = value;
        } else {
            // The list of names above leaves only --ice-credential for this branch.
            o.servers.credential = value;
        }
    }
    // Options may come in any order, so rules between two of them can be checked only after the
    // last word.
    if (o.relayOnly && o.servers.urls.empty()) return bad("--relay-only needs a TURN server (--ice turn:...)");
    if (o.trace && !o.adapt) return bad("--trace records the adaptation loop: it needs --adapt");
    return o;
}

// Serialises lines written from several threads.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out) : out_(out) {}
    void write(const Json& value) {
        std::lock_guard hold(lock_);
        // The lock is held through the flush, so lines from different threads do not mix, and a
        // process reading the stream gets each signal at once instead of when a buffer fills.
        out_ << writeJson(value) << "\n" << std::flush;
    }

private:
    std::mutex lock_;
    std::ostream& out_;
};

}  // namespace

// Runs the session on the main queue while the calling thread blocks on standard input. Returns 2
// for bad options, 1 when the trace file cannot be opened, and 0 for help or once the session has
// ended, even if errors were reported along the way.
int mediaHost(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const auto options = parse(arguments, err);
    if (!options) return 2;
    if (options->help) {
        out << kUsage;
        return 0;
    }
    // The media library's own log lines would otherwise land on standard error between the JSON
    // lines.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);

    LineWriter signals(out);
    LineWriter events(err);
    // Settings for this run only. The bitrate cap and the statistics switch reach the session as
    // entries here, so they are set before the probe and the peer are given the pointer.
    MemoryDefaults defaults;
    if (options->maxKbps) defaults.set("QuillboxEncoderCeilingKbps", static_cast<std::int64_t>(*options->maxKbps));
    if (options->streamStats) defaults.set(StreamDebug::kSwitchKey, true);
    SerialQueue main("morlane.devtool.main");

    // The level 5.2 probe decides whether H.264 is offered at level 5.2.
    CodecProbeEnvironment probeEnvironment;
    probeEnvironment.defaults = &defaults;
    NativeCodecCapability level52(probeEnvironment.resolved());
    // Waiting here, before the peer exists, means the offer is not written while the answer is
    // still open.
    level52.waitForLevel52();

    PeerMedia::Options peerOptions;
    peerOptions.isHost = true;
    peerOptions.nativeDesktopCodecs = true;
    peerOptions.fileChannel = true;
    peerOptions.forceRelay = options->relayOnly;
    // All --ice URLs form one server entry and so share one user name and credential; without any
    // the list stays empty.
    if (!options->servers.urls.empty()) peerOptions.servers.push_back(options->servers);
    peerOptions.hevc = options->codec == "hevc";
    peerOptions.hevc444 = false;
    PeerMedia::Environment environment;
    // The environment holds plain pointers to locals. The queue, the defaults and the capability
    // are declared before the peer so that they outlive it.
    environment.main = &main;
    environment.defaults = &defaults;
    environment.level52Capability = &level52;

    OutputFile trace;
    // Opened before the session starts, so a path that cannot be written ends the command before
    // any signal has gone out.
    if (options->trace && !trace.open(*options->trace)) {
        err << "morlane-devtool media host: " << trace.error() << "\n";
        return 1;
    }
    // The adaptation loop's state, on the main queue. The machine's thermal state and power
    // profile stay out of it (nominal, off), so what it does comes from the session alone.
    FixedPowerConditions power;
    std::shared_ptr<HostAdaptationLoop> adaptation;
    // Time of the latest sample. The ladder, busy and governor sinks are not given a time, so
    // their lines carry this one.
    double tickAt = 0;
    // The level last reported; starting at 0, a first status at level 0 writes nothing.
    int governorLevel = 0;

    std::shared_ptr<PeerMedia> peer;
    // Everything from making the peer to its offer runs as one step on the main queue. The
    // callbacks are set before offer(), because a signal raised earlier would have nowhere to go.
    main.sync([&] {
        peer = PeerMedia::make(peerOptions, environment);
        peer->onSignal = [&signals](const MediaSignal& signal) { signals.write(signal.toJson()); };
        peer->onState = [&events](const std::string& word) { events.write(Json{{"state", word}}); };
        if (options->audio) peer->setSystemAudioEnabled(true);
        // The peer stores this function, so it holds the peer weakly; a shared pointer would form
        // a cycle and keep the peer alive after the final reset.
        auto describe = [&events, weak = std::weak_ptr<PeerMedia>(peer)](const StreamStatsReport& report) {
            Json line = Json::object();
            auto put = [&line](const char* key, const auto& value) {
                // A value the report lacks leaves its key out, so a reader can tell "not reported"
                // from a reported 0, which is written.
                if (value) line[key] = Json(*value);
            };
            put("maxKbps", report.maxKbps);
            put("sentKbps", report.sentKbps);
            put("sentFPS", report.sentFPS);
            put("sentWidth", report.sentWidth);
            put("sentHeight", report.sentHeight);
            put("targetFPS", report.targetFPS);
            put("bweCeilingKbps", report.bweCeilingKbps);
            if (auto self = weak.lock()) {
                if (auto format = self->adaptedFormat()) {
                    line["adapted"] = Json::array({format->width, format->height, format->fps});
                }
                // The frame-rate cap as the media library holds it (read back, not our copy).
                const auto connection = self->connection();
                // The empty vector gives both arms of the conditional the same type, so without a
                // connection the loop simply runs zero times.
                for (const auto& sender : connection ? connection->GetSenders()
                                                     : std::vector<rtc::scoped_refptr<webrtc::RtpSenderInterface>>()) {
                    const auto track = sender->track();
                    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) continue;
                    const auto encodings = sender->GetParameters().encodings;
                    if (!encodings.empty() && encodings.front().max_framerate) {
                        line["maxFramerate"] = *encodings.front().max_framerate;
                    }
                }
            }
            events.write(Json{{"report", line}});
        };
        peer->onSenderStatistics = describe;
        if (options->adapt) {
            HostAdaptationLoop::Sinks sinks;
            sinks.sample = [&](const HostLoadSample& sample, double at) {
                // Set before the trace check, so that the other sinks have a current time even
                // without --trace.
                tickAt = at;
                // After the first failed write no more samples are tried, which keeps a full disk
                // from adding an error line on every tick.
                if (!options->trace || trace.failed()) return;
                Json line{{"at", at}};
                line.update(sample.toJson());
                const std::string text = writeJson(line) + "\n";
                if (!trace.write(text.data(), text.size())) events.write(Json{{"error", trace.error()}});
            };
            sinks.ladder = [&](const LadderState& state) {
                events.write(Json{{"at", tickAt}, {"ladder", ladderEventText(state)}, {"rung", state.rung}});
            };
            sinks.busy = [&](const BusyState& state) {
                events.write(Json{{"at", tickAt}, {"busy", std::string(rawValue(state.level))}});
            };
            sinks.governor = [&](const std::string& status, bool) {
                // The handle is captured by reference and is filled only when attach() returns, so
                // a status arriving before that is ignored.
                if (!adaptation || !adaptation->monitor().governor()) return;
                const int level = adaptation->monitor().governor()->level;
                // Statuses that leave the level unchanged are dropped, so a line is written only
                // when the level moves, for example from 0 to 1 and later back to 0.
                if (level == governorLevel) return;
                governorLevel = level;
                events.write(Json{{"at", tickAt}, {"governorLevel", governorLevel}, {"governor", status}});
            };
            adaptation = HostAdaptationLoop::attach(*peer, StreamTuning::tuned(), LadderRules{}, power,
                                                    Clock::system(), std::move(sinks));
            // The loop took the reports; each still gets its line first.
            peer->onSenderStatistics = [describe, adapt = std::move(peer->onSenderStatistics)](
                                           const StreamStatsReport& report) {
                describe(report);
                if (adapt) adapt(report);
            };
        }
        // Rate, quality and ladder state are applied before offer(), so the session has them from
        // its start.
        peer->applyCaptureRate(options->fps, std::nullopt, std::nullopt);
        peer->setStreamQuality(options->quality);
        if (options->ladder) peer->applyLadder(*options->ladder);
        peer->offer();
    });

    std::unique_ptr<SystemAudioStream> audio;
    if (options->audio) {
        // Sending was already enabled before the offer; only the capture starts here. When it
        // fails the session goes on without sound, and the object stays, so the final line still
        // carries the audio counts.
        audio = std::make_unique<SystemAudioStream>(systemAudioPeer(peer));
        audio->onEnded = [&events](const std::string& reason) {
            events.write(Json{{"audio", "ended"}, {"reason", reason}});
        };
        if (const auto error = audio->start()) {
            events.write(Json{{"audio", "unavailable"}, {"reason", *error}});
        } else {
            events.write(Json{{"audio", "started"}, {"source", audio->sourceName()}});
        }
        // Withdrawn only after the capture has started, so that the capture keeps running while
        // the peer receives nothing.
        if (options->audioWithheld) main.sync([&] { peer->setSystemAudioEnabled(false); });
    }

    // The capture queue pushes the synthetic screen at the frame rate.
    SyntheticScreenFeed capture(peer, options->width, options->height, options->fps);

    std::string line;
    // The end of input is what ends the session: the state callback only writes its word, so a
    // connection that fails does not leave this loop.
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            // Parsed on the calling thread, so an unreadable line costs one error line and the
            // loop goes on.
            const auto signal = MediaSignal::fromJson(parseJson(line));
            // The signal is copied because it goes out of scope before the queue may get to it.
            // The peer can be held by reference, since it is reset only in the last step on the
            // same queue.
            main.post([&peer, signal] { peer->receive(signal); });
        } catch (const std::exception& e) {
            events.write(Json{{"error", std::string("unreadable signal: ") + e.what()}});
        }
    }

    // The sources stop before the peer closes, so no new frames or sound are pushed into a closing
    // session. The audio counts are read after the stop to cover the whole run.
    capture.stop();
    SystemAudioCapture::Counts audioCounts;
    if (audio) {
        audio->stop();
        audioCounts = audio->counts();
    }
    main.sync([&] {
        // The loop is attached to the peer, so it goes first, on the queue its sinks run on.
        adaptation.reset();
        peer->close();
    });
    // Closed only after the loop is gone, because its sample sink writes to this file. A write
    // error from earlier shows up here again, since close() reports the stored one.
    if (options->trace && !trace.close()) events.write(Json{{"error", trace.error()}});
    // Both numbers are copied under one lock, so they belong to the same moment.
    const auto [pushed, skipped] = peer->counters()->withLock(
        [](StreamCounters::State& s) { return std::pair(s.pushedFramesTotal, s.snapshot.pushSkipped); });
    Json ended{{"state", "ended"}, {"pushedFrames", pushed}, {"pushSkipped", skipped}};
    if (audio) {
        ended["audioSubmitted"] = audioCounts.submitted;
        ended["audioRefused"] = audioCounts.refused;
    }
    events.write(ended);
    // Dropped on the queue that made the peer; otherwise this reference would be released by the
    // calling thread when the function returns.
    main.sync([&] { peer.reset(); });
    return 0;
}

}  // namespace morlane::devtool
