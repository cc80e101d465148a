/*
 * Builds the card that asks before sharing stops: a question naming the phone, a line on what
 * happens, and two buttons wired to the caller's callbacks. The card takes no decision and does
 * not hide itself; that is left to those callbacks.
 */
#include "RemoteHost/Views/HostStopConfirm.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostPopoverParts.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;
using namespace HostPopoverParts;

HostStopConfirm::HostStopConfirm(const std::string& phoneName, std::function<void()> keep, std::function<void()> stop,
                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("morlane.popover.stopConfirm"));
    setRole(this, QAccessible::Grouping);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(4);
    // Labels are made without a parent; the layout puts them under this card, which then owns
    // them.
    layout->addWidget(label(q(L::stopQuestion(phoneName)), HostFonts::system(13.5, QFont::DemiBold), Palette::bone));
    layout->addWidget(label(QStringLiteral("It disconnects right away. You can share again from here."),
                            HostFonts::system(12), Palette::ash));
    auto* buttons = new QHBoxLayout;
    // The top margin of 8 adds to the layout spacing of 4, so the buttons sit 12 below the text,
    // the same as the card's border.
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(8);
    keep_ = makeButton(QStringLiteral("Keep Sharing"), HostButtonKind::plate, 30, true, "morlane.popover.keepSharing", std::move(keep));
    buttons->addWidget(keep_, 1);
    // Equal stretch shares the row evenly between the buttons. Only the keep button is stored, for
    // keepButton.
    buttons->addWidget(makeButton(QStringLiteral("Stop Sharing"), HostButtonKind::ember, 30, true, "morlane.popover.confirmStop",
                                  std::move(stop)),
                       1);
    layout->addLayout(buttons);
}

void HostStopConfirm::paintEvent(QPaintEvent*) { paintRoundedPanel(this, 12); }

}  // namespace morlane
