#include "RemoteShared/Records/PencilFrame.hpp"

#include <cmath>
#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = PencilFrame;
    static const auto table = std::tuple{
        records::field("version", &R::version),
        records::field("stream", &R::stream),
        records::field("phase", &R::phase),
        records::field("pressure", &R::pressure),
        records::field("tiltX", &R::tiltX),
        records::field("tiltY", &R::tiltY),
    };
    return table;
}

}  // namespace

void PencilFrame::validate(std::string_view action,
                           const std::optional<NativeInteraction>& interaction) const {
    using records::require;
    require(version == 1);
    require(records::isLowerHex(stream, 32));
    require(records::inClosedRange(pressure, 0, 1));  // -0 compares equal to 0
    require(records::inClosedRange(tiltX, -1, 1) && records::inClosedRange(tiltY, -1, 1));

    const auto strokeRule = [&] {
        require(interaction.has_value() && interaction->hold.has_value() &&
                *interaction->hold == stream && interaction->clickCount.has_value() &&
                *interaction->clickCount == 1);
    };
    switch (phase) {
        case Phase::hover:
            require(action == "moveTo" && pressure == 0);
            break;
        case Phase::began:
            require(action == "dragDown");
            strokeRule();
            break;
        case Phase::moved:
            require(action == "moveTo");
            strokeRule();
            break;
        case Phase::ended:
        case Phase::cancelled:
            require(action == "dragUp" && pressure == 0);
            strokeRule();
            break;
    }
}

Json PencilFrame::toJson() const { return records::encodeFields(*this, fields()); }

PencilFrame PencilFrame::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "pencil");
}

}  // namespace morlane
