#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <QList>
#include <QSslCertificate>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Pairing/PhoneSignalSide.hpp"
#include "RemoteShared/Session/SessionMedia.hpp"
#include "RemoteShared/Signaling/SignalingTransport.hpp"
#include "tools/JsonLines.hpp"
#include "tools/phone/PhoneMedia.hpp"
#include "tools/phone/PhoneTrustFile.hpp"

namespace morlane::phone {

using tools::EventPrinter;

// One run of the phone against a computer: either the enrollment from a pairing code through
// the signalling service, or a session request with the stored trust, through the service or
// over the local network. On the local network the phone finds the computer by its advertised
// service name, passes owner admission and, once accepted, proves the one-hop link with the
// computer before the media starts. Reports the outcome through `finished` (the exit status).
// Lives on the main (Qt) thread; only the proof is made on a queue of its own.
class PhoneRun {
public:
    struct Options {
        std::string phoneName = "Morlane phone";
        std::optional<QList<QSslCertificate>> trustedCertificates;
        // A session ends after this many decoded frames (0: once accepted); none: when the
        // computer ends it.
        std::optional<std::int64_t> frames;
        // Sessions over the local network instead of the signalling service.
        bool lan = false;
        // How long the one-hop link proof may take once both endpoints are known.
        std::chrono::milliseconds localProofTimeout{8000};
        // The media peer's settings (picture folder, scripted actions, loopback for tests).
        PhoneMedia::Options media;
        // The feature words the session request announces; none: the usual set.
        std::optional<std::vector<std::string>> features;
        // The session kind asked for: "picture" or "couch".
        std::string mode = "picture";
        // A session ends this long after it was accepted (couch mode sends no frames to count).
        std::optional<double> seconds;
    };

    PhoneRun(Executor& main, EventPrinter& printer, PhoneTrustFile& trust, Options options);
    ~PhoneRun();

    // Enrols with the invitation of a pairing code; on acceptance the computer's trust is stored.
    void pair(const PairInvitation& invitation);
    // Asks the selected computer for a session.
    void session(const PhoneHostTrust& host);
    // A script line read after the start: sent in turn once the media runs.
    void appendScript(PhoneMedia::ScriptStep step);

    std::function<void(int status)> finished;

private:
    void connect(const PairInvitation& invitation);
    void received(const RelayMessage& message);
    void enrollmentStep(const ProtectedMessage& message);
    void sessionStep(const ProtectedMessage& message);
    void startMedia();
    void beginLocalProof();
    void localProofReady(std::shared_ptr<SessionLocalProof> proof);
    void localEndpoint(const LocalProbeEndpoint& endpoint);
    // "lan" once the computer admitted us over the local network, else "relay".
    std::string route() const { return localEpoch_ ? "lan" : "relay"; }
    void end(int status, const std::string& reason);

    Executor& main_;
    EventPrinter& printer_;
    PhoneTrustFile& trust_;
    Options options_;
    MemoryDefaults defaults_;
    std::shared_ptr<SignalingTransport> client_;
    // The local route: the epoch of the computer's admission challenge, the link proof, and the
    // computer's proof endpoint when it arrives before our proof exists.
    std::optional<std::string> localEpoch_;
    SerialQueue proofQueue_{"morlane.local-link-proof"};
    std::shared_ptr<SessionLocalProof> proof_;
    std::optional<LocalProbeEndpoint> pendingEndpoint_;
    TimerHandle proofTimeout_;
    TimerHandle sessionTimeout_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::optional<PhoneEnrollmentRun> enrollment_;
    std::optional<PairInvitation> invitation_;
    std::optional<PhoneSignalSide> side_;
    std::unique_ptr<PhoneMedia> media_;
    bool requested_ = false;
    bool done_ = false;
};

// Reads a pairing code ("quillbox:" and Base64 of the invitation's JSON). Throws
// RemoteError::invalidPairing when it is not one or the invitation does not validate at `now`.
PairInvitation invitationFromPairingCode(const std::string& code, double now);

}  // namespace morlane::phone
