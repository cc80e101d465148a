/*
 * Encodes and decodes a legibility reading through one static table, which ties each JSON key to
 * its field once and so keeps the written and the read form in step.
 */
#include "RemoteShared/Records/LegibilitySummary.hpp"


#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = LegibilitySummary;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::seed>("seed"),
        wire::field<&R::ageMs>("ageMs"),
        wire::field<&R::surface>("surface"),
        wire::field<&R::zoom>("zoom"),
        wire::field<&R::cer>("cer"));
    return table;
}

}  // namespace

Json LegibilitySummary::toJson() const { return fields().encode(*this); }

LegibilitySummary LegibilitySummary::fromJson(const Json& json) {
    return fields().decode(json, "legibility");
}

}  // namespace morlane
