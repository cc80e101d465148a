/*
 * Converts viewer feedback to and from JSON through one shared field table, and checks the
 * version, the identifiers, the epoch and the pairing of operation and token.
 */
#include "RemoteShared/Records/VideoFeedback.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& feedbackTable() {
    static const auto table = wire::makeTable<VideoFeedback>(
        wire::field<&VideoFeedback::version>("version"),
        wire::field<&VideoFeedback::operation>("operation"),
        wire::field<&VideoFeedback::generation>("generation"),
        wire::field<&VideoFeedback::nonce>("nonce"),
        wire::field<&VideoFeedback::token>("token"),
        wire::field<&VideoFeedback::scopeEpoch>("scopeEpoch"));
    return table;
}
}  // namespace

void VideoFeedback::validate() const {
    wire::require(version == 1);
    wire::require(wire::isIdentifier(generation));
    wire::require(wire::isIdentifier(nonce));
    // Zero is also the default, so feedback whose epoch was not set fails here.
    wire::require(scopeEpoch != 0);
    // Comparing the two conditions rejects both an ltrAck without a token and a refresh that
    // carries one.
    wire::require((operation == Operation::ltrAck) == token.has_value());
}

Json VideoFeedback::toJson() const { return feedbackTable().encode(*this); }

VideoFeedback VideoFeedback::fromJson(const Json& json) { return feedbackTable().decode(json, "videoFeedback"); }

}  // namespace morlane
