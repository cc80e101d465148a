/*
 * Builds the static first page of setup: a heading, a short explanation and three numbered plates
 * that say what is to come. Everything is laid out once, in the constructor, from fixed strings,
 * so the page needs no state, actions or executor, and a snapshot changes nothing on it. The class
 * stays private to this source; callers go through makeHostSetupHelloPage() and see the common
 * page type.
 */
#include "RemoteHost/Views/HostSetupPages.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "RemoteHost/Views/HostSetupParts.hpp"

namespace morlane {

using namespace HostSetupParts;

namespace {

class HelloPage final : public HostSetupPageView {
public:
    explicit HelloPage(QWidget* parent) : HostSetupPageView(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(heading({{K::display, "Your Mac is far"}, {K::plain, ".\n"}, {K::display, "Your reach "},
                                   {K::accent, "isn’t"}, {K::plain, "."}},
                                  32, this));
        space(layout, 12);
        layout->addWidget(bodyLabel(words("Morlane lets your iPhone see and steer this Mac from wherever you are. "
                                          "Setup takes about a minute."),
                                    this));
        space(layout, 22);
        // Each entry is a number, a title and a detail. The loop's bound of 3 is written by hand,
        // so a fourth entry needs the bound raised too.
        const char* items[][3] = {{"01", "Two permissions", "One to see the screen, one to steer it."},
                                  {"02", "One code", "Scan it with Morlane on your iPhone. No accounts."},
                                  {"03", "A ready check", "Morlane checks this Mac before you head out."}};
        for (int i = 0; i < 3; ++i) {
            // The gap goes before every plate but the first: three plates, two gaps of 10.
            if (i > 0) space(layout, 10);
            auto* row = new HostPlate(this);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(16, 12, 16, 12);
            h->setSpacing(14);
            auto* number = textLabel(words(items[i][0]), 12, Palette::ash, row, false, QFont::Medium);
            number->setHostFont(HostFonts::caption(12));
            h->addWidget(number, 0, Qt::AlignTop);
            auto* column = new QVBoxLayout;
            column->setSpacing(2);
            column->addWidget(textLabel(words(items[i][1]), 15, Palette::bone, row, true, QFont::DemiBold));
            column->addWidget(textLabel(words(items[i][2]), 13, Palette::ash, row));
            h->addLayout(column, 1);
            // Joins the three texts into one name for the plate, as in "01 Two permissions. One to
            // see the screen, one to steer it."
            row->setAccessibleName(QStringLiteral("%1 %2. %3").arg(items[i][0], words(items[i][1]), words(items[i][2])));
            layout->addWidget(row);
        }
        // Takes the spare height, so the plates keep to the top.
        layout->addStretch(1);
    }
    void apply(const HostViewState&) override {}
};

}  // namespace

// The parent owns the page and deletes it with its other children.
HostSetupPageView* makeHostSetupHelloPage(QWidget* parent) { return new HelloPage(parent); }

}  // namespace morlane
