/*
 * Carries signalling messages directly between host and phone over a local stream, with no relay
 * in between. The host listens and may hold several unadmitted connections; the phone opens one.
 * On each, framed and sealed messages run the exchange localChallenge, localProof, localAck, after
 * which one link is admitted and carries localSignal messages. Network callbacks are posted to the
 * main executor with the run they belong to, and close starts a new run, so late callbacks fall
 * away. To the owner the transport produces the registered, ice and peer messages itself.
 */
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"

#include <algorithm>
#include <map>

#include "RemoteShared/Pairing/LocalSignalFraming.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {

constexpr auto kPhoneAuthenticationTimeout = std::chrono::seconds(20);

const Log& transportLog() {
    static const Log log("localsignaling");
    return log;
}

// Accepts only well-formed UTF-8 and so refuses stray or missing continuation bytes, overlong
// forms, surrogates and values above 0x10FFFF. Empty input is valid.
bool isValidUtf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for a length of
        // 2, 3 or 4. For E2 82 AC this gives 0x2, then 0x82 and 0xAC extend it to 0x20AC.
        std::uint32_t cp = c & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, which is below the 0x80 that a
        // two-byte form must reach.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The caller must have checked that the message has a body; receive does so before it looks at the
// kind.
Json decodeBody(const ProtectedMessage& message) {
    return parseJson(toString(*message.body));
}

// " (N more since the last line)" when a paced line stands for others held back.
std::string heldBackText(std::uint64_t heldBack) {
    return heldBack == 0 ? std::string() : " (" + std::to_string(heldBack) + " more since the last line)";
}

RelayMessage produced(std::string type) {
    RelayMessage m;
    m.type = std::move(type);
    return m;
}

}  // namespace

// The time a host gives a connection to authenticate is fixed here: 3 seconds, or 20 when the
// default under kLegacyTimeoutKey is true. A phone does not use this value.
LocalSignalingTransport::LocalSignalingTransport(const Defaults& defaults, Executor& main, Clock& clock,
                                                 std::shared_ptr<LocalStreamNetwork> network)
    : main_(main),
      clock_(clock),
      network_(std::move(network)),
      hostAuthenticationTimeout_(defaults.boolValue(kLegacyTimeoutKey).value_or(false) ? std::chrono::seconds(20)
                                                                                       : std::chrono::seconds(3)),
      pace_(clock) {}

// Cancels the listener, timers and connections without calling onClose.
LocalSignalingTransport::~LocalSignalingTransport() {
    if (listener_) listener_->cancel();
    for (const auto& link : links_) {
        link->timeout.cancel();
        link->connection->cancel();
    }
}

bool LocalSignalingTransport::isAuthenticated() const { return admittedLink() != nullptr; }

// Runs a task on the main executor only if the transport still exists and is still in the run the
// task was made for. Without the run check, a callback of a closed connection could act on the
// state of a later connect.
void LocalSignalingTransport::onMain(std::uint64_t run, std::function<void(LocalSignalingTransport&)> task) {
    std::weak_ptr<LocalSignalingTransport> weak = weak_from_this();
    main_.post([weak, run, task = std::move(task)] {
        auto transport = weak.lock();
        if (!transport || transport->generation_ != run) return;
        task(*transport);
    });
}

LocalSignalingTransport::LinkPtr LocalSignalingTransport::findLink(std::uint64_t token) const {
    for (const auto& link : links_) {
        if (link->token == token) return link;
    }
    return nullptr;
}

LocalSignalingTransport::LinkPtr LocalSignalingTransport::admittedLink() const {
    for (const auto& link : links_) {
        if (link->authenticated) return link;
    }
    return nullptr;
}

// The presence of a host token makes this side the host; its value is not used here. The previous
// run is closed first, so an invitation that is refused with an exception leaves the transport
// closed rather than on the old pairing.
void LocalSignalingTransport::connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                                      const std::vector<std::string>&) {
    close();
    invitation.validate(clock_.wallDate(), false);
    if (!invitation.durableHostID || !invitation.ownerPairID || !invitation.localServiceName) {
        throw RemoteError::invalidPairing();
    }
    invitation_ = invitation;
    isHost_ = hostToken.has_value();
    cipher_.emplace(invitation.key, invitation.room);
    // Read after close has raised the generation, so that callbacks registered below belong to the
    // new run.
    const std::uint64_t run = generation_;
    if (isHost_) {
        listener_ = network_->listen(*invitation.localServiceName);
        std::weak_ptr<LocalSignalingTransport> weak = weak_from_this();
        listener_->start(
            [this, run](LocalStreamListener::State state) {
                onMain(run, [state](LocalSignalingTransport& t) {
                    if (state == LocalStreamListener::State::failed) {
                        t.lost("Local listener unavailable");
                    } else {
                        // The host is told it is registered as soon as the listener reports a
                        // state other than failed, before any phone connects; the phone gets the
                        // same message only on admission.
                        RelayMessage registered = produced("registered");
                        registered.version = 1;
                        if (t.onMessage) t.onMessage(registered);
                    }
                });
            },
            [this, weak, run](std::shared_ptr<LocalStreamConnection> connection) {
                std::weak_ptr<LocalStreamConnection> weakConnection = connection;
                main_.post([weak, run, connection] {
                    auto transport = weak.lock();
                    if (!transport || transport->generation_ != run) {
                        // A connection that arrives for an ended run has no owner left, so it is
                        // cancelled here instead of going through onMain, which would merely skip
                        // the task.
                        connection->cancel();
                        return;
                    }
                    transport->acceptConnection(run, connection);
                });
            });
    } else {
        attach(network_->connect(*invitation.localServiceName), run);
    }
}

// Places are limited twice, per address and in total, and the address limit is tested first. A
// peer at its own limit therefore displaces its own oldest attempt and not that of another
// address.
void LocalSignalingTransport::acceptConnection(std::uint64_t run, std::shared_ptr<LocalStreamConnection> connection) {
    if (admittedLink()) {
        connection->cancel();  // after admission every further connection is refused
        return;
    }
    const std::string address = connection->peerAddress();
    std::vector<LinkPtr> sameAddress;
    for (const auto& link : links_) {
        if (link->peerAddress == address) sameAddress.push_back(link);
    }
    if (sameAddress.size() >= kMaxPendingAdmissionsPerAddress) {
        // A peer that connects again replaces its own oldest attempt, without a reason recorded.
        dropLink(sameAddress.front()->token);
    } else if (links_.size() >= kMaxPendingAdmissions) {
        // Every place is taken: the newcomer is admitted all the same, in place of the oldest
        // attempt of the address that holds the most, so that a crowd cannot keep it out.
        const LinkPtr evicted = oldestOfBusiestAddress();
        if (const auto heldBack = pace_.admit("evicted")) {
            transportLog().notice("{} admissions in progress: the oldest from {} ends for a connection from {}{}",
                                  {pub(std::to_string(links_.size())), priv(evicted->peerAddress), priv(address),
                                   pub(heldBackText(*heldBack))});
        }
        dropLink(evicted->token);
    }
    attach(std::move(connection), run);
}

// Needs at least one link. With arrivals A, B, B, C the first loop finds a maximum of 2 for B, and
// the second returns the earlier of B's two links.
LocalSignalingTransport::LinkPtr LocalSignalingTransport::oldestOfBusiestAddress() const {
    std::map<std::string, std::size_t> held;
    std::size_t most = 0;
    for (const auto& link : links_) most = std::max(most, ++held[link->peerAddress]);
    // links_ is in the order of arrival: the first link of a busiest address is the oldest.
    for (const auto& link : links_) {
        if (held[link->peerAddress] == most) return link;
    }
    return links_.front();
}

// The link enters links_ before the connection starts, because every later callback finds it by
// its token and does nothing when the token is unknown. Tokens come from a running counter, so a
// late callback cannot hit a newer link by mistake.
void LocalSignalingTransport::attach(std::shared_ptr<LocalStreamConnection> connection, std::uint64_t run) {
    auto link = std::make_shared<Link>();
    link->token = nextToken_++;
    link->connection = connection;
    link->peerAddress = connection->peerAddress();
    links_.push_back(link);
    const std::uint64_t token = link->token;

    std::weak_ptr<LocalSignalingTransport> weak = weak_from_this();
    // The deadline covers the whole admission, from attaching to authentication, including the
    // time until the connection is ready.
    link->timeout = main_.postAfter(isHost_ ? hostAuthenticationTimeout_ : kPhoneAuthenticationTimeout,
                                    [weak, run, token] {
                                        auto transport = weak.lock();
                                        if (!transport || transport->generation_ != run) return;
                                        auto current = transport->findLink(token);
                                        if (current && !current->authenticated) {
                                            transport->lostConnection(token, "Local authentication timed out");
                                        }
                                    });
    connection->start(
        [this, run, token](LocalStreamConnection::State state) {
            onMain(run, [token, state](LocalSignalingTransport& t) { t.connectionState(token, state); });
        },
        [this, run, token](const NetworkPath& path) {
            onMain(run, [token, path](LocalSignalingTransport& t) { t.connectionPath(token, path); });
        });
}

// Ready starts the read loop on both sides, and then the host speaks first by sending its
// challenge. Any other state ends the connection.
void LocalSignalingTransport::connectionState(std::uint64_t token, LocalStreamConnection::State state) {
    auto link = findLink(token);
    if (!link) return;
    if (state != LocalStreamConnection::State::ready) {
        lostConnection(token, "Local connection closed");
        return;
    }
    receiveHeader(token);
    if (!isHost_) return;
    try {
        if (!invitation_) throw RemoteError::invalidPairing();
        const auto challenge = LocalOwnerChallenge::make(*invitation_, clock_.wallDate());
        // The admission is stored before the challenge is written, since the proof that comes back
        // is checked against it.
        link->admission = LocalOwnerAdmission{challenge, false};
        write(*link, "localChallenge", challenge.toJson(), challenge, 0);
    } catch (const std::exception&) {
        lostConnection(token, "Local challenge failed");
    }
}

// After admission, a path that is unsatisfied or uses an interface of type other, cellular or
// loopback ends the link. Before admission path updates have no effect.
void LocalSignalingTransport::connectionPath(std::uint64_t token, const NetworkPath& path) {
    auto link = findLink(token);
    if (!link || !link->authenticated) return;
    if (!path.satisfied() || path.usesInterfaceType(InterfaceType::other) ||
        path.usesInterfaceType(InterfaceType::cellular) || path.usesInterfaceType(InterfaceType::loopback)) {
        lostConnection(token, "Local route changed");
    }
}

// Delivers exactly count bytes to done on the main executor, or ends the connection. A stream that
// reports its end counts as failed even when all the bytes came with it.
void LocalSignalingTransport::readExactly(std::uint64_t token, std::size_t count, std::function<void(Bytes)> done) {
    auto link = findLink(token);
    if (!link) return;
    const std::uint64_t run = generation_;
    link->connection->receive(count, [this, run, token, count, done](Bytes bytes, bool complete, bool failed) {
        onMain(run, [token, count, done, bytes = std::move(bytes), complete, failed](LocalSignalingTransport& t) {
            if (!t.findLink(token)) return;
            if (failed || complete || bytes.size() != count) {
                t.lostConnection(token, "Local signaling read failed");
                return;
            }
            done(bytes);
        });
    });
}

// Reads one frame, header first and then as many bytes as it announces, and calls itself for the
// next. The next read starts only after the payload was handled, so frames are processed one at a
// time and in order.
void LocalSignalingTransport::receiveHeader(std::uint64_t token) {
    readExactly(token, LocalSignalFraming::headerSize, [this, token](Bytes header) {
        std::uint32_t length = 0;
        try {
            length = LocalSignalFraming::length(header);
        } catch (const std::exception&) {
            lostConnection(token, "Invalid local signaling frame");
            return;
        }
        readExactly(token, length, [this, token](Bytes payload) {
            // This shared pointer keeps the link alive while receive holds a reference to it, even
            // if a callback drops the link from links_ meanwhile.
            auto link = findLink(token);
            if (!link) return;
            const std::uint64_t run = generation_;
            try {
                receive(*link, payload);
            } catch (const std::exception& error) {
                // Usually a stranger's frame, not sealed with this pairing's key: nothing the
                // owner should act on, so the line says what came, not what to do.
                const auto* remote = dynamic_cast<const RemoteError*>(&error);
                const std::string why = remote != nullptr ? RemoteError::name(remote->kind()) : "unreadable";
                if (const auto heldBack = pace_.admit("frame " + why)) {
                    transportLog().notice("frame from {} refused ({}): not a frame of the paired phone{}",
                                          {priv(link->peerAddress), pub(why), pub(heldBackText(*heldBack))});
                }
                if (generation_ == run && findLink(token)) lostConnection(token, "Local signaling authentication failed");
                return;
            }
            // Handling the frame may have run owner callbacks that closed or reconnected the
            // transport, so reading goes on only if the run and the link are still the same.
            if (generation_ == run && findLink(token)) receiveHeader(token);
        });
    });
}

// Opens a sealed frame and acts on it according to the link's state; every refusal is an
// exception, which makes receiveHeader end the connection. The frame is opened under the other
// side's role, so one sealed under this side's own role does not pass as the peer's. Before
// admission only the handshake kinds are taken, afterwards only localSignal.
void LocalSignalingTransport::receive(Link& link, const Bytes& payload) {
    if (!cipher_ || !invitation_ || !isValidUtf8(payload)) throw RemoteError::invalidMessage();
    const std::string_view otherSide = isHost_ ? SignalCipher::clientRole : SignalCipher::hostRole;
    const ProtectedMessage message = cipher_->open(toString(payload), otherSide);
    if (!invitation_->durableHostID || *invitation_->durableHostID != message.request || !message.body) {
        throw RemoteError::invalidMessage();
    }

    if (link.authenticated) {
        const LocalOwnerChallenge* challenge = nullptr;
        if (isHost_ && link.admission) challenge = &link.admission->challenge;
        if (!isHost_ && link.response) challenge = &link.response->challenge;
        if (challenge == nullptr) throw RemoteError::stale();
        // Sequence numbers must rise strictly but may skip: after 5, a 5 or 4 is stale and a 7 is
        // accepted. The session must be the nonce of this link's challenge, which ties the message
        // to this admission.
        if (message.session != challenge->nonce || message.kind != "localSignal" ||
            message.sequence <= link.receivedSequence) {
            throw RemoteError::stale();
        }
        const RelayMessage relay = RelayMessage::fromJson(decodeBody(message));
        if (relay.type != "signal" || !relay.payload) throw RemoteError::invalidMessage();
        // Advanced only once the message has been fully checked, and before the owner is called.
        link.receivedSequence = message.sequence;
        if (onMessage) onMessage(relay);
        return;
    }

    // All handshake messages carry sequence 0; the numbered ones begin after admission.
    if (message.sequence != 0) throw RemoteError::stale();
    const double now = clock_.wallDate();
    // The phone answers one challenge per link. Once a response is stored, a second challenge
    // matches no branch and ends in invalidMessage.
    if (message.kind == "localChallenge" && !isHost_ && !link.response) {
        const auto challenge = LocalOwnerChallenge::fromJson(decodeBody(message));
        challenge.validate(*invitation_, now);
        if (challenge.nonce != message.session) throw RemoteError::stale();
        const auto response = LocalOwnerResponse::make(challenge, *invitation_, now);
        link.response = response;
        write(link, "localProof", response.toJson(), challenge, 0);
        return;
    }
    if (message.kind == "localProof" && isHost_) {
        const auto response = LocalOwnerResponse::fromJson(decodeBody(message));
        if (!link.admission || message.session != link.admission->challenge.nonce) throw RemoteError::stale();
        // A challenge can be used up by a single proof.
        if (link.admission->consumed) throw RemoteError::stale();
        response.validate(link.admission->challenge, *invitation_, now);
        link.admission->consumed = true;
        // The acknowledgement returns the phone's own response and is queued before
        // didAuthenticate, so it precedes any signal that the owner sends from the callbacks
        // there. If queueing it throws, the phone is not admitted.
        write(link, "localAck", response.toJson(), link.admission->challenge, 0);
        didAuthenticate(link.token, response.challenge);
        return;
    }
    if (message.kind == "localAck" && !isHost_) {
        const auto ack = LocalOwnerResponse::fromJson(decodeBody(message));
        // The acknowledgement must equal the response this phone sent, not merely be a valid one.
        if (!link.response || !(ack == *link.response) || message.session != link.response->challenge.nonce) {
            throw RemoteError::stale();
        }
        ack.validate(link.response->challenge, *invitation_, now);
        didAuthenticate(link.token, ack.challenge);
        return;
    }
    throw RemoteError::invalidMessage();
}

// Marks the link as the admitted one, ends its rivals and then tells the owner, in the order
// onAuthenticatedLocalSignaling, registered (phone only), ice, peer. Each callback may close or
// reconnect the transport, so the run is compared again before the next one.
void LocalSignalingTransport::didAuthenticate(std::uint64_t token, const LocalOwnerChallenge& challenge) {
    auto link = findLink(token);
    if (!link) return;
    link->authenticated = true;
    link->timeout.cancel();
    // The admitted connection is the only one; other admissions in progress end here.
    for (const auto& other : std::vector<LinkPtr>(links_)) {
        if (other->token != token) dropLink(other->token);
    }
    transportLog().info("owner admitted from {}", {priv(link->peerAddress)});
    const std::uint64_t run = generation_;
    if (onAuthenticatedLocalSignaling) onAuthenticatedLocalSignaling(challenge);
    if (generation_ != run) return;
    if (!isHost_) {
        RelayMessage registered = produced("registered");
        registered.version = 1;
        if (onMessage) onMessage(registered);
        if (generation_ != run) return;
    }
    RelayMessage ice = produced("ice");
    // The server list is present but empty, so no ICE servers are handed on.
    ice.servers = std::vector<ICEServerConfiguration>{};
    ice.policy = "all";
    if (onMessage) onMessage(ice);
    if (generation_ != run) return;
    RelayMessage peer = produced("peer");
    peer.online = true;
    if (onMessage) onMessage(peer);
}

// A message that cannot be sent closes the whole transport instead of being skipped. That applies
// to a send before admission, a type other than signal and a full queue alike.
void LocalSignalingTransport::send(const RelayMessage& message) {
    auto link = admittedLink();
    if (!link || message.type != "signal") {
        lost("Local signaling send refused");
        return;
    }
    std::optional<LocalOwnerChallenge> challenge;
    if (isHost_ && link->admission) challenge = link->admission->challenge;
    if (!isHost_ && link->response) challenge = link->response->challenge;
    if (!challenge) {
        lost("Local signaling send refused");
        return;
    }
    // Stops before the counter would wrap to 0, a number the receiver would refuse as stale.
    if (link->sentSequence == UINT64_MAX) {
        lost("Local signaling send failed");
        return;
    }
    link->sentSequence += 1;
    try {
        write(*link, "localSignal", message.toJson(), *challenge, link->sentSequence);
    } catch (const std::exception&) {
        lost("Local signaling send failed");
    }
}

// Seals the body under this side's role and appends the frame to the link's queue. It throws when
// sealing or queueing is not possible, and the caller decides what that means for the connection.
void LocalSignalingTransport::write(Link& link, const std::string& kind, const Json& body,
                                    const LocalOwnerChallenge& challenge, std::uint64_t sequence) {
    if (!cipher_ || !link.connection) throw RemoteError::invalidMessage();
    ProtectedMessage message;
    message.version = 1;
    message.kind = kind;
    message.request = challenge.hostID;
    message.session = challenge.nonce;
    message.sequence = sequence;
    message.body = toBytes(writeJson(body, JsonForm::plain));
    const std::string sealed = cipher_->seal(message, isHost_ ? SignalCipher::hostRole : SignalCipher::clientRole);
    Bytes frame = LocalSignalFraming::frame(sealed);
    // The frame being sent still counts, since it leaves the queue only on completion. The check
    // comes before the push, so a refused frame leaves the queue and its byte count unchanged.
    if (link.pending.size() >= kMaxQueuedFrames || link.pendingBytes + frame.size() > kMaxQueuedBytes) {
        throw RemoteError::backpressure();
    }
    link.pendingBytes += frame.size();
    link.pending.push_back(std::move(frame));
    flush(link.token);
}

// Hands over one frame at a time. The sending flag makes further calls return at once, and the
// completion removes the front frame and calls flush again, so frames leave in queue order.
void LocalSignalingTransport::flush(std::uint64_t token) {
    auto link = findLink(token);
    if (!link || link->sending || link->pending.empty()) return;
    link->sending = true;
    const std::uint64_t run = generation_;
    link->connection->send(link->pending.front(), [this, run, token](bool failed) {
        onMain(run, [token, failed](LocalSignalingTransport& t) {
            auto current = t.findLink(token);
            if (!current) return;
            current->sending = false;
            if (failed) {
                t.lostConnection(token, "Local signaling write failed");
                return;
            }
            current->pendingBytes -= current->pending.front().size();
            current->pending.pop_front();
            t.flush(token);
        });
    });
}

// On a listening host, the loss of an unadmitted connection ends that link alone and the listener
// goes on. For an admitted link, or on the phone, it ends the whole transport and the owner is
// told.
void LocalSignalingTransport::lostConnection(std::uint64_t token, const std::string& reason) {
    auto link = findLink(token);
    if (isHost_ && listener_ && link && !link->authenticated) {
        lastCloseReason_ = reason;
        if (const auto heldBack = pace_.admit("dropped " + reason)) {
            transportLog().info("connection from {} dropped before admission: {}{}",
                                {priv(link->peerAddress), pub(reason), pub(heldBackText(*heldBack))});
        }
        dropLink(token);
        return;
    }
    lost(reason);
}

void LocalSignalingTransport::lost(const std::string& reason) {
    lastCloseReason_ = reason;
    transportLog().info("closed: {}", {pub(reason)});
    // Closes before calling the owner, so that onClose finds the transport idle and may connect
    // again.
    close();
    if (onClose) onClose();
}

// Ends the run without calling onClose; repeated calls are harmless. The generation is raised
// first, so whatever the cancellations below post for the old run is ignored.
void LocalSignalingTransport::close() {
    ++generation_;
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    resetConnections();
    cipher_.reset();
    invitation_.reset();
}

void LocalSignalingTransport::resetConnections() {
    for (const auto& link : std::vector<LinkPtr>(links_)) dropLink(link->token);
}

// Does nothing for an unknown token. The link leaves links_ before its connection is cancelled, so
// a callback caused by the cancel no longer finds it and reports no loss.
void LocalSignalingTransport::dropLink(std::uint64_t token) {
    auto it = std::find_if(links_.begin(), links_.end(), [token](const LinkPtr& l) { return l->token == token; });
    if (it == links_.end()) return;
    LinkPtr link = *it;
    links_.erase(it);
    link->timeout.cancel();
    link->connection->cancel();
}

}  // namespace morlane
