#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>

#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"

namespace morlane {

// The live readout: route, latency and frame-rate meters, the activity lights and round-trip dots.
class HostLiveReadout final : public QWidget {
    Q_OBJECT
public:
    // `from`: the meters shown just before, whose changed values roll into the new ones.
    HostLiveReadout(const std::optional<HostSessionReadout>& session, bool allowControl, HostActivityFeed* activity,
                    bool reduceMotion, const std::optional<std::array<HostPopoverLayout::Meter, 3>>& from = std::nullopt,
                    QWidget* parent = nullptr);
    ~HostLiveReadout() override;
    // The meters of a new session line, in place.
    void setSession(const std::optional<HostSessionReadout>& session);

private:
    std::array<QWidget*, 3> meters_{};
    HostActivityFeed* activity_;
    std::uint64_t observer_ = 0;
};

}  // namespace morlane
