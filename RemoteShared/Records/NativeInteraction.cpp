#include "RemoteShared/Records/NativeInteraction.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = NativeInteraction;
    static const auto table = std::tuple{
        records::field("version", &R::version),
        records::field("token", &R::token),
        records::field("hold", &R::hold),
        records::field("clickCount", &R::clickCount),
        records::field("phase", &R::phase),
        records::field("stream", &R::stream),
        records::field("doubleClickInterval", &R::doubleClickInterval),
    };
    return table;
}

bool textValid(const std::optional<std::string>& value) {
    return !value || (!value->empty() && value->size() <= NativeInteraction::maxTextBytes);
}

}  // namespace

void NativeInteraction::validate() const {
    using records::require;
    require(version == 1);
    require(textValid(token) && textValid(hold) && textValid(stream));
    require(!clickCount || (*clickCount >= 1 && *clickCount <= 3));
    require(!phase || std::find(phases.begin(), phases.end(), *phase) != phases.end());
    require(!doubleClickInterval ||
            records::inClosedRange(*doubleClickInterval, minDoubleClickInterval, maxDoubleClickInterval));
}

Json NativeInteraction::toJson() const { return records::encodeFields(*this, fields()); }

NativeInteraction NativeInteraction::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "interaction");
}

}  // namespace morlane
