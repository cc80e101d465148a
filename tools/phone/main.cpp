// morlane-phone: a phone simulator in the phone role. Pairs from a pairing code and asks the
// paired computer for sessions through the signalling service or over the local network,
// printing what it sees as JSON lines on standard output.

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Heap.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "tools/phone/PhoneRun.hpp"

namespace {

// Goes to standard output for --help and to standard error after a bad option. The option names
// are repeated in main's parsing, so a new option has to be added in both places.
constexpr std::string_view kUsage =
    "usage: morlane-phone pair --code CODE [--name NAME] [--ca FILE]\n"
    "       morlane-phone session [--frames N] [--seconds S] [--out DIR] [--script FILE|-] [--files DIR]\n"
    "                             [--send-file FILE] [--request-file] [--features LIST] [--heartbeat-ms N]\n"
    "                             [--native-input] [--causal] [--loopback] [--lan] [--mode picture|couch]\n"
    "                             [--name NAME] [--ca FILE]\n"
    "\n"
    "  pair     enrols with a computer's pairing code and stores its trust\n"
    "  session  asks the paired computer for a session\n"
    "\n"
    "  --code CODE    the pairing code the computer shows (\"quillbox:...\")\n"
    "  --name NAME    the name this phone gives itself\n"
    "  --ca FILE      trust only the certificate authorities in this PEM file for the service\n"
    "  --frames N     end the session after N decoded frames\n"
    "  --seconds S    end the session S seconds after the computer accepted it\n"
    "  --out DIR      write decoded frames to this folder (frame-NNNNNN.ppm)\n"
    "  --script FILE  control actions to send once connected, one JSON object a line;\n"
    "                 a line {\"wait\":S} pauses S seconds before the next; {\"heartbeats\":false}\n"
    "                 stops the regular heartbeats ({\"heartbeats\":true} starts them again);\n"
    "                 \"-\" reads the lines from standard input as they come; with --files,\n"
    "                 {\"sendFile\":PATH}, {\"requestFile\":true} and {\"sendLink\":URL} send a file,\n"
    "                 ask for one and send a link (its answer is printed)\n"
    "  --files DIR    store the files the computer sends in this folder\n"
    "  --send-file FILE  send this file to the computer once connected\n"
    "  --request-file ask the computer for a file once connected\n"
    "  --features LIST  the feature words the session request announces, comma-separated\n"
    "                 (empty: none); the usual set otherwise\n"
    "  --heartbeat-ms N  send a heartbeat every N ms once connected, with a clock probe and\n"
    "                 the screen size 1179x2556; each echo prints its round trip\n"
    "  --native-input stamp the computer's newest input token on each scripted input action;\n"
    "                 needed by script lines that carry a textFocusProbe, which wait for a token\n"
    "  --causal       offer causal input (the features must name input.causal.1): scripted moves\n"
    "                 become motion steps carried by the next discrete action's envelope\n"
    "  --loopback     let the media use loopback addresses (tests on one machine)\n"
    "  --lan          find the computer on the local network and connect there, not through the service\n"
    "  --mode MODE    the session asked for: picture (default) or couch (steering without a picture)\n"
    "\n"
    "Events are printed as JSON lines. The trust is kept in $XDG_DATA_HOME/morlane-phone.\n";

// Returns the exit status 2 so that a caller can write "return badOption(...)" and leave main in
// one step.
int badOption(const std::string& what) {
    std::cerr << "morlane-phone: " << what << "\n" << kUsage;
    return 2;
}

// One script line: a step, nothing for a blank line, or nothing with `problem` set.
std::optional<morlane::phone::PhoneMedia::ScriptStep> scriptLine(const std::string& line, int number, std::string& problem) {
    // A carriage return counts as blank, so an empty line in a file with CRLF endings is skipped
    // too.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
    const std::string where = "--script: line " + std::to_string(number);
    try {
        // The always-present fields may be left out of a script line.
        morlane::Json json = morlane::parseJson(line);
        // The special lines must hold exactly one key. An object with "wait" and a second key is
        // not a pause and is decoded as a control action further down.
        if (json.is_object() && json.size() == 1 && json.contains("wait")) {
            const auto& wait = json.at("wait");
            // The type is tested first because get<double>() throws on a text, and the catch below
            // would then report the wrong problem. Both 0 and 3600 are accepted.
            if (!wait.is_number() || wait.get<double>() < 0 || wait.get<double>() > 3600) {
                problem = where + " waits no number of seconds";
                return std::nullopt;
            }
            // The initializer is positional: the action first, then the pause in seconds, then the
            // heartbeat switch.
            return morlane::phone::PhoneMedia::ScriptStep{std::nullopt, wait.get<double>(), std::nullopt, std::nullopt};
        }
        if (json.is_object() && json.size() == 1 &&
            (json.contains("sendFile") || json.contains("requestFile") || json.contains("sendLink"))) {
            const std::string kind = json.begin().key();
            const morlane::Json& value = json.begin().value();
            // The conditional binds more loosely than ||, so requestFile must be the boolean true
            // while the other two kinds must hold a string. {"requestFile":false} is therefore
            // refused.
            if (kind == "requestFile" ? !value.is_boolean() || !value.get<bool>() : !value.is_string()) {
                problem = where + " needs " + (kind == "requestFile" ? "requestFile true" : kind + " with a text");
                return std::nullopt;
            }
            // For requestFile the value is a boolean, so the text stays empty and the step carries
            // just the kind.
            const std::string text = value.is_string() ? value.get<std::string>() : "";
            if (kind == "sendFile" && !std::filesystem::is_regular_file(text)) {
                problem = where + ": no such file " + text;
                return std::nullopt;
            }
            if (kind == "sendLink" && !morlane::FileFrame::isWellFormedLink(text)) {
                problem = where + ": not an http or https link with a host";
                return std::nullopt;
            }
            morlane::phone::PhoneMedia::ScriptStep step;
            step.file = std::make_pair(kind, text);
            return step;
        }
        if (json.is_object() && json.size() == 1 && json.contains("heartbeats")) {
            if (!json.at("heartbeats").is_boolean()) {
                problem = where + " needs heartbeats true or false";
                return std::nullopt;
            }
            return morlane::phone::PhoneMedia::ScriptStep{std::nullopt, 0, json.at("heartbeats").get<bool>(), std::nullopt};
        }
        const morlane::Json defaults{{"x", 0}, {"y", 0}, {"text", ""}, {"key", ""},
                                     {"modifiers", morlane::Json::array()}, {"epoch", 0}};
        // Fills in missing keys and leaves given ones alone: a line with "x":40 and no "y" keeps
        // 40 and gets y 0. JSON that is not an object goes to fromJson unchanged.
        for (const auto& [key, fallback] : defaults.items()) {
            if (json.is_object() && !json.contains(key)) json[key] = fallback;
        }
        auto action = morlane::RemoteAction::fromJson(json);
        // An epoch of 0 stands for the session's, filled in when the line is sent.
        auto checked = action;
        // Epoch 1 and the token below go into the copy, so that validate() can judge the rest of
        // the line. The action handed back keeps its epoch 0 and gets no token here; both are
        // settled at sending time.
        if (checked.epoch == 0) checked.epoch = 1;
        // A text-focus question rides only on native input: the computer's token is stamped on it
        // when it is sent (--native-input).
        if (morlane::phone::needsInputToken(action)) {
            morlane::NativeInteraction standIn;
            standIn.token = "token";
            checked.interaction = standIn;
        }
        checked.validate();
        return morlane::phone::PhoneMedia::ScriptStep{std::move(action), 0, std::nullopt, std::nullopt};
    } catch (const std::exception&) {
        // Malformed JSON, a field of the wrong type and a failed validation all end here. The
        // caller has to look at `problem`, since an empty result alone may just be a blank line.
        problem = where + " is not a control action";
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    morlane::tuneHeapForLongRuns();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for before any other parsing, so it wins wherever it stands, even behind an
    // unknown command.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    if (args.empty() || (args[0] != "pair" && args[0] != "session")) {
        return badOption(args.empty() ? "no command" : "unknown command \"" + args[0] + "\"");
    }
    const std::string command = args[0];
    std::optional<std::string> code;
    std::optional<std::string> caFile;
    bool scriptFromInput = false;
    morlane::phone::PhoneRun::Options options;
    std::optional<int> probeLine;  // the first script line with a text-focus question
    // Flags without a value are dealt with first and continue; what gets past them takes the
    // following argument through ++i. Repeating an option with a single value overwrites the
    // earlier one, while a second --script file adds its steps after the first.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // With the pair command this test fails and the flag ends as an unknown option below. The
        // conditional yields the field itself, so one assignment serves both flags.
        if ((option == "--native-input" || option == "--causal") && command == "session") {
            (option == "--causal" ? options.media.causal : options.media.nativeInput) = true;
            continue;
        }
        if ((option == "--loopback" || option == "--request-file" || option == "--lan") && command == "session") {
            (option == "--loopback" ? options.media.allowLoopback
             : option == "--lan"    ? options.lan
                                    : options.media.request) = true;
            continue;
        }
        // Gatekeeper for the chain below: an option with a branch there but no entry here is
        // refused before it gets that far, and an entry without a branch would swallow its value
        // silently. --code passes for both commands and is turned down for session in its own
        // branch.
        const bool known = option == "--code" || option == "--ca" || option == "--name" ||
                           (command == "session" && (option == "--frames" || option == "--out" || option == "--script" ||
                                                      option == "--files" || option == "--send-file" ||
                                                      option == "--features" || option == "--heartbeat-ms" ||
                                                      option == "--mode" || option == "--seconds"));
        if (!known) return badOption("unknown option " + option);
        if (i + 1 >= args.size()) return badOption(option + " needs a value");
        // The value is taken as it stands, even when it starts with dashes: "--name --lan" names
        // the phone "--lan".
        const std::string& value = args[++i];
        if (option == "--code") {
            if (command != "pair") return badOption("unknown option " + option);
            code = value;
        } else if (option == "--ca") {
            caFile = value;
        } else if (option == "--name") {
            options.phoneName = value;
        } else if (option == "--frames") {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                return badOption("--frames needs a count");
            }
            // Eighteen digits always fit a 64-bit integer, so stoll cannot overflow. A longer
            // number is cut to its first 18 digits, which is still a huge count. 0 is allowed and
            // ends the session once it is accepted.
            options.frames = std::stoll(value.substr(0, 18));
        } else if (option == "--features") {
            std::vector<std::string> words;
            std::size_t start = 0;
            // For "a,b" the start goes 0, 2, 4 and the loop stops past the size 3. The <= lets
            // "a," reach start 2, where the empty last word is reported. An empty value skips the
            // loop and sets an empty list, which announces no words, unlike leaving the option
            // out.
            while (start <= value.size() && !value.empty()) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                const std::string word = value.substr(start, comma - start);
                if (word.empty()) return badOption("--features: an empty word");
                words.push_back(word);
                start = comma + 1;
            }
            options.features = std::move(words);
        } else if (option == "--mode") {
            if (value != "picture" && value != "couch") return badOption("--mode takes picture or couch");
            options.mode = value;
        } else if (option == "--heartbeat-ms") {
            // The order matters: at most six characters, digits alone, and only then stoi, which
            // can then neither throw nor overflow.
            if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 10) {
                return badOption("--heartbeat-ms needs a count of milliseconds, 10 or more");
            }
            options.media.heartbeatMs = std::stoi(value);
        } else if (option == "--files") {
            std::error_code error;
            // The error code just keeps this call from throwing; the directory test after it
            // decides, so a folder that already exists is fine. The folder is made during parsing
            // and stays even if a later option is refused.
            std::filesystem::create_directories(value, error);
            if (!std::filesystem::is_directory(value)) return badOption("--files: cannot make the folder " + value);
            options.media.files = value;
        } else if (option == "--send-file") {
            // Checked while parsing, so a wrong path ends the program before any connection is
            // tried.
            if (!std::filesystem::is_regular_file(value)) return badOption("--send-file: no such file " + value);
            options.media.send = value;
        } else if (option == "--out") {
            std::error_code error;
            std::filesystem::create_directories(value, error);
            if (!std::filesystem::is_directory(value)) return badOption("--out: cannot make the folder " + value);
            options.media.out = value;
        } else if (option == "--script") {
            // Only noted here, because the notifier that reads standard input needs the
            // application object created further down. Steps from a script file may be given as
            // well.
            if (value == "-") {
                scriptFromInput = true;
                continue;
            }
            std::ifstream file(value);
            if (!file) return badOption("--script: cannot read " + value);
            std::string line;
            // The whole file is checked before the run starts, and its first bad line ends the
            // program. Blank lines yield no step but still count, so the number reported matches
            // the file.
            for (int number = 1; std::getline(file, line); ++number) {
                std::string problem;
                auto step = scriptLine(line, number, problem);
                if (!problem.empty()) return badOption(problem);
                if (step && step->action && morlane::phone::needsInputToken(*step->action)) {
                    // Keeps the first such line; later ones do not replace it.
                    probeLine = probeLine ? probeLine : number;
                }
                if (step) options.media.script.push_back(std::move(*step));
            }
        } else if (option == "--seconds") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // The empty value is tested separately because strtod leaves `end` on the terminator
            // there, as it does after a full parse. "5x" stops at the x and is refused. Writing
            // !(seconds > 0) also turns away NaN, which a <= 0 test would let through.
            if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                return badOption("--seconds needs a number of seconds above 0");
            }
            options.seconds = seconds;
        }
    }
    if (command == "pair" && !code) return badOption("pair needs --code");
    // Can be decided only after the loop, since --native-input may come after --script on the
    // command line.
    if (probeLine && !options.media.nativeInput) {
        return badOption("--script: line " + std::to_string(*probeLine) + " asks about text focus, which needs --native-input");
    }

    // Created after the parsing above, so wrong options return without starting Qt, and before the
    // notifier and the event loop that depend on it.
    QCoreApplication app(argc, argv);
    if (caFile) {
        QFile file(QString::fromStdString(*caFile));
        if (!file.open(QIODevice::ReadOnly)) return badOption("--ca: cannot read " + *caFile);
        const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        // An empty list must not get through: the option would then be set but name no authority
        // at all, which differs from leaving --ca out.
        if (certificates.isEmpty()) return badOption("--ca: no certificate in " + *caFile);
        options.trustedCertificates = certificates;
    }

    // PhoneRun keeps references to the executor, the printer and the trust file, so these three
    // are declared before it and thereby outlive it.
    morlane::QtMainExecutor main;
    morlane::phone::EventPrinter printer(std::cout);
    morlane::phone::PhoneTrustFile trust(morlane::phone::PhoneTrustFile::defaultPath());
    morlane::phone::PhoneRun run(main, printer, trust, options);
    // Set before pair() or session() starts the run. QCoreApplication::exit acts on a running
    // event loop, so the status takes effect once exec() below has been entered.
    run.finished = [&](int status) { QCoreApplication::exit(status); };
    // A script read from standard input line by line as it comes; a bad line is reported and skipped.
    std::unique_ptr<QSocketNotifier> input;
    // Holds the bytes after the last newline until a later read completes the line.
    std::string pending;
    int lineNumber = 0;
    if (scriptFromInput) {
        // The notifier fires from the event loop, so the first line is read after session() below
        // has been called.
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, [&] {
            char buffer[4096];
            const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // 0 is the end of the input and a negative result a failed read. The notifier is
            // switched off for both, because an ended input stays readable and would fire again
            // and again. The session itself goes on.
            if (got <= 0) {
                input->setEnabled(false);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            // One read may bring several lines or part of one. After {"wait":1}, a newline and
            // {"wa, the first line becomes a step and {"wa stays in `pending`.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string problem;
                auto step = scriptLine(line, ++lineNumber, problem);
                if (!problem.empty()) printer.print("scriptError", {{"problem", problem}});
                if (step) run.appendScript(std::move(*step));
            }
        });
    }
    try {
        if (command == "pair") {
            // `code` has a value here, as the check after the option loop refused pair without it.
            // The wall clock is the moment at which the invitation has to be valid.
            run.pair(morlane::phone::invitationFromPairingCode(*code, morlane::Clock::system().wallDate()));
        } else {
            // With no computer selected the program returns before the event loop starts. A trust
            // file that cannot be read or decoded throws instead and ends in the last catch, also
            // with status 1.
            const auto host = trust.selected();
            if (!host) {
                std::cerr << "morlane-phone: no paired computer; run morlane-phone pair first\n";
                return 1;
            }
            run.session(*host);
        }
    } catch (const morlane::RemoteError& error) {
        std::cerr << "morlane-phone: " << error.errorDescription() << "\n";
        // For pair, an unusable pairing code arrives here and gets the same status 2 as a bad
        // option; for session the status is 1.
        return command == "pair" ? 2 : 1;
    } catch (const std::exception& error) {
        std::cerr << "morlane-phone: " << error.what() << "\n";
        return 1;
    }
    // Runs until `finished` calls exit, and returns the status given there as the program's own.
    return QCoreApplication::exec();
}
