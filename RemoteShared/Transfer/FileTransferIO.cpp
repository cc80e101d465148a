/*
 * Moves file bytes both ways: a pump reads, paces, hashes and sends the outgoing file, while
 * incoming chunks are checked, written and finally committed through a sink. Public calls swap the
 * two admission slots under registryLock_, revoke leases and post steps; the transfer state in
 * sending_ and receiving_ is used by those steps on the queue. A stop revokes the lease at once
 * and leaves the cleanup to a posted step, so a step that was already waiting must check its lease
 * before it acts. Results leave through deliver as events that carry their lease.
 */
#include "RemoteShared/Transfer/FileTransferIO.hpp"

#include <algorithm>
#include <chrono>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Records/FileChunk.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"

namespace morlane {

namespace {
constexpr int kChunksPerPass = 64;
// Both waits are in seconds: kDrainWait follows a full send buffer, kRetryWait a refusal by the
// pacer or the budget.
constexpr double kDrainWait = 0.02;
constexpr double kRetryWait = 0.01;
constexpr double kProgressInterval = 0.125;
constexpr std::int64_t kHeader = static_cast<std::int64_t>(FileChunk::headerBytes);
}  // namespace

std::shared_ptr<FileTransferIO> FileTransferIO::make(Executor& queue, std::function<double()> uptime) {
    if (!uptime) uptime = [] { return Clock::system().uptimeSeconds(); };
    // Shared ownership is required: post and schedule rely on weak_from_this, which stays empty
    // for an object no shared_ptr owns, and their steps would then be dropped silently.
    return std::make_shared<FileTransferIO>(queue, std::move(uptime));
}

FileTransferIO::FileTransferIO(Executor& queue, std::function<double()> uptime)
    : queue_(queue), uptime_(std::move(uptime)) {}

void FileTransferIO::post(std::function<void(FileTransferIO&)> step) {
    // The weak pointer keeps waiting steps from prolonging this object's life; a step that runs
    // after its destruction does nothing.
    queue_.post([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

// An event of a revoked transfer is dropped here, so a stopped transfer reports neither success
// nor failure afterwards.
void FileTransferIO::deliver(Event event, const Lease& lease) {
    if (lease && lease->isActive() && events_) events_(Delivery{std::move(event), lease});
}

// Sending ------------------------------------------------------------------------------------

std::shared_ptr<FileTransferIO::Outgoing> FileTransferIO::reserveSending(const std::string& transfer,
                                                                       std::shared_ptr<FileByteSource> source) {
    auto work = std::make_shared<Outgoing>();
    work->transfer = transfer;
    work->source = std::move(source);
    work->lease = TransferEffectLease::make();
    std::shared_ptr<Outgoing> previous;
    {
        MutexLock hold(registryLock_);
        previous = std::exchange(outgoingAdmission_, work);
    }
    // Called after the lock is released, because stopSending takes registryLock_ itself.
    if (previous) stopSending(previous);
    return work;
}

void FileTransferIO::beginSending(std::shared_ptr<Outgoing> work, std::shared_ptr<FileChannelLink> link,
                                  std::size_t chunk, std::uint64_t highWater, FilePacer pacer) {
    post([work = std::move(work), link = std::move(link), chunk, highWater, pacer](FileTransferIO& io) mutable {
        // A stop may have come between the reservation and this step. The source is then closed
        // here and no Sending is created.
        if (!work->lease->isActive()) {
            io.closeOnce(*work);
            return;
        }
        auto sending = std::make_shared<Sending>();
        sending->work = std::move(work);
        sending->link = std::move(link);
        sending->chunk = chunk;
        sending->highWater = highWater;
        sending->pacer = pacer;
        io.sending_ = std::move(sending);
        io.pump();
    });
}

void FileTransferIO::stopSending(const std::shared_ptr<Outgoing>& work) {
    if (!work) return;
    {
        MutexLock hold(registryLock_);
        // The slot is cleared only if it still holds this work; a late stop of an older transfer
        // must not drop the newer reservation.
        if (outgoingAdmission_ == work) outgoingAdmission_.reset();
    }
    // Revoked before the step is posted, so a pump already running on the queue ends at its next
    // lease check instead of sending until the cleanup gets its turn.
    work->lease->revoke();
    post([work](FileTransferIO& io) {
        if (io.sending_ && io.sending_->work == work) io.sending_.reset();
        io.closeOnce(*work);
    });
}

void FileTransferIO::wake() {
    post([](FileTransferIO& io) { io.pump(); });
}

void FileTransferIO::closeOnce(Outgoing& work) {
    // Both a revoked beginSending and the step of stopSending can reach the same work, hence the
    // flag.
    if (work.closed) return;
    work.closed = true;
    if (work.source) work.source->close();
}

void FileTransferIO::schedule(const std::shared_ptr<Sending>& sending, double delaySeconds) {
    // While a pump is already scheduled, further requests are absorbed, so repeated waits do not
    // pile up timers.
    if (!sending->work->lease->isActive() || sending->pumpScheduled) return;
    sending->pumpScheduled = true;
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delaySeconds));
    queue_.postAfter(delay, [weakIO = weak_from_this(), weakSending = std::weak_ptr<Sending>(sending)] {
        auto io = weakIO.lock();
        auto current = weakSending.lock();
        // The timer may outlive its transfer. Comparing with sending_ keeps it from pumping a
        // transfer that has since taken the slot.
        if (io && current && io->sending_ == current) io->pump();
    });
}

void FileTransferIO::pump() {
    // A local copy of the pointer, since fail and finishSending empty sending_ while this function
    // still uses the object and the references into it.
    const auto sending = sending_;
    if (!sending) return;
    Outgoing& work = *sending->work;
    if (!work.lease->isActive()) return;
    sending->pumpScheduled = false;
    const std::int64_t end = work.source->byteCount();
    FileChannelLink& link = *sending->link;
    // With an empty file the loop body never runs, and finishSending reports the digest of no
    // bytes.
    for (int passes = 0; sending->sent < end;) {
        if (!work.lease->isActive()) return;
        const auto buffered = link.fileBufferedAmount();
        if (!buffered) return fail(FileTransferStatus::connectionLost);
        const double now = uptime_();
        const std::int64_t messageBytes = link.budgetMessageBytes(now);
        const std::uint64_t queueBytes = link.budgetQueueBytes(now);
        // The smallest of the rest of the file, the chunk size and the message budget less the
        // header. With 5000 bytes left, chunks of 16000 and room for 12000, the payload is 5000.
        // The floor of 1 keeps it positive when the budget is smaller than the header.
        const std::int64_t payload =
            std::min({end - sending->sent, static_cast<std::int64_t>(sending->chunk), std::max(messageBytes - kHeader, std::int64_t{1})});
        const std::uint64_t limit = std::min(queueBytes, sending->highWater);
        // Stopping and resuming use different thresholds, so the pump does not flicker around a
        // full buffer. With a limit of 1000000, it stops once the next message would pass 1000000,
        // and then waits until no more than 500000 bytes are buffered.
        if (limit < *buffered + static_cast<std::uint64_t>(payload + kHeader) ||
            (sending->awaitingDrain && limit / 2 < *buffered)) {
            sending->awaitingDrain = true;
            return schedule(sending, kDrainWait);
        }
        sending->awaitingDrain = false;
        if (!sending->pacer.allows(static_cast<double>(payload), now)) return schedule(sending, kRetryWait);
        const bool permitted = link.localRouteAllowsFiles() &&
                               link.budgetPermits(payload + kHeader, now, link.inputBufferedAmount(),
                                                  link.aggregateBulkBuffered());
        if (!permitted) {
            // The pacer had already agreed to these bytes, but they are not sent now; without the
            // return they would count again on the retry.
            sending->pacer.giveBack(static_cast<double>(payload));
            return schedule(sending, kRetryWait);
        }
        Bytes bytes;
        try {
            bytes = work.source->read(static_cast<std::size_t>(payload));
        } catch (...) {
            return fail(FileTransferStatus::unreadable);
        }
        // The payload was cut to what byteCount promised, so a short read means the source no
        // longer holds that many bytes, and the transfer cannot be completed.
        if (static_cast<std::int64_t>(bytes.size()) != payload) return fail(FileTransferStatus::unreadable);
        const auto chunk = FileChunk::encode(work.transfer, sending->sent, bytes);
        if (!chunk) return fail(FileTransferStatus::unreadable);
        // Two failures are told apart: an empty result means the lease was revoked and the pump
        // leaves quietly, while false means the link refused the chunk.
        const auto delivered = work.lease->performIfActive([&] { return link.sendFile(*chunk); });
        if (!delivered) return;
        if (!*delivered) return fail(FileTransferStatus::connectionLost);
        // Hashed only after the link took the chunk, so the digest covers exactly the bytes sent,
        // in order.
        sending->hasher.update(bytes);
        sending->sent += payload;
        if (sending->sent >= end) break;
        // After 64 chunks the pump yields and reschedules itself without delay, which lets stops
        // and incoming messages waiting on the serial queue run in between.
        if (++passes >= kChunksPerPass) return schedule(sending, 0);
    }
    finishSending();
}

void FileTransferIO::finishSending() {
    // The slot is emptied before the event goes out, so a later wake finds nothing to pump.
    const auto sending = std::exchange(sending_, nullptr);
    closeOnce(*sending->work);
    deliver(Sent{sending->work->transfer, hexEncode(sending->hasher.finish())}, sending->work->lease);
}

void FileTransferIO::fail(FileTransferStatus status) {
    const auto sending = std::exchange(sending_, nullptr);
    closeOnce(*sending->work);
    deliver(SendFailed{sending->work->transfer, status}, sending->work->lease);
}

// Receiving ----------------------------------------------------------------------------------

void FileTransferIO::beginReceiving(const std::string& transfer, std::int64_t bytes, std::shared_ptr<FileByteSink> sink,
                                    Lease lease) {
    if (!lease->isActive()) {
        // The sink was handed over and must still be cleaned up; that happens on the queue, where
        // sinks are used.
        post([sink](FileTransferIO&) { sink->discard(); });
        return;
    }
    Lease previous;
    {
        MutexLock hold(registryLock_);
        previous = std::exchange(incomingAdmission_, lease);
    }
    // Beginning again with the same lease must not stop it, as that would revoke the lease just
    // admitted.
    if (previous && previous != lease) stopReceiving(previous);
    post([transfer, bytes, sink = std::move(sink), lease = std::move(lease)](FileTransferIO& io) {
        if (!lease->isActive()) {
            sink->discard();
            return;
        }
        if (io.receiving_) io.receiving_->sink->discard();
        io.receiving_.reset();
        io.receiving_.emplace(Receiving{FileAssembler(transfer, bytes), sink, lease, 0});
        // Announced only once receiving_ is filled, so chunks sent in answer find their assembler
        // and sink.
        io.deliver(ReceiverReady{transfer}, lease);
    });
}

void FileTransferIO::stopReceiving(const Lease& lease) {
    if (!lease) return;
    {
        MutexLock hold(registryLock_);
        if (incomingAdmission_ == lease) incomingAdmission_.reset();
    }
    lease->revoke();
    post([lease](FileTransferIO& io) {
        // If the begin step had not run before the revocation, it discards its sink itself, and
        // nothing matches here.
        if (io.receiving_ && io.receiving_->lease == lease) {
            auto sink = io.receiving_->sink;
            io.receiving_.reset();
            sink->discard();
        }
    });
}

void FileTransferIO::receive(Bytes message) {
    Lease lease;
    {
        MutexLock hold(registryLock_);
        // The lease is taken on arrival, not when the step runs, so a message queued for one
        // transfer cannot reach the next one.
        lease = incomingAdmission_;
    }
    if (!lease) return;
    post([message = std::move(message), lease = std::move(lease)](FileTransferIO& io) {
        io.receiveOnQueue(message, lease);
    });
}

void FileTransferIO::receiveOnQueue(const Bytes& message, const Lease& lease) {
    if (!lease->isActive() || !receiving_ || receiving_->lease != lease) return;
    const auto chunk = FileChunk::decode(message);
    if (!chunk) return settle(FileTransferStatus::invalid);
    // A chunk for another transfer is ignored, whereas an undecodable message ends the current one
    // as invalid.
    if (chunk->transfer != receiving_->assembler.transfer()) return;
    const auto outcome = receiving_->assembler.accept(*chunk);
    // Accepted bytes are written before apply runs, because apply may commit the file on this same
    // outcome.
    if (outcome.kind != FileAssembler::Kind::rejected) {
        auto sink = receiving_->sink;
        try {
            if (!lease->performIfActive([&] { sink->write(chunk->payload); })) return;
        } catch (...) {
            return settle(FolderFileSink::status(std::current_exception()));
        }
    }
    apply(outcome);
}

void FileTransferIO::receiveDigest(const std::string& transfer, const std::string& digest) {
    Lease lease;
    {
        MutexLock hold(registryLock_);
        lease = incomingAdmission_;
    }
    if (!lease) return;
    post([transfer, digest, lease](FileTransferIO& io) {
        if (!lease->isActive() || !io.receiving_ || io.receiving_->lease != lease ||
            io.receiving_->assembler.transfer() != transfer)
            return;
        io.apply(io.receiving_->assembler.receiveDigest(digest));
    });
}

void FileTransferIO::apply(const FileAssembler::Outcome& outcome) {
    Receiving& receiving = *receiving_;
    // Copied, because settle and the reset below destroy the object that receiving refers to.
    const std::string transfer = receiving.assembler.transfer();
    const Lease lease = receiving.lease;
    switch (outcome.kind) {
        case FileAssembler::Kind::moreExpected: {
            const double now = uptime_();
            // Progress is limited to about eight events a second; the reports of the full size
            // below skip this check.
            if (now - receiving.lastReport < kProgressInterval) return;
            receiving.lastReport = now;
            return deliver(Received{transfer, outcome.received}, lease);
        }
        case FileAssembler::Kind::awaitingDigest:
            return deliver(Received{transfer, receiving.assembler.expectedBytes()}, lease);
        case FileAssembler::Kind::verified: {
            deliver(Received{transfer, receiving.assembler.expectedBytes()}, lease);
            auto sink = receiving.sink;
            std::optional<std::filesystem::path> url;
            try {
                url = lease->performIfActive([&] { return sink->commit(); });
            } catch (...) {
                return settle(FolderFileSink::status(std::current_exception()));
            }
            // No path means the lease was revoked before the commit; receiving_ stays for the step
            // of stopReceiving to discard.
            if (!url) return;
            receiving_.reset();
            return deliver(ReceivedFile{transfer, FileTransferStatus::stored, std::move(url)}, lease);
        }
        case FileAssembler::Kind::rejected:
            return settle(FileTransferStatus::invalid);
    }
}

void FileTransferIO::settle(FileTransferStatus status) {
    // Moved out first, so the slot is already free when the sink is discarded and the event
    // handler runs.
    auto receiving = std::move(*receiving_);
    receiving_.reset();
    receiving.sink->discard();
    deliver(ReceivedFile{receiving.assembler.transfer(), status, std::nullopt}, receiving.lease);
}

}  // namespace morlane
