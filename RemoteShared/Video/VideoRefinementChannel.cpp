/*
 * Moves a picture from `offer` on one end to the `image` callback on the other. `pump` sends the
 * chunk at the current offset; the peer's `receiveData` appends it and queues an acknowledgement,
 * and `receiveAck` advances the offset and pumps again. Nothing moves until `configure` has
 * enabled the channel. The owner must also keep calling `pump`, since that is what retries refused
 * sends and drops transfers that have grown too old.
 */
#include "RemoteShared/Video/VideoRefinementChannel.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"

namespace morlane {

bool VideoRefinementChannel::works(double at) const { return enabled_ && !ended_ && std::isfinite(at); }

std::optional<std::string> VideoRefinementChannel::outgoingID() const {
    if (!outgoing_) return std::nullopt;
    return outgoing_->id;
}

void VideoRefinementChannel::configure(bool enabled, std::uint64_t geometry, std::uint64_t scope) {
    if (ended_) return;
    // Repeating the same settings leaves transfers running. Any change drops both directions,
    // because chunks of the old epochs would be refused anyway.
    if (enabled != enabled_ || geometry != geometry_ || scope != scope_) {
        outgoing_.reset();
        incoming_.reset();
        pendingAck_.reset();
        lastReceivedID_.reset();
    }
    enabled_ = enabled;
    geometry_ = geometry;
    scope_ = scope;
}

void VideoRefinementChannel::offer(const VideoRefinementImage& picture, double at) {
    if (!works(at)) return;
    if (picture.identity.geometryEpoch != geometry_ || picture.identity.scopeEpoch != scope_) return;
    try {
        picture.identity.validate();
    } catch (const RemoteError&) {
        return;
    }
    if (picture.png.empty() || picture.png.size() > static_cast<std::size_t>(VideoRefinementChunk::maximumTotal)) {
        return;
    }
    // A running transfer is not interrupted: if it began at 10.0, an offer at 11.5 is ignored and
    // one at 12.5 replaces it.
    if (outgoing_ && fresh(outgoing_->started, at)) return;
    outgoing_ = Outgoing{VideoHex::newIdentifier(), picture, at, 0, std::nullopt};
    pump(at);
}

void VideoRefinementChannel::pump(double at) {
    if (!works(at)) return;
    if (incoming_ && !fresh(incoming_->started, at)) incoming_.reset();

    // A waiting acknowledgement goes before picture data, because the peer cannot continue without
    // it. If `send` refuses, it stays queued for the next pump and the data waits too.
    if (pendingAck_) {
        if (!fresh(pendingAck_->second, at)) {
            pendingAck_.reset();
        } else {
            if (!send) return;
            if (!send(pendingAck_->first, true)) return;
            pendingAck_.reset();
        }
    }

    if (!outgoing_) return;
    if (!fresh(outgoing_->started, at)) {
        outgoing_.reset();
        return;
    }
    if (outgoing_->awaiting) return;
    const auto size = static_cast<std::int64_t>(outgoing_->image.png.size());
    if (outgoing_->offset >= size) return;
    // If `maximumBody` were 1000, a 2500-byte picture would leave as 0 to 1000, 1000 to 2000 and
    // 2000 to 2500.
    const std::int64_t end = std::min<std::int64_t>(outgoing_->offset + VideoRefinementChunk::maximumBody, size);
    VideoRefinementChunk chunk;
    chunk.id = outgoing_->id;
    chunk.identity = outgoing_->image.identity;
    chunk.total = size;
    chunk.offset = outgoing_->offset;
    chunk.body.assign(outgoing_->image.png.begin() + outgoing_->offset, outgoing_->image.png.begin() + end);
    chunk.ack = false;
    Bytes message;
    try {
        message = chunk.encode();
    } catch (const std::exception&) {
        outgoing_.reset();
        return;
    }
    if (message.size() > VideoRefinementChunk::maximumMessage) {
        outgoing_.reset();
        return;
    }
    // Set before sending, so that an acknowledgement arriving from inside `send` already finds the
    // offset it must match.
    outgoing_->awaiting = end;
    const std::string id = outgoing_->id;
    const bool taken = send && send(message, false);
    // A refused chunk is no longer awaited, so the next pump sends it again. The id check guards
    // against `send` having ended or replaced the transfer meanwhile.
    if (!taken && outgoing_ && outgoing_->id == id) outgoing_->awaiting.reset();
}

void VideoRefinementChannel::receive(ByteView message, double at) {
    if (!works(at)) return;
    if (message.size() > VideoRefinementChunk::maximumMessage) return;
    VideoRefinementChunk chunk;
    try {
        // A message that cannot be decoded or validated is ignored and leaves running transfers as
        // they were.
        chunk = VideoRefinementChunk::decode(message);
        chunk.validate();
    } catch (const std::exception&) {
        return;
    }
    if (chunk.identity.geometryEpoch != geometry_ || chunk.identity.scopeEpoch != scope_) return;
    if (chunk.ack) {
        receiveAck(chunk, at);
    } else {
        receiveData(chunk, at);
    }
}

void VideoRefinementChannel::receiveAck(const VideoRefinementChunk& chunk, double at) {
    if (!outgoing_) return;
    Outgoing& out = *outgoing_;
    // The acknowledgement must name the exact end of the chunk in flight. A repeated one finds
    // `awaiting` empty or further on and changes nothing.
    if (out.id != chunk.id || out.image.identity != chunk.identity ||
        chunk.total != static_cast<std::int64_t>(out.image.png.size()) || !out.awaiting ||
        *out.awaiting != chunk.offset || !fresh(out.started, at)) {
        return;
    }
    out.offset = *out.awaiting;
    out.awaiting.reset();
    if (out.offset == static_cast<std::int64_t>(out.image.png.size())) {
        outgoing_.reset();
        return;
    }
    // The next chunk leaves at once rather than at the next periodic pump: with one chunk per
    // pump a picture of 30 chunks could not finish within its 2 s lifetime on an ordinary
    // internet round trip. Still one chunk in flight.
    pump(at);
}

void VideoRefinementChannel::receiveData(const VideoRefinementChunk& chunk, double at) {
    // There is one slot for an acknowledgement, so data arriving while it is occupied is dropped.
    if (pendingAck_) return;
    if (!incoming_ || incoming_->id != chunk.id) {
        // A transfer starts at offset 0 and does not displace one that is still fresh. Comparing
        // with the last completed id keeps a repeated first chunk from starting the same picture
        // again.
        const bool mayStart = chunk.offset == 0 && chunk.id != lastReceivedID_ &&
                              (!incoming_ || !fresh(incoming_->started, at));
        if (!mayStart) return;
        incoming_ = Incoming{chunk.id, chunk.identity, chunk.total, at, {}};
    }
    Incoming& in = *incoming_;
    // Chunks must follow without gap or overlap: with 2000 bytes held, one at offset 1000 or 3000
    // abandons the whole transfer.
    if (in.id != chunk.id || in.identity != chunk.identity || in.total != chunk.total ||
        chunk.offset != static_cast<std::int64_t>(in.data.size()) || !fresh(in.started, at)) {
        incoming_.reset();
        return;
    }
    in.data.insert(in.data.end(), chunk.body.begin(), chunk.body.end());
    VideoRefinementChunk ack;
    ack.id = in.id;
    ack.identity = in.identity;
    ack.total = in.total;
    // The count of bytes held equals the end of the chunk just appended, which is the value the
    // sender has in `awaiting`.
    ack.offset = static_cast<std::int64_t>(in.data.size());
    ack.ack = true;
    const bool complete = static_cast<std::int64_t>(in.data.size()) == in.total;
    std::optional<VideoRefinementImage> finished;
    // The acknowledgement is filled in before this step because `in` refers into `incoming_`,
    // which the reset destroys.
    if (complete) {
        lastReceivedID_ = in.id;
        finished = VideoRefinementImage{in.identity, std::move(in.data)};
        incoming_.reset();
    }
    try {
        Bytes encoded = ack.encode();
        if (encoded.size() <= VideoRefinementChunk::maximumMessage) {
            // Queued first and then pumped, so a refused send keeps the acknowledgement for a
            // later pump.
            pendingAck_ = std::make_pair(std::move(encoded), at);
            pump(at);
        }
    } catch (const std::exception&) {
    }
    // Delivered last, once the transfer's state is settled, and even if the acknowledgement has
    // not left yet.
    if (finished && image) image(*finished);
}

void VideoRefinementChannel::end() {
    enabled_ = false;
    // This is final: `configure` returns early from now on, so the channel cannot be enabled
    // again. Clearing the callbacks also releases whatever they captured.
    ended_ = true;
    outgoing_.reset();
    incoming_.reset();
    pendingAck_.reset();
    send = nullptr;
    image = nullptr;
}

}  // namespace morlane
