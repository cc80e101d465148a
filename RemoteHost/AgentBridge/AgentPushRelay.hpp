#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QList>
#include <QSslCertificate>

#include "Foundation/Executor.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Records/AgentAlertFrame.hpp"

namespace morlane {

// What became of one push: accepted, or failed with a reason for the event log.
struct AgentPushOutcome {
    bool accepted = false;
    std::string reason;
    static AgentPushOutcome ok() { return {true, {}}; }
    static AgentPushOutcome failed(std::string why) { return {false, std::move(why)}; }
    bool operator==(const AgentPushOutcome&) const = default;
};

// Carries an alert to the owner's phone as a notification through the paired service.
// deliver never throws; its completion runs once, on the main executor.
class AgentPushRelay {
public:
    using Completion = std::function<void(AgentPushOutcome)>;
    virtual ~AgentPushRelay() = default;
    virtual void deliver(const AgentAlert& alert, Completion done) = 0;
};

// Stands in while there is no usable pairing: always declines, at once.
class UnconfiguredAgentPushRelay final : public AgentPushRelay {
public:
    static constexpr const char* kReason = "Push delivery is not configured: no APNs key or push service yet.";
    void deliver(const AgentAlert&, Completion done) override { done(AgentPushOutcome::failed(kReason)); }
};

// Posts the alert to "<origin>/v1/push/event" of the paired signalling service, with the
// pairing's host token as its credential (sent only there, never logged). Redirects are
// refused, TLS is verified (system roots, or the roots the host was given for its service),
// and only a 202 from the very address posted to counts. Used on the main executor (its Qt
// event loop); the network wait does not block it.
class HTTPAgentPushRelay final : public AgentPushRelay {
public:
    static constexpr const char* kRefusedAlert = "This agent event cannot use push.";
    static constexpr const char* kUnavailable = "Push service is unavailable.";
    static constexpr const char* kNotAccepted = "Push service did not accept this notification.";
    static constexpr const char* kHeld = "The service held back a repeated or excess alert.";
    static constexpr int kTimeoutMilliseconds = 12000;
    // The service's answer is one small JSON object; a longer one is not read on, and not accepted.
    static constexpr qint64 kMaximumAnswerBytes = 16384;

    // Nothing unless the pair is paired, its server gives an HTTPS origin, its room and host
    // token are 64 lowercase hexadecimal digits and the room is the token's digest.
    static std::shared_ptr<HTTPAgentPushRelay> make(Executor& main, const HostPair& pair,
                                                    std::optional<QList<QSslCertificate>> trusted = std::nullopt);
    ~HTTPAgentPushRelay() override;

    void deliver(const AgentAlert& alert, Completion done) override;

    const std::string& url() const { return url_; }

    // The request body; nothing for an alert push may not carry.
    static std::optional<Json> body(const AgentAlert& alert, const std::string& room, const std::string& hostToken);
    // The verdict on an answer: its status, whether it came from the address posted to, its body.
    static AgentPushOutcome judge(int status, bool sameUrl, const std::string& body);

private:
    HTTPAgentPushRelay(Executor& main, std::string url, std::string room, std::string hostToken,
                       std::optional<QList<QSslCertificate>> trusted);

    Executor& main_;
    std::string url_;
    std::string room_;
    std::string hostToken_;
    std::optional<QList<QSslCertificate>> trusted_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace morlane
