/*
 * Names the viewer's render-timing windows and lists them for loops.
 */
#pragma once

#include <array>

namespace morlane {

// The viewer's render-timing windows, in declaration order.
enum class PhoneRenderTimingMetric {
    decodeVT,
    ownershipDelay,
    deliveryDelay,
    decodedToPresented,
    deliveryToPresented,
    drawableAcquire,
    rendererFenceWait,
    displayLinkInterval,
    leadingMotionLatency,
};

// Keep this in step with the enum: StreamCounters::drain() sizes an array by this list and indexes
// it by enum value, so a tenth metric missing here would be read past the end.
inline constexpr std::array<PhoneRenderTimingMetric, 9> kAllPhoneRenderTimingMetrics{
    PhoneRenderTimingMetric::decodeVT,           PhoneRenderTimingMetric::ownershipDelay,
    PhoneRenderTimingMetric::deliveryDelay,      PhoneRenderTimingMetric::decodedToPresented,
    PhoneRenderTimingMetric::deliveryToPresented, PhoneRenderTimingMetric::drawableAcquire,
    PhoneRenderTimingMetric::rendererFenceWait,  PhoneRenderTimingMetric::displayLinkInterval,
    PhoneRenderTimingMetric::leadingMotionLatency,
};

}  // namespace morlane
