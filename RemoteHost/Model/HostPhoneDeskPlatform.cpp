// The phone's requests on this desktop: display wake, pointer position and LAN wake packets.

#include <algorithm>
#include <memory>

#include "Platform/Pointer/X11Pointer.hpp"
#include "Platform/Power/KeepAwake.hpp"
#include "Platform/Window/X11WindowFrames.hpp"
#include "RemoteHost/Model/HostPhoneDesk.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"

namespace morlane {

namespace {

class PlatformPhoneDesk final : public HostPhoneDesk {
public:
    explicit PlatformPhoneDesk(std::string display) : display_(std::move(display)), wake_(display_) {}

    void wakeDisplay() override { wake_.wake(); }

    std::optional<Point> pointerPosition() override {
        // Opened on first use and kept; a display that cannot be opened is tried again next time.
        if (!pointer_) pointer_ = X11Pointer::open(display_);
        if (!pointer_) return std::nullopt;
        const auto position = pointer_->position();
        if (!position) return std::nullopt;
        return Point{position->first, position->second};
    }

    WakeReply::Status sendWakePacket(const HostWakeTarget& target) override { return morlane::sendWakePacket(target); }

    bool wakeInterfaceUsable(const std::string& name) override { return WakeLANInterface::current(name).has_value(); }

    std::vector<int> regularApplicationPIDs() override {
        if (!windows_) windows_ = X11Connection::open(display_);
        std::vector<int> pids;
        if (!windows_) return pids;
        for (const std::uint32_t window : X11WindowFrames::clients(*windows_)) {
            if (!X11WindowFrames::standard(*windows_, window)) continue;
            const auto pid = X11WindowFrames::pid(*windows_, window);
            if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
        }
        return pids;
    }

private:
    std::string display_;
    HostDisplayWake wake_;
    std::unique_ptr<X11Pointer> pointer_;
    std::shared_ptr<X11Connection> windows_;
};

}  // namespace

std::shared_ptr<HostPhoneDesk> makePhoneDesk(const std::string& display) {
    return std::make_shared<PlatformPhoneDesk>(display);
}

}  // namespace morlane
