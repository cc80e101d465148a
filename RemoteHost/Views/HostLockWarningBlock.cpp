/*
 * Builds the lock warning: a lock symbol beside the text, with a row of buttons below, on a
 * painted rounded panel. Everything is laid out once in the constructor from the warning passed
 * in, and there is no way to update it, so another warning needs a new block. The two callbacks
 * are moved into their buttons.
 */
#include "RemoteHost/Views/HostLockWarningBlock.hpp"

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
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;
using namespace HostPopoverParts;

HostLockWarningBlock::HostLockWarningBlock(const HostLockWarning& warning, bool awayAvailable, const QString& prefix,
                                           std::function<void()> openLockScreenSettings, std::function<void()> dismiss,
                                           QWidget* parent)
    : QWidget(parent) {
    setRole(this, QAccessible::Grouping);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    // The symbol is 12 high and starts 2 down, which brings it level with the first line of text
    // and makes up the height of 14.
    auto* lock = new Painted([](QPainter& p, QSize) { HostSymbols::draw(p, "lock.fill", QRectF(0, 2, 12, 12), Palette::ash); },
                             [](int) { return 14; });
    lock->setFixedWidth(12);
    top->addWidget(lock, 0, Qt::AlignTop);
    auto* text = label(q(HostAwayCopy::lockWarningText(warning, awayAvailable)), HostFonts::system(12.5), Palette::bone);
    // The prefix lets several blocks be told apart: "panel" gives "panel.lockWarning", and the
    // buttons below are named the same way.
    text->setObjectName(prefix + QStringLiteral(".lockWarning"));
    // Beside the lock, from its top, however tall the row is laid out.
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    top->addWidget(text, 1);
    layout->addLayout(top);
    std::vector<QWidget*> buttons;
    // Only this case gets the settings button, placed before Dismiss. In any other case
    // openLockScreenSettings is not used.
    if (warning.kind == HostLockWarning::Case::screenSaverLocked) {
        auto* b = makeButton(QStringLiteral("Lock Screen Settings…"), HostButtonKind::plate, 30, false, "", std::move(openLockScreenSettings));
        b->setObjectName(prefix + QStringLiteral(".lockScreenSettings"));
        buttons.push_back(b);
    }
    auto* d = makeButton(QStringLiteral("Dismiss"), HostButtonKind::plate, 30, false, "", std::move(dismiss));
    d->setObjectName(prefix + QStringLiteral(".dismissLockWarning"));
    buttons.push_back(d);
    layout->addWidget(buttonRow(buttons, 8));
}

// Qt paints a parent before its children, so the panel ends up behind the text and buttons.
void HostLockWarningBlock::paintEvent(QPaintEvent*) { paintRoundedPanel(this, 12); }

}  // namespace morlane
