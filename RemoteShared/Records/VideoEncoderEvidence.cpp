/*
 * Converts encoder evidence to and from JSON through one field table and checks that its values
 * agree with one another. validate first applies the limits that hold for every path, then the
 * rules that depend on whether the path is compatibility.
 */
#include "RemoteShared/Records/VideoEncoderEvidence.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Protocol/WireChecks.hpp"
#include "RemoteShared/Protocol/WireFields.hpp"

namespace morlane {

namespace {
const auto& evidenceTable() {
    // Built on the first call; later calls get the same instance.
    static const auto table = wire::makeTable<VideoEncoderEvidence>(
        wire::field<&VideoEncoderEvidence::path>("path"),
        wire::field<&VideoEncoderEvidence::maximumQPBound>("maximumQPBound"),
        wire::field<&VideoEncoderEvidence::lowLatencyRequested>("lowLatencyRequested"),
        wire::field<&VideoEncoderEvidence::hardwareRequired>("hardwareRequired"),
        wire::field<&VideoEncoderEvidence::hardwareReported>("hardwareReported"),
        wire::field<&VideoEncoderEvidence::textClarityActive>("textClarityActive"),
        wire::field<&VideoEncoderEvidence::options>("options"));
    return table;
}
}  // namespace

void VideoEncoderEvidence::validate() const {
    // An absent bound passes; a present one must lie in 1 to 51 inclusive, so 0 and 52 both fail.
    wire::require(!maximumQPBound || (*maximumQPBound >= 1 && *maximumQPBound <= 51));
    // Only a long text can exceed 160 characters; grapheme counting is skipped for short ones.
    wire::require(!options || options->size() <= 160 || text::graphemeCount(*options) <= 160);
    if (path == Path::compatibility) {
        // Of the encoded fields besides path, only hardwareReported is left unrestricted on this
        // path.
        wire::require(!maximumQPBound && !lowLatencyRequested && !hardwareRequired && !options &&
                      !textClarityActive);
    } else {
        // Required hardware together with a report of false is a contradiction.
        wire::require(!(hardwareRequired && hardwareReported == false));
    }
}

Json VideoEncoderEvidence::toJson() const { return evidenceTable().encode(*this); }

VideoEncoderEvidence VideoEncoderEvidence::fromJson(const Json& json) {
    return evidenceTable().decode(json, "encoderEvidence");
}

}  // namespace morlane
