#include "RemoteShared/Records/LegibilitySummary.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = LegibilitySummary;
    static const auto table = std::tuple{
        records::field("seed", &R::seed),
        records::field("ageMs", &R::ageMs),
        records::field("surface", &R::surface),
        records::field("zoom", &R::zoom),
        records::field("cer", &R::cer),
    };
    return table;
}

}  // namespace

Json LegibilitySummary::toJson() const { return records::encodeFields(*this, fields()); }

LegibilitySummary LegibilitySummary::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "legibility");
}

}  // namespace morlane
