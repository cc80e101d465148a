#include "RemoteShared/Records/DisplayDescriptor.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = DisplayDescriptor;
    static const auto table = std::tuple{
        records::field("id", &R::id),
        records::field("name", &R::name),
        records::field("width", &R::width),
        records::field("height", &R::height),
        records::field("pixelWidth", &R::pixelWidth),
        records::field("pixelHeight", &R::pixelHeight),
        records::field("main", &R::main),
        records::field("scaleSteps", &R::scaleSteps),
        records::field("scaleBaselineWidth", &R::scaleBaselineWidth),
        records::field("scaleCurrentWidth", &R::scaleCurrentWidth),
    };
    return table;
}

bool pixelSizeValid(const std::optional<std::int64_t>& size) {
    return !size || (*size >= 1 && *size <= 40000);
}

}  // namespace

void DisplayDescriptor::validate() const {
    using records::require;
    require(id != 0);
    require(!name.empty() && name.size() <= 64 && records::hasNoControlOrFormat(name));
    require(records::inClosedRange(width, 1, 20000) && records::inClosedRange(height, 1, 20000));
    require(pixelSizeValid(pixelWidth) && pixelSizeValid(pixelHeight));
    validateScale();
}

void DisplayDescriptor::validateScale() const {
    using records::require;
    if (!scaleSteps && !scaleBaselineWidth) {
        require(!scaleCurrentWidth);
        return;
    }
    require(scaleSteps && scaleBaselineWidth);
    const double baseline = *scaleBaselineWidth;
    require(records::inClosedRange(baseline, 1, 20000));
    require(scaleSteps->size() <= 4);
    for (const auto& step : *scaleSteps) {
        require(records::inClosedRange(step.width, 1, 20000) &&
                records::inClosedRange(step.height, 1, 20000));
        require(step.width < baseline);
    }
    if (scaleCurrentWidth) {
        bool matches = *scaleCurrentWidth == baseline;
        for (const auto& step : *scaleSteps) matches = matches || *scaleCurrentWidth == step.width;
        require(matches);
    }
}

Json DisplayDescriptor::toJson() const { return records::encodeFields(*this, fields()); }

DisplayDescriptor DisplayDescriptor::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "display");
}

}  // namespace morlane
