/*
 * Drives the frame exchange for one outgoing file, one incoming file and one pending request,
 * while io_ moves the bytes. An outgoing file goes from offer through the peer's accept to a
 * "complete" frame with the digest, and the peer's result ends it. An incoming one goes from offer
 * through the owner's admission to an accept, and a ReceivedFile delivery ends it. Owner closures
 * run synchronously and may call back into the engine, so state is set before they run and leases
 * are compared again afterwards where it is still needed.
 */
#include "RemoteShared/Transfer/FileTransferEngine.hpp"

#include <chrono>

#include "RemoteShared/Records/FileNameSanitizer.hpp"

namespace morlane {

namespace {

FileFrame frame(const std::string& op, const std::string& transfer) {
    FileFrame f;
    f.op = op;
    f.transfer = transfer;
    return f;
}

// Dropping the hyphens from a UUID leaves 32 lowercase hex digits.
std::string newTransferID() {
    std::string text = Uuid::random().lowercaseString();
    std::erase(text, '-');
    return text;
}

// Merges several lambdas into one overload set, so std::visit picks the handler by event type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Engines are to be built here rather than by the constructor: only this step connects the I/O
// events, and weak_from_this() needs a shared owner.
std::shared_ptr<FileTransferEngine> FileTransferEngine::make(bool acceptsUnsolicitedOffers, std::function<double()> clock,
                                                             std::shared_ptr<FileTransferIO> io, Executor& main) {
    auto engine = std::make_shared<FileTransferEngine>(acceptsUnsolicitedOffers, std::move(clock), io, main);
    // The engine owns io, so a strong pointer in this closure would form a cycle. The closure also
    // holds main by reference, so the executor must outlive it.
    io->setEvents([weak = std::weak_ptr<FileTransferEngine>(engine), &main](FileTransferIO::Delivery delivery) {
        main.post([weak, delivery = std::move(delivery)] {
            if (auto self = weak.lock()) self->handle(delivery);
        });
    });
    return engine;
}

FileTransferEngine::FileTransferEngine(bool acceptsUnsolicitedOffers, std::function<double()> clock,
                                       std::shared_ptr<FileTransferIO> io, Executor& main)
    : acceptsUnsolicitedOffers_(acceptsUnsolicitedOffers), clock_(std::move(clock)), io_(std::move(io)), main_(main) {}

FileTransferEngine::~FileTransferEngine() {
    if (watchdog_) watchdog_->cancel();
}

// Frames ------------------------------------------------------------------------------------

bool FileTransferEngine::sendFrame(const FileFrame& f) { return sendControl ? sendControl(f) : false; }

bool FileTransferEngine::sendSimple(const std::string& op, const std::string& transfer) {
    return sendFrame(frame(op, transfer));
}

bool FileTransferEngine::sendResult(const std::string& transfer, FileTransferStatus status) {
    FileFrame f = frame("result", transfer);
    f.status = std::string(rawValue(status));
    return sendFrame(f);
}

void FileTransferEngine::report(FileTransferFinish finish) {
    if (onFinish) onFinish(finish);
}

void FileTransferEngine::changed() {
    if (onChange) onChange();
}

void FileTransferEngine::receive(const FileFrame& f) {
    const double now = clock_();
    const std::string& id = f.transfer;
    if (f.op == "offer") {
        receiveOffer(f);
    } else if (f.op == "accept") {
        // An accept counts only once, while the offer is still waiting; a repeated one finds the
        // phase already changed and is ignored.
        if (!outgoing_ || outgoing_->transfer != id || outgoing_->phase != FileTransferSnapshot::Phase::waiting ||
            !outgoingWork_)
            return;
        auto channel = link ? link() : nullptr;
        if (!channel) return finishOutgoing(id, FileTransferStatus::connectionLost, Notice::sendCancel);
        outgoing_->phase = FileTransferSnapshot::Phase::transferring;
        outgoingActivity_ = now;
        FilePacer pacer;
        std::size_t chunk = FileChunk::maxPayloadBytes;
        std::uint64_t highWater = 2097152;
        // A relayed route gets smaller limits and a paced rate. The pacer's bucket starts with
        // 262144 tokens, so a chunk of 16356 passes at once, and refilling an empty bucket at
        // 250000 per second takes about 1.05 s.
        if (isRelayed && isRelayed()) {
            chunk = 16356;
            highWater = 32768;
            pacer.bytesPerSecond = 250000;
        }
        io_->beginSending(outgoingWork_, std::move(channel), chunk, highWater, pacer);
        changed();
    } else if (f.op == "progress") {
        if (!outgoing_ || outgoing_->transfer != id || outgoing_->phase == FileTransferSnapshot::Phase::waiting ||
            !f.bytes || *f.bytes > outgoing_->total)
            return;
        // The count never moves backwards: after a report of 100 bytes, a late report of 80 leaves
        // it at 100.
        outgoing_->bytes = std::max(outgoing_->bytes, *f.bytes);
        outgoingActivity_ = now;
        changed();
    } else if (f.op == "complete") {
        if (!incoming_ || incoming_->transfer != id || !f.digest) return;
        incomingActivity_ = now;
        // The digest is only handed on here; the incoming transfer ends when a ReceivedFile
        // delivery arrives.
        io_->receiveDigest(id, *f.digest);
    } else if (f.op == "result") {
        // A status text that matches no known value counts as invalid, so the transfer still ends.
        const auto status = fromRaw<FileTransferStatus>(f.status.value_or("")).value_or(FileTransferStatus::invalid);
        // The id decides what the result ends: the outgoing file, else the pending request. An id
        // that belongs to neither goes to the owner.
        if (outgoing_ && outgoing_->transfer == id) {
            finishOutgoing(id, status, Notice::silent, f.reason);
        } else if (pendingRequest_ == id) {
            endRequest(status, f.reason);
        } else if (onOtherResult) {
            onOtherResult(id, status);
        }
    } else if (f.op == "cancel") {
        // These endings are silent, so a cancel is not answered with another cancel.
        if (outgoing_ && outgoing_->transfer == id) finishOutgoing(id, FileTransferStatus::cancelled, Notice::silent);
        if (incoming_ && incoming_->transfer == id)
            finishIncoming(id, FileTransferStatus::cancelled, std::nullopt, Notice::silent);
        if (pendingRequest_ == id) endRequest(FileTransferStatus::cancelled, std::nullopt);
        if (acceptsUnsolicitedOffers_ && onRequestCancelled) onRequestCancelled(id);
    } else if (f.op == "request") {
        if (!acceptsUnsolicitedOffers_) {
            // A request always gets an answer when it cannot be served, so the asker need not wait
            // for its time limit.
            sendResult(id, FileTransferStatus::notAllowed);
        } else if (outgoing_ || !onRequest) {
            sendResult(id, FileTransferStatus::busy);
        } else {
            // The owner serves the request by passing this id to send() as the transfer id, which
            // lets the asker match the offer to its pendingRequest_.
            onRequest(id);
        }
    } else if (f.op == "link") {
        if (onLink) {
            onLink(id, f.url.value_or(""));
        } else {
            sendResult(id, FileTransferStatus::unsupported);
        }
    }
}

void FileTransferEngine::receiveOffer(const FileFrame& f) {
    if (!f.name || !f.bytes) return;
    bool solicited = false;
    if (pendingRequest_ == f.transfer) {
        // The request turns into an incoming transfer without a finish of its own. From here on,
        // each way out must report one, which is why refuse() is told that the offer was
        // solicited.
        pendingRequest_.reset();
        solicited = true;
    } else if (!acceptsUnsolicitedOffers_) {
        sendResult(f.transfer, FileTransferStatus::notAllowed);
        return;
    }
    const FileTransferOffer offer{f.transfer, FileNameSanitizer::sanitize(*f.name), *f.bytes, f.type};
    if (incoming_) return refuse(offer, FileTransferStatus::busy, solicited);
    if (offer.bytes > FileFrame::maxFileBytes) return refuse(offer, FileTransferStatus::tooLarge, solicited);
    if (!admit) return refuse(offer, FileTransferStatus::unsupported, solicited);

    incoming_ = FileTransferSnapshot{offer.transfer, FileTransferDirection::incoming, offer.name, offer.bytes, 0,
                                     FileTransferSnapshot::Phase::waiting};
    incomingActivity_ = clock_();
    // With no last time stored, the first bytes of the new file send a progress frame at once.
    progressThrottle_.lastSent.reset();
    // The lease marks this one incoming transfer. Its id ties the admission answer to it, and
    // later deliveries are matched by the lease itself, so a reused transfer id cannot mix two
    // transfers up.
    const auto lease = TransferEffectLease::make();
    incomingLease_ = lease;
    incomingAdmissionID_ = lease->id();
    startWatchdog();
    changed();
    // onChange may have ended this transfer or let another begin, in which case the owner must not
    // be asked to admit it.
    if (incomingLease_ != lease || !lease->isActive()) return;
    // The answer may come much later. If the engine is gone by then, a sink in the answer is
    // discarded so that no partial file stays behind.
    admit(offer, [weak = weak_from_this(), offer, id = lease->id()](Admission answer) {
        auto self = weak.lock();
        if (!self) return discard(answer);
        self->admitted(offer, std::move(answer), id);
    });
}

void FileTransferEngine::refuse(const FileTransferOffer& offer, FileTransferStatus status, bool solicited) {
    sendResult(offer.transfer, status);
    // An unsolicited offer never became visible to the owner, so only the peer hears of its
    // refusal. A solicited one ends the owner's request and needs a finish.
    if (!solicited) return;
    stopWatchdogIfIdle();
    report({offer.transfer, FileTransferDirection::incoming, offer.name, status, std::nullopt, std::nullopt});
    changed();
}

void FileTransferEngine::discard(const Admission& answer) {
    if (const auto* sink = std::get_if<std::shared_ptr<FileByteSink>>(&answer); sink && *sink) (*sink)->discard();
}

void FileTransferEngine::admitted(const FileTransferOffer& offer, Admission answer, const Uuid& admissionID) {
    // A late answer fails these checks because its transfer has ended or been replaced. A second
    // answer to the same admission fails the phase check, since the first one moved it on from
    // waiting. The sink is then abandoned rather than leaked.
    if (incomingAdmissionID_ != admissionID || !incomingLease_ || !incomingLease_->isActive() || !incoming_ ||
        incoming_->transfer != offer.transfer || incoming_->phase != FileTransferSnapshot::Phase::waiting)
        return discard(answer);
    // A status in place of a sink is the owner's refusal, and the peer receives it as the result.
    if (const auto* status = std::get_if<FileTransferStatus>(&answer))
        return finishIncoming(offer.transfer, *status, std::nullopt, Notice::sendResult);
    auto sink = std::get<std::shared_ptr<FileByteSink>>(std::move(answer));
    incoming_->phase = FileTransferSnapshot::Phase::transferring;
    incomingActivity_ = clock_();
    // No accept goes out yet. It follows on the ReceiverReady delivery, so the peer is not told to
    // start before the receiving side is set up.
    io_->beginReceiving(offer.transfer, offer.bytes, std::move(sink), incomingLease_);
    changed();
}

// I/O deliveries ----------------------------------------------------------------------------

void FileTransferEngine::handle(const FileTransferIO::Delivery& delivery) {
    // Deliveries are posted to main and may run after their transfer has ended, so one with a
    // missing or inactive lease is dropped.
    if (!delivery.lease || !delivery.lease->isActive()) return;
    const bool sendingEvent = std::holds_alternative<FileTransferIO::Sent>(delivery.event) ||
                              std::holds_alternative<FileTransferIO::SendFailed>(delivery.event);
    // Sending events must carry the lease of the current outgoing work, and the others that of the
    // current incoming transfer.
    if (sendingEvent ? (!outgoingWork_ || outgoingWork_->lease != delivery.lease) : incomingLease_ != delivery.lease)
        return;
    const double now = clock_();
    std::visit(Overloaded{
                   [&](const FileTransferIO::ReceiverReady& e) {
                       if (!incoming_ || incoming_->transfer != e.transfer) return;
                       const bool sent = sendSimple("accept", e.transfer);
                       // Sending the accept runs an owner closure that may end the transfer, so
                       // the failure is applied only if the same lease is still current.
                       if (incomingLease_ == delivery.lease && delivery.lease->isActive() && !sent)
                           finishIncoming(e.transfer, FileTransferStatus::connectionLost, std::nullopt, Notice::silent);
                   },
                   [&](const FileTransferIO::Received& e) {
                       if (!incoming_ || incoming_->transfer != e.transfer) return;
                       incoming_->bytes = e.bytes;
                       if (e.bytes == incoming_->total) incoming_->phase = FileTransferSnapshot::Phase::verifying;
                       incomingActivity_ = now;
                       const auto& last = progressThrottle_.lastSent;
                       // Progress frames are at least 0.25 s apart, except that the final count
                       // always goes out. With frames due from 0 s, bytes arriving at 0.1 s send
                       // none and those at 0.25 s send the next.
                       if (e.bytes == incoming_->total || !last || now - *last >= progressInterval) {
                           FileFrame f = frame("progress", e.transfer);
                           f.bytes = e.bytes;
                           sendFrame(f);
                           progressThrottle_.lastSent = now;
                       }
                       changed();
                   },
                   [&](const FileTransferIO::ReceivedFile& e) {
                       if (!incoming_ || incoming_->transfer != e.transfer) return;
                       finishIncoming(e.transfer, e.status, e.url, Notice::sendResult);
                   },
                   [&](const FileTransferIO::Sent& e) {
                       if (!outgoing_ || outgoing_->transfer != e.transfer) return;
                       // The transfer stays in verifying until the peer's result frame arrives or
                       // the time limit passes; handing over the bytes does not finish it.
                       outgoing_->phase = FileTransferSnapshot::Phase::verifying;
                       outgoingActivity_ = now;
                       FileFrame f = frame("complete", e.transfer);
                       f.digest = e.digest;
                       const bool sent = sendFrame(f);
                       // The owner's closure may have ended this transfer or started another
                       // during sendFrame, and that one must not be touched.
                       if (!outgoingWork_ || outgoingWork_->lease != delivery.lease || !delivery.lease->isActive()) return;
                       if (!sent) return finishOutgoing(e.transfer, FileTransferStatus::connectionLost, Notice::silent);
                       changed();
                   },
                   [&](const FileTransferIO::SendFailed& e) {
                       if (!outgoing_ || outgoing_->transfer != e.transfer) return;
                       finishOutgoing(e.transfer, e.status, Notice::sendCancel);
                   },
               },
               delivery.event);
}

// Sending and asking ------------------------------------------------------------------------

FileTransferEngine::SendResult FileTransferEngine::send(std::shared_ptr<FileByteSource> source, const std::string& name,
                                                        const std::optional<std::string>& type,
                                                        const std::optional<std::string>& transfer) {
    if (outgoing_) {
        // The engine takes charge of the source even when it refuses it; no work item holds it
        // yet, so it is closed here.
        source->close();
        return FileTransferStatus::busy;
    }
    const std::int64_t size = source->byteCount();
    if (size < 1 || size > FileFrame::maxFileBytes) {
        source->close();
        return size < 1 ? FileTransferStatus::empty : FileTransferStatus::tooLarge;
    }
    const std::string id = transfer.value_or(newTransferID());
    const std::string cleanName = FileNameSanitizer::sanitize(name);
    std::optional<std::string> cleanType;
    // A malformed type is left out of the offer rather than failing the send.
    if (type && FileFrame::isWellFormedType(*type)) cleanType = type;

    const auto work = io_->reserveSending(id, source);
    // State is in place before the offer goes out, so an answer that arrives during sendFrame
    // finds its transfer.
    outgoingWork_ = work;
    outgoing_ = FileTransferSnapshot{id, FileTransferDirection::outgoing, cleanName, size, 0,
                                     FileTransferSnapshot::Phase::waiting};
    outgoingActivity_ = clock_();
    FileFrame offer = frame("offer", id);
    offer.name = cleanName;
    offer.bytes = size;
    offer.type = cleanType;
    if (sendFrame(offer) && outgoingWork_ == work && work->lease->isActive()) {
        startWatchdog();
        changed();
        return id;
    }
    io_->stopSending(work);
    // Clears only its own work, since a nested call may already have replaced it. This path
    // reports no finish; the caller learns of the failure from the return value.
    if (outgoingWork_ == work) {
        outgoingWork_.reset();
        outgoing_.reset();
    }
    return FileTransferStatus::connectionLost;
}

FileTransferEngine::SendResult FileTransferEngine::request(const std::optional<std::string>& transfer) {
    if (pendingRequest_) return FileTransferStatus::busy;
    const std::string id = transfer.value_or(newTransferID());
    // Stored before sending, so an offer that comes back during the call counts as solicited.
    pendingRequest_ = id;
    requestSince_ = clock_();
    if (!sendSimple("request", id)) {
        pendingRequest_.reset();
        return FileTransferStatus::connectionLost;
    }
    startWatchdog();
    changed();
    return id;
}

// Finishing ---------------------------------------------------------------------------------

void FileTransferEngine::finishOutgoing(std::string transfer, FileTransferStatus status, Notice notice,
                                        std::optional<std::string> reason) {
    // A second ending for the same id stops here, which keeps it to one finish per transfer.
    if (!outgoing_ || outgoing_->transfer != transfer) return;
    const std::string name = outgoing_->name;
    if (outgoingWork_) io_->stopSending(outgoingWork_);
    // The slot is emptied before the peer and the owner are told, so onFinish can already start
    // the next file.
    outgoing_.reset();
    outgoingWork_.reset();
    if (notice == Notice::sendCancel) sendSimple("cancel", transfer);
    stopWatchdogIfIdle();
    report({transfer, FileTransferDirection::outgoing, name, status, std::nullopt, std::move(reason)});
    changed();
}

void FileTransferEngine::finishIncoming(std::string transfer, FileTransferStatus status,
                                        std::optional<std::filesystem::path> url, Notice notice) {
    if (!incoming_ || incoming_->transfer != transfer) return;
    const std::string name = incoming_->name;
    // The I/O side is stopped while the lease is still held; the resets below drop it.
    if (incomingLease_) io_->stopReceiving(incomingLease_);
    incoming_.reset();
    incomingAdmissionID_.reset();
    incomingLease_.reset();
    if (notice == Notice::sendCancel) sendSimple("cancel", transfer);
    // The result carries success and failure alike, and it is what ends the peer's outgoing
    // transfer.
    if (notice == Notice::sendResult) sendResult(transfer, status);
    stopWatchdogIfIdle();
    report({transfer, FileTransferDirection::incoming, name, status, std::move(url), std::nullopt});
    changed();
}

void FileTransferEngine::finishRequest(std::string transfer, FileTransferStatus status, bool notify,
                                       std::optional<std::string> reason) {
    if (pendingRequest_ != transfer) return;
    pendingRequest_.reset();
    if (notify) sendSimple("cancel", transfer);
    stopWatchdogIfIdle();
    // The name is empty because no offer has arrived for this request.
    report({transfer, FileTransferDirection::incoming, std::nullopt, status, std::nullopt, std::move(reason)});
    changed();
}

void FileTransferEngine::endRequest(FileTransferStatus status, std::optional<std::string> reason) {
    if (pendingRequest_) finishRequest(*pendingRequest_, status, false, std::move(reason));
}

// Each of the three is ended on its own and reports its own finish with the given status.
void FileTransferEngine::cancelAll(FileTransferStatus status, bool notify) {
    const Notice notice = notify ? Notice::sendCancel : Notice::silent;
    if (outgoing_) finishOutgoing(outgoing_->transfer, status, notice);
    if (incoming_) finishIncoming(incoming_->transfer, status, std::nullopt, notice);
    if (pendingRequest_) finishRequest(*pendingRequest_, status, notify);
}

// Ends everything as a lost connection and sends the peer nothing.
void FileTransferEngine::reset() {
    if (outgoing_) finishOutgoing(outgoing_->transfer, FileTransferStatus::connectionLost, Notice::silent);
    if (incoming_) finishIncoming(incoming_->transfer, FileTransferStatus::connectionLost, std::nullopt, Notice::silent);
    endRequest(FileTransferStatus::connectionLost, std::nullopt);
}

// Watchdog ----------------------------------------------------------------------------------

void FileTransferEngine::startWatchdog() {
    // One timer serves all three activities, so starting another one leaves the running timer
    // alone.
    if (watchdog_) return;
    armWatchdog();
}

void FileTransferEngine::armWatchdog() {
    watchdog_ = main_.postAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
        auto self = weak.lock();
        // A tick that was already queued when the watchdog was stopped finds no handle and does
        // nothing.
        if (!self || !self->watchdog_) return;
        self->watchdog_.reset();
        // The next tick is armed before the check, so that a timeout which leaves the engine idle
        // can cancel it. In the reverse order an idle engine would keep ticking.
        self->armWatchdog();
        self->checkTimeouts();
    });
}

void FileTransferEngine::stopWatchdogIfIdle() {
    if (!isIdle() || !watchdog_) return;
    watchdog_->cancel();
    watchdog_.reset();
}

void FileTransferEngine::checkTimeouts() {
    const double now = clock_();
    const auto limit = [](FileTransferSnapshot::Phase phase) {
        // Transferring and verifying share the shorter limit. A waiting file last active at 100 s
        // is still allowed at 160 s and ends at the first check after that.
        return phase == FileTransferSnapshot::Phase::waiting ? waitingLimit : movingLimit;
    };
    if (outgoing_ && now - outgoingActivity_ > limit(outgoing_->phase))
        finishOutgoing(outgoing_->transfer, FileTransferStatus::timedOut, Notice::sendCancel);
    // The receiving side reports its timeout as a result, which the peer takes as the end of its
    // outgoing file.
    if (incoming_ && now - incomingActivity_ > limit(incoming_->phase))
        finishIncoming(incoming_->transfer, FileTransferStatus::timedOut, std::nullopt, Notice::sendResult);
    if (pendingRequest_ && now - requestSince_ > requestLimit)
        finishRequest(*pendingRequest_, FileTransferStatus::timedOut, true);
    stopWatchdogIfIdle();
}

}  // namespace morlane
