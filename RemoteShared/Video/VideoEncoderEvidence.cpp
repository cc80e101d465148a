/*
 * Checks the evidence fields against each other and converts them to and from JSON, with one field
 * table serving both directions.
 */
#include "RemoteShared/Video/VideoEncoderEvidence.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

// The qualified name is needed: inside the class a plain rawValue would find this member and call
// itself.
std::string VideoEncoderEvidence::rawValue(Path path) { return std::string(morlane::rawValue(path)); }

std::optional<VideoEncoderEvidence::Path> VideoEncoderEvidence::pathFromRaw(std::string_view raw) {
    return fromRaw<Path>(raw);
}

VideoEncoderEvidence VideoEncoderEvidence::compatibilityEvidence() { return VideoEncoderEvidence{}; }

void VideoEncoderEvidence::validate() const {
    // An absent bound passes; 1 and 51 pass, 0 and 52 throw.
    if (maximumQPBound && (*maximumQPBound < 1 || *maximumQPBound > 51)) throw RemoteError::invalidMessage();
    if (options && text::graphemeCount(*options) > 160) throw RemoteError::invalidMessage();
    // The optional fields count by being present, so textClarityActive set to false is refused
    // here too.
    if (path == Path::compatibility &&
        (maximumQPBound || lowLatencyRequested || hardwareRequired || options || textClarityActive)) {
        throw RemoteError::invalidMessage();
    }
    // An absent hardwareReported doesn't equal false, so an unknown answer passes; only an
    // explicit false contradicts the requirement.
    if (path == Path::ownedVideoToolbox && hardwareRequired && hardwareReported == false) {
        throw RemoteError::invalidMessage();
    }
}

namespace {

const auto& evidenceFields() {
    using E = VideoEncoderEvidence;
    // Built once, on first use. The strings are the JSON keys, so changing one changes the format.
    static const auto table = wire::makeTable<E>(
        wire::field<&E::path>("path"), wire::field<&E::maximumQPBound>("maximumQPBound"),
        wire::field<&E::lowLatencyRequested>("lowLatencyRequested"),
        wire::field<&E::hardwareRequired>("hardwareRequired"), wire::field<&E::hardwareReported>("hardwareReported"),
        wire::field<&E::textClarityActive>("textClarityActive"), wire::field<&E::options>("options"));
    return table;
}

}  // namespace

Json VideoEncoderEvidence::toJson() const { return evidenceFields().encode(*this); }

VideoEncoderEvidence VideoEncoderEvidence::fromJson(const Json& json, const std::string& path) {
    return evidenceFields().decode(json, path);
}

}  // namespace morlane
