/*
 * Paints the popover's header as one custom-drawn widget and works out the height it needs at a
 * given width. Measuring and drawing go through the same width and wrapping helpers, so the text
 * lands in the space that was asked for. The presentation is replaced through its setter, while
 * the elapsed text is fetched from a callback at each measurement and paint and so is never stored
 * here.
 */
#pragma once

// The popover's header row: the icon tile of the state, its title (up to two lines) and caption,
// and the session's elapsed time on the right while live.

#include <QFontMetricsF>

#include <functional>
#include <optional>
#include <string>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostPopoverParts.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane::HostPopoverParts {

struct HeaderFonts {
    HostFont title = HostFonts::system(15, QFont::DemiBold);
    HostFont caption = HostFonts::caption(10.5);
    HostFont elapsed = monospaced(13, QFont::Medium);
};

// The two lambdas given to the base read members that are constructed after it, so they may run
// only once construction is over.
class HostPopoverHeader final : public Painted {
public:
    HostPopoverHeader(HostPopoverPresentation p, std::function<std::optional<std::string>()> elapsed)
        : Painted([this](QPainter& painter, QSize size) { draw(painter, size); }, [this](int w) { return heightFor(w); }),
          presentation_(std::move(p)),
          elapsed_(std::move(elapsed)) {
        setRole(this, QAccessible::StaticText);
        setAccessibleName(q(HostPopoverLayout::headerLabel(presentation_)));
    }

    // The accessible name is rebuilt with the text, and the geometry is announced as changed
    // because a new title or caption can wrap to another height.
    void setPresentation(const HostPopoverPresentation& p) {
        if (p == presentation_) return;
        presentation_ = p;
        setAccessibleName(q(HostPopoverLayout::headerLabel(presentation_)));
        updateGeometry();
        update();
    }

private:
    // Takes off the 40 wide tile, its 12 gap and the right side. At width 328 with no elapsed text
    // that leaves 264; an elapsed text 50 wide leaves 202. The floor of 1 keeps the wrapping width
    // positive in a very narrow row.
    qreal textWidth(int width) const {
        const auto e = elapsed_();
        const qreal trailing = e ? 12 + 12 + HostFontMetrics(fonts_.elapsed).horizontalAdvance(q(*e)) : 12;
        return std::max<qreal>(1, width - 40 - 12 - trailing);
    }
    // An empty title still takes the height of one line.
    int stackHeight(int width) const {
        // The title wraps onto as many lines as it needs; only the caption stops at two.
        int h = std::max(static_cast<int>(std::ceil(HostFontMetrics(fonts_.title).height())),
                         wrappedHeight(fonts_.title, q(presentation_.title), textWidth(width), 100));
        if (presentation_.caption) h += 4 + wrappedHeight(fonts_.caption, q(*presentation_.caption), textWidth(width), 2);
        return h;
    }
    int heightFor(int width) const { return std::max(40, stackHeight(width)); }
    void draw(QPainter& p, QSize size) const {
        const int h = size.height();
        paintHostIconTile(p, QRectF(0, (h - 40) / 2.0, 40, 40), presentation_.symbol);
        const qreal tw = textWidth(size.width());
        // Centres title and caption as one block, using the height that heightFor measured.
        qreal y = (h - stackHeight(size.width())) / 2.0;
        const HostFontMetrics tm(fonts_.title);
        const qreal th = std::max<qreal>(tm.height(), wrappedHeight(fonts_.title, q(presentation_.title), tw, 100));
        p.setPen(Palette::bone);
        fonts_.title.draw(p, QRectF(52, y, tw, th), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, q(presentation_.title));
        y += th + 4;
        if (presentation_.caption) {
            p.setPen(Palette::ash);
            const int ch = wrappedHeight(fonts_.caption, q(*presentation_.caption), tw, 2);
            p.save();
            p.setClipRect(QRectF(52, y, tw, ch));
            fonts_.caption.draw(p, QRectF(52, y, tw, ch), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, q(*presentation_.caption));
            p.restore();
        }
        if (const auto e = elapsed_()) {
            p.setPen(Palette::bone);
            fonts_.elapsed.draw(p, QRectF(0, 0, size.width(), h), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, q(*e));
        }
    }

    HostPopoverPresentation presentation_;
    std::function<std::optional<std::string>()> elapsed_;
    HeaderFonts fonts_;
};

}  // namespace morlane::HostPopoverParts
