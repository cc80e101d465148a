/*
 * Puts the local link proof behind the interface the coordinator uses. The builder makes a proof,
 * wraps it and wires its callbacks before returning it. Calls go straight down to the proof, while
 * its events come back up through weak references.
 */
#include "RemoteShared/Session/SessionMedia.hpp"

#include "Foundation/Executor.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalLinkProof.hpp"

namespace morlane {

namespace {

// LocalLinkProof behind the coordinator's proof interface. Its callbacks already arrive on the
// main executor; they are forwarded while this wrapper exists.
class LinkProofSession final : public SessionLocalProof, public std::enable_shared_from_this<LinkProofSession> {
public:
    explicit LinkProofSession(std::shared_ptr<LocalLinkProof> proof) : proof_(std::move(proof)) {}

    // Can't be done in the constructor, where weak_from_this() is still empty. The wrapper owns
    // the proof, so a strong reference in these callbacks would keep both alive for ever.
    void wire() {
        std::weak_ptr<LinkProofSession> weak = weak_from_this();
        proof_->onProven = [weak](const ProvenLocalLink& link) {
            if (auto self = weak.lock(); self && self->onProven) self->onProven(link);
        };
        proof_->onInvalidated = [weak] {
            if (auto self = weak.lock(); self && self->onInvalidated) self->onInvalidated();
        };
        proof_->onLocalNetworkDenied = [weak] {
            if (auto self = weak.lock(); self && self->onLocalNetworkDenied) self->onLocalNetworkDenied();
        };
    }

    void setPeer(const LocalProbeEndpoint& endpoint) override { proof_->setPeer(endpoint); }
    void close() override { proof_->close(); }
    std::string stageSummary() const override { return proof_->stageSummary(); }
    bool isLocalNetworkDenied() const override { return proof_->isLocalNetworkDenied(); }
    LocalProbeEndpoint endpoint() const override { return proof_->endpoint(); }

private:
    std::shared_ptr<LocalLinkProof> proof_;
};

}  // namespace

LocalProofBuilder linkProofBuilder(Executor& main) {
    // The executor is captured by reference and must outlive the builder.
    return [&main](const std::string& room, const std::string& epoch, const std::string& session,
                   const Bytes& key) -> std::shared_ptr<SessionLocalProof> {
        LocalLinkProof::Environment environment;
        environment.main = &main;
        auto proof = LocalLinkProof::make(room, epoch, session, key, environment);
        // A proof that can't be made is reported as null, so the caller must test the result.
        if (!proof) return nullptr;
        auto wrapped = std::make_shared<LinkProofSession>(std::move(proof));
        wrapped->wire();
        return wrapped;
    };
}

}  // namespace morlane
