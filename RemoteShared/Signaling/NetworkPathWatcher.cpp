/*
 * Turns each path update into two small values and reports only the differences that matter. The
 * monitor calls back on its own queue, where the signature and link reading are built; both are
 * then posted together to the main executor. There the signature is compared with the last one,
 * while the reading is turned into a user-facing hint and compared with the previous hint.
 */
#include "RemoteShared/Signaling/NetworkPathWatcher.hpp"

#include "Foundation/SerialQueue.hpp"

namespace morlane {

NetworkPathSignature NetworkPathSignature::from(const NetworkPath& path) {
    NetworkPathSignature s;
    s.satisfied = path.satisfied();
    // The list is compared element by element, so the same interfaces in a different order also
    // count as a changed path.
    for (const auto& i : path.availableInterfaces) s.interfaces.push_back(i.name + ":" + interfaceTypeName(i.type));
    s.expensive = path.expensive;
    s.constrained = path.constrained;
    s.ipv4 = path.supportsIPv4;
    s.ipv6 = path.supportsIPv6;
    return s;
}

NetworkLinkReading NetworkLinkReading::from(const NetworkPath& path) {
    NetworkLinkReading r;
    switch (path.quality) {
    case LinkQuality::minimal: r.quality = Quality::minimal; break;
    case LinkQuality::moderate: r.quality = Quality::moderate; break;
    case LinkQuality::good: r.quality = Quality::good; break;
    case LinkQuality::unknown: r.quality = Quality::unknown; break;
    }
    r.ultraConstrained = path.ultraConstrained;
    r.expensive = path.expensive;
    r.wifi = path.usesInterfaceType(InterfaceType::wifi);
    r.cellular = path.usesInterfaceType(InterfaceType::cellular);
    return r;
}

std::string_view NetworkLinkHint::rawValue(Kind kind) {
    switch (kind) {
    case Kind::weakWiFi: return "weakWiFi";
    case Kind::cellularOrExpensive: return "cellularOrExpensive";
    case Kind::veryConstrained: return "veryConstrained";
    }
    return "";
}

// The checks run from most to least severe and the first match wins. Weak Wi-Fi that is also
// expensive gives weakWiFi with metered set, not cellularOrExpensive.
std::optional<NetworkLinkHint> NetworkLinkHint::forReading(const std::optional<NetworkLinkReading>& reading) {
    if (!reading) return std::nullopt;
    const auto& r = *reading;
    if (r.ultraConstrained) {
        return NetworkLinkHint{Kind::veryConstrained,
                               "Very constrained link — picture limited",
                               "This iPhone reports a very constrained network, such as a satellite link.",
                               "Expect a slower, softer picture. Wi-Fi or a stronger signal helps.",
                               r.cellular,
                               r.expensive || r.cellular};
    }
    if (r.quality == NetworkLinkReading::Quality::minimal && r.wifi) {
        return NetworkLinkHint{Kind::weakWiFi,
                               "Weak Wi-Fi",
                               "This iPhone reports a weak Wi-Fi link.",
                               "Move closer to the router, or switch to a stronger network.",
                               r.cellular,
                               r.expensive};
    }
    if (r.expensive || r.cellular) {
        return NetworkLinkHint{Kind::cellularOrExpensive,
                               "Cellular / expensive",
                               r.cellular ? "This iPhone is on cellular data."
                                          : "This iPhone reports a metered network, such as a Personal Hotspot.",
                               "The picture uses data. Join Wi-Fi to avoid charges.",
                               r.cellular,
                               true};
    }
    return std::nullopt;
}

NetworkPathWatcher::NetworkPathWatcher(Executor& main, MonitorFactory makeMonitor)
    : main_(main), makeMonitor_(std::move(makeMonitor)) {}

NetworkPathWatcher::~NetworkPathWatcher() {
    if (monitor_) monitor_->cancel();
}

void NetworkPathWatcher::start() {
    if (monitor_) return;
    // The monitor is started on this queue, so the queue must exist first; it is also declared
    // before the monitor, so it is destroyed after it.
    queue_ = std::make_unique<SerialQueue>("com.tavrel.morlane.network-path");
    monitor_ = makeMonitor_();
    std::weak_ptr<NetworkPathWatcher> weak = weak_from_this();
    // The callback takes the executor by reference rather than through the watcher, which may
    // already be gone; the executor must therefore outlive the callbacks.
    Executor& main = main_;
    monitor_->start(*queue_, [weak, &main](const NetworkPath& path) {
        const auto signature = NetworkPathSignature::from(path);
        const auto reading = NetworkLinkReading::from(path);
        main.post([weak, signature, reading] {
            if (auto watcher = weak.lock()) watcher->observe(signature);
            // Locked again because no reference is held between the two calls: onChange may have
            // led the owner to release the watcher.
            if (auto watcher = weak.lock()) watcher->observeLink(reading);
        });
    });
}

void NetworkPathWatcher::observe(const NetworkPathSignature& signature) {
    // The first signature is only recorded. The stored value is replaced after the callback, so it
    // still holds the old path while onChange runs.
    if (last_ && !(*last_ == signature) && onChange) onChange();
    last_ = signature;
}

void NetworkPathWatcher::observeLink(const NetworkLinkReading& reading) {
    // The hint is computed from the stored reading, so it must be taken before the assignment
    // below. Going from good to moderate quality on unmetered Wi-Fi gives no hint either time and
    // stays silent, whereas a first reading on cellular does notify.
    const auto before = linkHint();
    linkReading_ = reading;
    const auto after = linkHint();
    if (before == after) return;
    if (onLinkChange) onLinkChange(after);
}

}  // namespace morlane
