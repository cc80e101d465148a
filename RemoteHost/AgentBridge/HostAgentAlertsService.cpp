/*
 * Takes an alert from the bridge, decides whether and how the phone hears of it, and keeps the
 * outcome for the status line. The bridge's handler posts to the main executor, where receive()
 * checks the switch and wraps the reply so that last_ is updated, and dispatch() tries pairing,
 * gate, live session and push in that order. Callbacks that can outlive the service hold a weak
 * copy of life_ and test it before touching members. Separately, it installs the hook script and
 * builds the hook text, quoting the path for the shell and then for JSON.
 */
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"

#include <QCoreApplication>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "Foundation/Clock.hpp"
#include "Foundation/Paths.hpp"

namespace morlane {

namespace {

// An empty file gives an empty string and an unreadable one gives nullopt, so installScript() can
// tell a missing target from an empty one.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string phrase(AgentAlertDisposition disposition) {
    switch (disposition) {
        case AgentAlertDisposition::forwarded: return "told your iPhone";
        case AgentAlertDisposition::pushed: return "notification accepted for your iPhone";
        case AgentAlertDisposition::duplicate: return "already told";
        case AgentAlertDisposition::rateLimited: return "held back: too many this hour";
        case AgentAlertDisposition::noPhone: return "no phone is paired";
        case AgentAlertDisposition::pushUnavailable: return "your iPhone is not in a session, and push is not on yet";
        case AgentAlertDisposition::disabled:
        case AgentAlertDisposition::ignored: return "ignored";
    }
    return "ignored";
}

}  // namespace

HostAgentAlertsService::HostAgentAlertsService(Executor& main, Defaults& defaults, std::filesystem::path directory)
    : main_(main), defaults_(defaults), directory_(std::move(directory)) {
    isOn_ = defaults_.boolValue(kPreferenceKey).value_or(false);
}

HostAgentAlertsService::~HostAgentAlertsService() {
    // Expires the weak copies before the bridge goes, so a task that is still queued on the
    // executor finds the service gone and leaves its members alone.
    life_.reset();
    bridge_.reset();
}

double HostAgentAlertsService::wallNow() const { return now ? now() : Clock::system().wallDate(); }

void HostAgentAlertsService::setOn(bool on) {
    isOn_ = on;
    changed();
}

void HostAgentAlertsService::startBridge() {
    // A running bridge is dropped first, so if the new one fails to start, bridge_ stays null and
    // listening() reports false.
    stopBridge();
    std::weak_ptr<int> life = life_;
    // Captured on its own so the handler, which runs on the bridge's thread, can post without
    // reading a member of the service.
    Executor* main = &main_;
    auto bridge = std::make_unique<AgentAlertBridge>(
        directory_, 3.0, [this, life, main](AgentAlert alert, AgentAlertBridge::Reply reply) {
            // On the bridge's thread: over to the main executor for the decision, and the
            // answer back through the reply.
            main->post([this, life, alert = std::move(alert), reply = std::move(reply)] {
                // The service may have been destroyed while this task was queued; the bridge still
                // gets an answer.
                if (life.expired()) return reply(AgentAlertDisposition::disabled);
                receive(alert, reply);
            });
        });
    try {
        bridge->start();
    } catch (const std::exception&) {
        failure_ = "Agent alerts could not start listening.";
        record("Agent alerts could not start");
        changed();
        return;
    }
    // Stored only after start() returned, so a non-null bridge_ means a bridge that started.
    bridge_ = std::move(bridge);
    failure_.reset();
    record("Agent alerts on: listening on this computer only");
    changed();
}

void HostAgentAlertsService::stopBridge() {
    if (bridge_) {
        bridge_->stop();
        bridge_.reset();
    }
    // A fresh gate with the same limits: what the old one had counted does not carry over to the
    // next start.
    gate_ = AgentAlertGate(gate_.limits());
}

void HostAgentAlertsService::resetLink() {
    if (bridge_) {
        try {
            bridge_->rotateToken();
        } catch (const std::exception&) {
            failure_ = "Could not reset the agent link.";
            changed();
            return;
        }
    }
    record("Agent alert link reset");
}

std::optional<std::string> HostAgentAlertsService::statusLine(double at) const {
    if (!isOn_) return std::nullopt;
    // A failure hides the last outcome until a later startBridge() succeeds and clears it.
    if (failure_) return failure_;
    if (!last_) return "Listening on this computer only";
    const double diff = at - last_->at;
    // A wall clock that was set back makes the difference negative; it then counts as zero and
    // reads "just now".
    const auto age = diff > 0 ? static_cast<std::int64_t>(diff) : 0;
    std::string ageText;
    if (age < 45) {
        ageText = "just now";
    } else if (age < 3600) {
        // Minutes round to the nearest: 89 seconds give 1 and 90 give 2, while 3599 give 60. Hours
        // below are cut down instead, so 7199 seconds read "1 hr ago".
        ageText = std::to_string((age + 30) / 60) + " min ago";
    } else {
        ageText = std::to_string(age / 3600) + " hr ago";
    }
    return std::string(displayName(last_->kind)) + " asked " + ageText + " \u00B7 " + phrase(last_->disposition);
}

void HostAgentAlertsService::receive(const AgentAlert& alert, std::function<void(AgentAlertDisposition)> done) {
    // Answered before the wrapper below exists, so an alert that arrives while the switch is off
    // leaves last_ as it was.
    if (!isOn_) return done(AgentAlertDisposition::disabled);
    std::weak_ptr<int> life = life_;
    // The kind is copied because a push may finish after the alert reference has ended.
    dispatch(alert, [this, life, kind = alert.kind, done](AgentAlertDisposition disposition) {
        if (!life.expired()) {
            last_ = Record{kind, wallNow(), disposition};
            changed();
        }
        // Outside the life check, so the requester is answered even when the service has gone.
        done(disposition);
    });
}

void HostAgentAlertsService::dispatch(const AgentAlert& alert, std::function<void(AgentAlertDisposition)> done) {
    // Comes before the gate, so alerts with no phone to go to are not put to decide().
    if (!hasPairedPhone()) return done(AgentAlertDisposition::noPhone);
    switch (gate_.decide(alert.sessionHash, wallNow())) {
        case AgentAlertGate::Decision::duplicate: return done(AgentAlertDisposition::duplicate);
        case AgentAlertGate::Decision::rateLimited:
            record("An agent alert was held back: too many this hour");
            return done(AgentAlertDisposition::rateLimited);
        case AgentAlertGate::Decision::allow: break;
    }
    const std::string name(displayName(alert.kind));
    // Delivery is tried only in a live session, and a false result falls through to the push
    // below.
    if (isPhoneLive() && deliverToPhone(alert.frame())) {
        record("Told your iPhone that " + name + " needs you");
        return done(AgentAlertDisposition::forwarded);
    }
    // Empty when push cannot be used or has no identity. The value is kept so the callback can
    // tell whether it still matches.
    const auto identity = canUsePush() ? pushIdentity() : std::nullopt;
    if (!identity) return done(AgentAlertDisposition::pushUnavailable);
    std::weak_ptr<int> life = life_;
    push->deliver(alert, [this, life, identity, name, done](AgentPushOutcome outcome) {
        if (life.expired()) return done(AgentAlertDisposition::disabled);
        // The pairing may have changed, or push been switched off, while the request ran.
        if (!canUsePush() || pushIdentity() != identity) return done(AgentAlertDisposition::pushUnavailable);
        if (outcome.accepted) {
            record("Notification accepted for your iPhone: " + name + " needs you");
            return done(AgentAlertDisposition::pushed);
        }
        // The relay's reason goes only to the activity record; the caller gets the general
        // pushUnavailable.
        record("Could not reach a phone that is not in a session: " + outcome.reason);
        done(AgentAlertDisposition::pushUnavailable);
    });
}

std::optional<std::filesystem::path> HostAgentAlertsService::installScript(
    const std::optional<std::filesystem::path>& source) const {
    if (!source) return std::nullopt;
    const auto target = directory_ / "morlane-notify";
    try {
        std::error_code ec;
        // The error_code overload reports a failed check as false instead of throwing, which leads
        // to the attempt to create the folder.
        if (!std::filesystem::is_directory(directory_, ec)) paths::ensureFolder(directory_, paths::kPrivateFolderMode);
        const auto bytes = readWhole(*source);
        if (!bytes) return std::nullopt;
        // A missing target reads as nullopt, which differs from any bytes, so the first install
        // takes this path too.
        if (readWhole(target) != bytes) paths::writeFileAtomically(target, *bytes, paths::kScriptMode);
        // Runs even when the bytes matched, to restore the mode if it was changed since the last
        // install.
        if (::chmod(target.c_str(), paths::kScriptMode) != 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return target;
}

std::optional<std::filesystem::path> HostAgentAlertsService::bundledScript() {
    // applicationDirPath() needs an application object.
    if (!QCoreApplication::instance()) return std::nullopt;
    const std::filesystem::path app = QCoreApplication::applicationDirPath().toStdString();
    if (app.empty()) return std::nullopt;
    // For an executable in /opt/m/bin this tries /opt/m/bin/share first and then /opt/m/share.
    for (const auto& candidate : {app / "share/morlane/agent-hooks/morlane-notify",
                                  app.parent_path() / "share/morlane/agent-hooks/morlane-notify"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string HostAgentAlertsService::shellQuoted(std::string_view path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so this closes the string,
            // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The command is quoted for the shell first and escaped for JSON second, since the reader undoes
// JSON first. The path /a'b becomes '/a'\''b' for the shell and '/a'\\''b' in the JSON text.
std::string HostAgentAlertsService::hooksJSON(std::string_view agent, std::string_view scriptPath) {
    const std::string command = shellQuoted(scriptPath) + " --agent " + std::string(agent);
    std::string c;
    for (char ch : command) {
        if (ch == '\\') {
            c += "\\\\";
        } else if (ch == '"') {
            c += "\\\"";
        } else {
            c += ch;
        }
    }
    const std::string hook = "{ \"hooks\": [ { \"type\": \"command\", \"command\": \"" + c + "\", \"timeout\": 5 } ] }";
    std::string out = "{\n  \"hooks\": {\n    \"PermissionRequest\": [\n      " + hook + "\n";
    // Closes the JSON after the permission hook; any other agent name goes on to get the
    // Notification block as well.
    if (agent == "codex") return out + "    ]\n  }\n}";
    out += "    ],\n    \"Notification\": [\n";
    out += "      { \"matcher\": \"permission_prompt|elicitation_dialog|elicitation_url_dialog\",\n";
    out += "        \"hooks\": [ { \"type\": \"command\", \"command\": \"" + c + "\", \"timeout\": 5 } ] }\n";
    return out + "    ]\n  }\n}";
}

std::string HostAgentAlertsService::hookSetup(std::string_view scriptPath) {
    std::string out = "Morlane agent alerts: hook setup\n\n";
    out += "What it does: when an agent on this computer needs a person, its hook runs morlane-notify, which tells\n";
    out += "Morlane on this computer, which tells your iPhone. It sends only the agent's kind and a hash of its\n";
    out += "session id. Never a prompt, a file name or the agent's own words.\n\nScript: ";
    out += scriptPath;
    out += "\n\nClaude Code: add to ~/.claude/settings.json (or a project's .claude/settings.json)\n";
    out += hooksJSON("claude-code", scriptPath);
    out += "\n\nCodex: add to ~/.codex/hooks.json, then review and trust it with /hooks\n";
    out += hooksJSON("codex", scriptPath);
    // The path is quoted here because this line is meant to be run; the Script line above shows it
    // as it is.
    out += "\n\nThe same JSON is printed by: " + shellQuoted(scriptPath) + " --print-hooks claude-code";
    return out;
}

}  // namespace morlane
