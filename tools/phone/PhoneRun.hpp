#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <QList>
#include <QSslCertificate>

#include "Foundation/Executor.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/PhoneSignalSide.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"
#include "tools/JsonLines.hpp"
#include "tools/phone/PhoneMedia.hpp"
#include "tools/phone/PhoneTrustFile.hpp"

namespace morlane::phone {

using tools::EventPrinter;

// One run of the phone against a computer through the signalling service: either the
// enrollment from a pairing code, or a session request with the stored trust. Reports the
// outcome through `finished` (the exit status). Lives on the main (Qt) thread.
class PhoneRun {
public:
    struct Options {
        std::string phoneName = "Morlane phone";
        std::optional<QList<QSslCertificate>> trustedCertificates;
        // A session ends after this many decoded frames (0: once accepted); none: when the
        // computer ends it.
        std::optional<std::int64_t> frames;
        // The media peer's settings (picture folder, scripted actions, loopback for tests).
        PhoneMedia::Options media;
    };

    PhoneRun(Executor& main, EventPrinter& printer, PhoneTrustFile& trust, Options options);
    ~PhoneRun();

    // Enrols with the invitation of a pairing code; on acceptance the computer's trust is stored.
    void pair(const PairInvitation& invitation);
    // Asks the selected computer for a session.
    void session(const PhoneHostTrust& host);

    std::function<void(int status)> finished;

private:
    void connect(const PairInvitation& invitation);
    void received(const RelayMessage& message);
    void enrollmentStep(const ProtectedMessage& message);
    void sessionStep(const ProtectedMessage& message);
    void startMedia();
    void end(int status, const std::string& reason);

    Executor& main_;
    EventPrinter& printer_;
    PhoneTrustFile& trust_;
    Options options_;
    std::unique_ptr<SignalingClient> client_;
    std::optional<PhoneEnrollmentRun> enrollment_;
    std::optional<PhoneSignalSide> side_;
    std::unique_ptr<PhoneMedia> media_;
    bool requested_ = false;
    bool done_ = false;
};

// Reads a pairing code ("quillbox:" and Base64 of the invitation's JSON). Throws
// RemoteError::invalidPairing when it is not one or the invitation does not validate at `now`.
PairInvitation invitationFromPairingCode(const std::string& code, double now);

}  // namespace morlane::phone
