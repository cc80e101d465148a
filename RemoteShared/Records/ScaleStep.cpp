#include "RemoteShared/Records/ScaleStep.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = std::tuple{
        records::field("width", &ScaleStep::width),
        records::field("height", &ScaleStep::height),
    };
    return table;
}

}  // namespace

Json ScaleStep::toJson() const { return records::encodeFields(*this, fields()); }

ScaleStep ScaleStep::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "scaleStep");
}

}  // namespace morlane
