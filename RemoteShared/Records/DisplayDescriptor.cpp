/*
 * Maps a display record to and from JSON through one static field table, and checks its values in
 * a separate step. Decoding goes through the table alone, so a record built from received JSON has
 * to pass validate() before its numbers are relied on. That call ends in validateScale(), which
 * can also be run by itself.
 */
#include "RemoteShared/Records/DisplayDescriptor.hpp"


#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = DisplayDescriptor;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::id>("id"),
        wire::field<&R::name>("name"),
        wire::field<&R::width>("width"),
        wire::field<&R::height>("height"),
        wire::field<&R::pixelWidth>("pixelWidth"),
        wire::field<&R::pixelHeight>("pixelHeight"),
        wire::field<&R::main>("main"),
        wire::field<&R::scaleSteps>("scaleSteps"),
        wire::field<&R::scaleBaselineWidth>("scaleBaselineWidth"),
        wire::field<&R::scaleCurrentWidth>("scaleCurrentWidth"));
    return table;
}

// An absent size passes; a present one may reach 40000, twice the limit on the sizes in points.
bool pixelSizeValid(const std::optional<std::int64_t>& size) {
    return !size || (*size >= 1 && *size <= 40000);
}

}  // namespace

void DisplayDescriptor::validate() const {
    using records::require;
    require(id != 0);
    require(!name.empty() && name.size() <= 64 && records::hasNoControlOrFormat(name));
    require(wire::finiteIn(width, 1, 20000) && wire::finiteIn(height, 1, 20000));
    require(pixelSizeValid(pixelWidth) && pixelSizeValid(pixelHeight));
    validateScale();
}

void DisplayDescriptor::validateScale() const {
    using records::require;
    // Steps and baseline come as a pair. With neither, a current width has nothing to match, so it
    // must be absent too.
    if (!scaleSteps && !scaleBaselineWidth) {
        require(!scaleCurrentWidth);
        return;
    }
    require(scaleSteps && scaleBaselineWidth);
    const double baseline = *scaleBaselineWidth;
    require(wire::finiteIn(baseline, 1, 20000));
    require(scaleSteps->size() <= 4);
    for (const auto& step : *scaleSteps) {
        require(wire::finiteIn(step.width, 1, 20000) &&
                wire::finiteIn(step.height, 1, 20000));
        require(step.width < baseline);
    }
    if (scaleCurrentWidth) {
        // Compared exactly, without tolerance: with baseline 1920 and one step of width 1600, a
        // current width of 1600 or 1920 passes and 1700 fails.
        bool matches = *scaleCurrentWidth == baseline;
        for (const auto& step : *scaleSteps) matches = matches || *scaleCurrentWidth == step.width;
        require(matches);
    }
}

Json DisplayDescriptor::toJson() const { return fields().encode(*this); }

DisplayDescriptor DisplayDescriptor::fromJson(const Json& json) {
    return fields().decode(json, "display");
}

}  // namespace morlane
