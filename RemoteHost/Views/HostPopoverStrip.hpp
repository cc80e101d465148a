#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <string>

#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

namespace morlane {

class HostAnimationRun;
class HostArtBackdrop;

// Wall seconds now (since 2001), the popover's clock unless a fixed time is given.
double hostPopoverWallNow();
// The time of day of a wall date in the locale's short form.
HostPopoverPresentation::TimeText hostPopoverTimeText();

// The 96-pt band at the top: the halftone picture of the mood with the headline badge, tap rings
// while live, and the power-down when a live session ends.
class HostPopoverStrip final : public QWidget {
    Q_OBJECT
public:
    HostPopoverStrip(const HostPopoverPresentation& presentation, HostActivityFeed* activity, bool reduceMotion,
                     QWidget* parent = nullptr);
    ~HostPopoverStrip() override;
    void setPresentation(const HostPopoverPresentation& presentation);
    int powerDowns() const { return powerDowns_; }
    bool lingerLive() const { return lingerLive_; }
    // The current power-down frame (at rest when none plays).
    HostPopoverLayout::PowerDownFrame frame() const;
    // The headline cross-fade's curve value (1 when none runs) and the headline it leaves.
    double headlineProgress() const;
    const std::string& previousHeadline() const { return previousHeadline_; }
    QSize sizeHint() const override { return {HostPopoverLayout::width, HostPopoverLayout::stripHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateScene();
    bool showsLive() const;

    HostPopoverPresentation presentation_;
    HostActivityFeed* activity_;
    std::uint64_t observer_ = 0;
    bool reduceMotion_;
    HostArtBackdrop* backdrop_;
    int powerDowns_ = 0;
    bool lingerLive_ = false;
    QElapsedTimer powerDownClock_;
    std::string previousHeadline_;
    bool previousLive_ = false;
    HostAnimationRun* headlineRun_;
    QTimer powerDownTimer_;
};

}  // namespace morlane
