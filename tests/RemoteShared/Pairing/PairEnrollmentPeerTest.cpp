// Runs our host half of enrollment against an independent phone half written in Python
// (tests/RemoteShared/Pairing/enrollment_peer.py, over python3-cryptography).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"
#include "RemoteShared/Pairing/PhoneIdentity.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// A child process spoken to in lines of JSON over its standard input and output.
class Peer {
public:
    // Starts the program with one pipe to its standard input and one from its standard output.
    // O_CLOEXEC closes the original pipe ends in the child at exec, while the copies made by dup2
    // stay open. Otherwise the child would itself hold the writing end of its input and never see
    // it end.
    explicit Peer(std::vector<std::string> arguments) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            // execvp wants a null-terminated array of writable strings; the pointers refer to the
            // child's own copy of `arguments`. If the program cannot be started, _exit ends the
            // child with 127 without running the exit handlers inherited from the test process.
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
    }
    // The order matters: closing the input first lets a child that is still reading see the end
    // and finish. Waiting before that could block both processes for good. waitpid also collects
    // the exit status, so no zombie process remains.
    ~Peer() {
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const Json& json) {
        // A newline ends a message, so the JSON text itself must be on one line.
        const std::string line = writeJson(json, JsonForm::log) + "\n";
        std::fwrite(line.data(), 1, line.size(), in_);
        // Output to a pipe is buffered, so without the flush the line could stay here while both
        // sides wait for each other.
        std::fflush(in_);
    }
    Json receive() {
        std::string line;
        // An int, not a char, so that EOF stays distinct from the byte 0xFF.
        int c = 0;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (line.empty()) throw std::runtime_error("the peer ended without answering");
        return parseJson(line);
    }

private:
    // Stays -1 when the pipes cannot be made, and the destructor then has no child to wait for.
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

struct HostOutcome {
    bool phoneConfirmed = false;
    PairEnrollment::Keys keys;
    Json peerResult;
    // runHost() replaces this cipher as soon as the session key has been derived.
    SignalCipher sessionCipher{Bytes(32), std::string(64, '0')};
};

// Our host half, message by message, as the session coordinator drives it.
HostOutcome runHost(const std::vector<std::string>& peerOptions, bool tamperHostConfirmation,
                    double now = Clock::system().wallDate()) {
    std::vector<std::string> arguments = {"/usr/bin/python3", MORLANE_SOURCE_DIR "/tests/RemoteShared/Pairing/enrollment_peer.py"};
    arguments.insert(arguments.end(), peerOptions.begin(), peerOptions.end());
    Peer peer(arguments);

    HostIdentityRecord identity{1, hexText::random(), "morlane-" + hexText::random().substr(0, 32)};
    const HostPair pair = HostPair::create("wss://relay.example.net:8443/signal", "Zoë’s “Studio” Mac", identity, now);
    const PairInvitation& invitation = pair.invitation;
    invitation.validate(now, true);
    // Seals the request, the challenge and the proof. From enrollmentReady on, the cipher made
    // from the derived session key takes over.
    const SignalCipher pairCipher(invitation.key, invitation.room);

    // Goes over unsealed, because the phone learns the key and room from this code.
    peer.send(Json{{"pairingCode", invitation.pairingCode()}});

    // enrollmentRequest
    ProtectedMessage opening = pairCipher.open(peer.receive()["sealed"].get<std::string>(), "client");
    EXPECT_EQ(opening.kind, "enrollmentRequest");
    // Empty because the host picks the session ID only after it has read the request.
    EXPECT_EQ(opening.session, "");
    auto request = PairEnrollment::decode<PairEnrollment::Request>(opening.body);
    PairEnrollment::validate(request);
    // Sanitizing a second time must change nothing, which shows that the phone sent the name
    // already sanitized.
    EXPECT_EQ(request.phoneName, PhoneIdentity::sanitized(*request.phoneName));
    const std::string requestID = opening.request;
    const std::string sessionID = hexText::random();
    const PairEnrollment::Ephemeral ephemeral = PairEnrollment::Ephemeral::make();
    // The phone gets just the reveal; the ephemeral object itself stays here and is needed again
    // for derive().
    const PairEnrollment::Challenge challenge{2, ephemeral.reveal};

    // enrollmentChallenge
    peer.send(Json{{"sealed", pairCipher.seal(ProtectedMessage{1, "enrollmentChallenge", requestID, sessionID, 0,
                                                               PairEnrollment::encoded(challenge)},
                                              "host")}});

    // enrollmentProof
    ProtectedMessage proofMessage = pairCipher.open(peer.receive()["sealed"].get<std::string>(), "client");
    EXPECT_EQ(proofMessage.kind, "enrollmentProof");
    // The proof must name the same request and session as the challenge, which ties it to this
    // attempt.
    EXPECT_EQ(proofMessage.request, requestID);
    EXPECT_EQ(proofMessage.session, sessionID);
    auto proof = PairEnrollment::decode<PairEnrollment::Proof>(proofMessage.body);

    HostOutcome outcome;
    // The values exchanged so far go into the derivation, so host and phone must have seen the
    // same ones to end up with equal keys.
    outcome.keys = PairEnrollment::derive(invitation, requestID, sessionID, request, challenge, proof.reveal, ephemeral,
                                          true, now);
    // The phone's confirmation is checked under the phone's role, while the host makes its own
    // below under hostRole.
    outcome.phoneConfirmed = outcome.keys.confirms(proof.confirmation, PairEnrollment::phoneRole);
    outcome.sessionCipher = SignalCipher(outcome.keys.sessionKey, invitation.room);

    // enrollmentReady, or the end of the attempt
    if (outcome.phoneConfirmed) {
        Bytes confirmation = outcome.keys.confirmation(PairEnrollment::hostRole);
        // Changed before sealing, so the message still opens at the phone and the confirmation
        // inside is the one thing wrong with it.
        if (tamperHostConfirmation) confirmation[31] ^= 0x80;
        peer.send(Json{{"sealed", outcome.sessionCipher.seal(ProtectedMessage{1, "enrollmentReady", requestID,
                                                                               sessionID, 0, confirmation},
                                                              "host")}});
    } else {
        // The peer is told about the failure, since the host reads one more line from it in either
        // case.
        peer.send(Json{{"failed", RemoteError::invalidMessage().errorDescription()}});
    }
    outcome.peerResult = peer.receive();
    return outcome;
}

void expectSameKeys(const HostOutcome& outcome) {
    const Json& phone = outcome.peerResult;
    std::cout << "host  comparison code " << outcome.keys.comparisonCode << ", trust key "
              << base64Encode(outcome.keys.trustKey) << "\n"
              << "phone comparison code " << phone["comparisonCode"].get<std::string>() << ", trust key "
              << phone["trustKey"].get<std::string>() << "\n";
    // The peer reports raw keys as base64 text, so the host's bytes are encoded before comparing.
    // The comparison code and the trust token are text on both sides.
    EXPECT_EQ(phone["comparisonCode"].get<std::string>(), outcome.keys.comparisonCode);
    EXPECT_EQ(phone["trustKey"].get<std::string>(), base64Encode(outcome.keys.trustKey));
    EXPECT_EQ(phone["trustToken"].get<std::string>(), outcome.keys.trustToken);
    EXPECT_EQ(phone["sessionKey"].get<std::string>(), base64Encode(outcome.keys.sessionKey));
}

TEST(PairEnrollmentPeerTest, HostAndIndependentPhoneAgreeAndConfirmEachOther) {
    HostOutcome outcome = runHost({}, false);
    expectSameKeys(outcome);
    EXPECT_TRUE(outcome.phoneConfirmed);
    EXPECT_TRUE(outcome.peerResult["hostConfirmed"].get<bool>());

    // The phone's message sealed with the new session key opens here.
    ProtectedMessage ack = outcome.sessionCipher.open(outcome.peerResult["sealedAck"].get<std::string>(), "client");
    EXPECT_EQ(ack.kind, "acceptedAck");
    EXPECT_EQ(ack.body, toBytes("ack"));
}

// The invitation's expiry enters the commitment as JSON text: a round date, a date with a
// fraction and the present time must all read the same on the phone as on the host.
TEST(PairEnrollmentPeerTest, RoundAndFractionalExpiryDatesAgree) {
    // The pair expires one offer lifetime after its creation, so creating it that much earlier
    // yields the wanted date. The fractions .5 and .0625 are exact in binary, so they test how the
    // number is written and not how it was rounded.
    for (double expires : {900000000.0, 800000000.0, 900000000.5, 900000000.0625}) {
        HostOutcome outcome = runHost({}, false, expires - PairInvitation::offerLifetime);
        expectSameKeys(outcome);
        EXPECT_TRUE(outcome.phoneConfirmed) << expires;
        EXPECT_TRUE(outcome.peerResult["hostConfirmed"].get<bool>()) << expires;
    }
}

TEST(PairEnrollmentPeerTest, TamperedPhoneConfirmationFailsAtTheHost) {
    HostOutcome outcome = runHost({"--tamper-confirmation"}, false);
    expectSameKeys(outcome);  // the keys agree; only the proof of them is wrong
    EXPECT_FALSE(outcome.phoneConfirmed);
    // The host stopped after the bad proof and sent no confirmation, so the phone has none to
    // accept.
    EXPECT_FALSE(outcome.peerResult["hostConfirmed"].get<bool>());
}

TEST(PairEnrollmentPeerTest, TamperedHostConfirmationFailsAtThePhone) {
    HostOutcome outcome = runHost({}, true);
    expectSameKeys(outcome);
    // The phone's proof is checked before the host's confirmation is made, so tampering with the
    // latter leaves this result true.
    EXPECT_TRUE(outcome.phoneConfirmed);
    EXPECT_FALSE(outcome.peerResult["hostConfirmed"].get<bool>());
}

}  // namespace
