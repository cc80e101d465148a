#include "RemoteShared/Records/PointerSync.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = PointerSync;
    static const auto table = std::tuple{
        records::field("version", &R::version),
        records::field("overlay", &R::overlay),
        records::field("move", &R::move),
        records::field("videoCursor", &R::videoCursor),
        records::field("x", &R::x),
        records::field("y", &R::y),
        records::field("visible", &R::visible),
        records::field("shape", &R::shape),
        records::field("applied", &R::applied),
        records::field("sample", &R::sample),
    };
    return table;
}

}  // namespace

void PointerSync::validate(std::string_view action) const {
    using records::require;
    require(version == 1);
    const bool payload = x || y || visible || shape || applied || sample;
    if (action == "heartbeat") {
        require(overlay && !move && !videoCursor && !payload);
    } else if (action == "move" || action == "moveTo") {
        require(move && *move != 0 && !overlay && !videoCursor && !payload);
    } else if (action == "capture") {
        require(videoCursor && !overlay && !move && !payload);
    } else if (action == "pointer") {
        require(x && y && records::inClosedRange(*x, 0, 20000) && records::inClosedRange(*y, 0, 20000));
        require(visible && videoCursor && sample);
        require(!overlay && !move);
        require(shape && records::bytesAre(*shape, 1, 32, records::isAsciiLetter));
    } else {
        require(false);
    }
}

Json PointerSync::toJson() const { return records::encodeFields(*this, fields()); }

PointerSync PointerSync::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "pointerSync");
}

}  // namespace morlane
