/*
 * Renders text at whole and fractional pixel sizes, and builds the fonts, labels and headings that
 * rely on it. A size is wrapped in a HostFont, which may hold a larger font plus a scale;
 * measuring divides by that scale and drawing shrinks the painter by it, so both must use the same
 * HostFont. The bundled faces are registered once per process, on first use, and the result is
 * kept. Headings are split into styled runs, and one layout function serves both their size hints
 * and their painting. The application object must exist before the first font is requested,
 * because the font directories derive from its path.
 */
#include "RemoteHost/Views/HostTheme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDir>
#include <QEasingCurve>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

// The segment starts implicitly at (0, 0) and its last point must be (1, 1), where an easing curve
// ends. Both control points sit at height 1, so most of the movement happens early and the rest
// settles slowly.
QEasingCurve HostMotion::curve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.16, 1.0), QPointF(0.3, 1.0), QPointF(1.0, 1.0));
    return curve;
}

HostFont::HostFont(QFont font, qreal pixelSize) : pixelSize_(std::max<qreal>(1, pixelSize)), drawn_(std::move(font)) {
    int drawnPixels = static_cast<int>(std::lround(pixelSize_));
    // Snapping a nearly whole size leaves scale_ at exactly 1, which the exact comparisons with 1
    // in this class depend on.
    if (std::abs(pixelSize_ - drawnPixels) < 1e-6) {
        pixelSize_ = drawnPixels;
    } else {
        // The smallest whole multiple that makes the size whole (2 for 10.5, 4 for 10.25); a size
        // that has none is drawn from four times itself, rounded, and scaled by exactly that ratio.
        int multiple = 2;
        while (multiple < 4 && std::abs(multiple * pixelSize_ - std::round(multiple * pixelSize_)) > 1e-6 * multiple) ++multiple;
        // For 10.5 the multiple is 2, giving 21 px and scale 2. For 10.3 no multiple up to 4 fits,
        // so 41.2 rounds to 41 px and the scale becomes 41 / 10.3, about 3.98, which still brings
        // the text back to 10.3.
        drawnPixels = static_cast<int>(std::lround(multiple * pixelSize_));
        scale_ = drawnPixels / pixelSize_;
    }
    drawn_.setPixelSize(drawnPixels);
    if (scale_ != 1) {
        // Absolute spacing is in pixels, so it has to grow with the font or it would shrink when
        // the painter is scaled back. Percentage spacing follows the font size by itself and is
        // left alone.
        if (drawn_.letterSpacingType() == QFont::AbsoluteSpacing && drawn_.letterSpacing() != 0)
            drawn_.setLetterSpacing(QFont::AbsoluteSpacing, drawn_.letterSpacing() * scale_);
        if (drawn_.wordSpacing() != 0) drawn_.setWordSpacing(drawn_.wordSpacing() * scale_);
    }
}

// Undoes the enlargement for code that can only take a QFont: 10.5 is held as 21 px and comes back
// as 11 px, with its pixel spacings divided by 2 again.
QFont HostFont::rounded() const {
    if (scale_ == 1) return drawn_;
    QFont font = drawn_;
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize_))));
    if (font.letterSpacingType() == QFont::AbsoluteSpacing && font.letterSpacing() != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, font.letterSpacing() / scale_);
    if (font.wordSpacing() != 0) font.setWordSpacing(font.wordSpacing() / scale_);
    return font;
}

// The rectangle is multiplied by the scale while the painter is divided by it, so the text lands
// where the caller asked. The fractional path restores the painter afterwards; the whole-size path
// leaves its font set on it.
void HostFont::draw(QPainter& painter, const QRectF& rect, int flags, const QString& text) const {
    if (scale_ == 1) {
        painter.setFont(drawn_);
        painter.drawText(rect, flags, text);
        return;
    }
    painter.save();
    painter.scale(1 / scale_, 1 / scale_);
    painter.setFont(drawn_);
    painter.drawText(QRectF(rect.topLeft() * scale_, rect.size() * scale_), flags, text);
    painter.restore();
}

void HostFont::draw(QPainter& painter, const QPointF& baseline, const QString& text) const {
    if (scale_ == 1) {
        painter.setFont(drawn_);
        painter.drawText(baseline, text);
        return;
    }
    painter.save();
    painter.scale(1 / scale_, 1 / scale_);
    painter.setFont(drawn_);
    painter.drawText(baseline * scale_, text);
    painter.restore();
}

// Lays the text out in an enlarged rectangle with the enlarged font, as the drawing code does, so
// lines wrap at the same words. The result is then brought back to the caller's units.
QRectF HostFontMetrics::boundingRect(const QRectF& rect, int flags, const QString& text) const {
    return unscaled(metrics_.boundingRect(QRectF(rect.topLeft() * scale_, rect.size() * scale_), flags, text));
}

namespace HostFonts {

QStringList searchDirectories() {
    const QString app = QCoreApplication::applicationDirPath();
    // With no application path the first candidate would become relative to the working directory,
    // so no directory is offered at all.
    if (app.isEmpty()) return {};
    return {QDir(app).filePath("share/morlane/fonts"), QDir::cleanPath(app + "/../share/morlane/fonts")};
}

QStringList bundledPaths(const QStringList& directories) {
    QStringList found;
    // The file name is the outer loop, so the display face comes first whichever directory holds
    // it. If only the second directory has the display file and the first has the accent file, the
    // result is still display, then accent.
    for (const char* name : {displayFile, accentFile}) {
        for (const QString& directory : directories) {
            const QFileInfo file(QDir(directory).filePath(QString::fromLatin1(name)));
            if (file.isFile()) {
                found.push_back(file.absoluteFilePath());
                break;
            }
        }
    }
    return found;
}

QString addApplicationFace(const QString& path) {
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) return {};
    // value(0) gives an empty string when the file yields no family, so callers see that case just
    // like a refusal.
    return QFontDatabase::applicationFontFamilies(id).value(0);
}

Registration registerFaces(const QStringList& directories, const AddFace& add) {
    Registration result;
    const QStringList paths = bundledPaths(directories);
    // A single path could belong to either face, so the positions 0 and 1 used below only have a
    // meaning when both are present.
    if (paths.size() != 2) return result;
    result.displayFamily = add(paths[0]);
    result.accentFamily = add(paths[1]);
    result.registered = !result.displayFamily.isEmpty() && !result.accentFamily.isEmpty();
    return result;
}

const Registration& registration() {
    static std::once_flag once;
    static Registration result;
    // The outcome is final, even an unsuccessful one: later calls return the same result without
    // searching again. Concurrent first callers wait here until it is filled in.
    std::call_once(once, [] { result = registerFaces(searchDirectories()); });
    return result;
}

namespace {
// An empty family means the face was not registered; asking for it by its known name still lets Qt
// match a copy installed on the system.
QString familyOr(const QString& registered, const char* fallback) {
    return registered.isEmpty() ? QString::fromLatin1(fallback) : registered;
}
}  // namespace

HostFont display(qreal pixelSize) {
    QFont font(familyOr(registration().displayFamily, displayFamilyName));
    font.setWeight(QFont::Black);
    return {font, pixelSize};
}

HostFont accent(qreal pixelSize) {
    QFont font(familyOr(registration().accentFamily, accentFamilyName));
    font.setItalic(true);
    return {font, pixelSize};
}

HostFont system(qreal pixelSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setWeight(weight);
    return {font, pixelSize};
}

HostFont caption(qreal pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setWeight(QFont::Medium);
    font.setCapitalization(QFont::AllUppercase);
    // The tracking is given in pixels of the requested size, as HostFont expects: at 10.5 it is
    // 1.47 px, which the constructor turns into 2.94 px for the 21 px font.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.14 * pixelSize);
    return {font, pixelSize};
}

}  // namespace HostFonts

// Joining the runs gives back the text unchanged: "a  b" becomes "a", two spaces and "b". Empty
// text gives no runs.
std::vector<HostTextRun> spacedRuns(const QString& text) {
    std::vector<HostTextRun> runs;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (runs.empty() || runs.back().isSpace != space) runs.push_back({QString(), space});
        runs.back().text.append(c);
    }
    return runs;
}

// At size 20, accent words come out at 22 px, plain words at 18.8 px and the whitespace between
// them at 20 px, so gaps keep the display face's width whatever words surround them.
std::vector<HostStyledRun> headingRuns(const std::vector<HostHeadingPart>& parts, qreal size) {
    std::vector<HostStyledRun> out;
    for (const auto& part : parts) {
        if (part.kind == HostHeadingPart::Kind::display) {
            out.push_back({part.text, HostFonts::display(size)});
            continue;
        }
        for (const auto& run : spacedRuns(part.text)) {
            if (run.isSpace) {
                out.push_back({run.text, HostFonts::display(size)});
            } else if (part.kind == HostHeadingPart::Kind::accent) {
                out.push_back({run.text, HostFonts::accent(size * 1.1)});
            } else {
                out.push_back({run.text, HostFonts::system(size * 0.94, QFont::DemiBold)});
            }
        }
    }
    return out;
}

// Works in two passes: the first breaks the runs into lines and sets each word's x, the second
// sets the baselines once every line's tallest ascent is known. An infinite width disables
// wrapping and leaves only line feeds to break lines.
HostRunLayout layoutRuns(const std::vector<HostStyledRun>& runs, qreal width) {
    HostRunLayout out;
    struct Line {
        // Index into out.words of the line's first word. A line without words has the same index
        // as the line after it, or the total word count if it is last.
        std::size_t firstWord;
        qreal ascent = 0;
        qreal descent = 0;
        qreal width = 0;  // to the end of its last word
    };
    std::vector<Line> lines{{0}};
    qreal x = 0;
    auto newLine = [&] {
        lines.push_back({out.words.size()});
        x = 0;
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const HostFontMetrics metrics(runs[i].font);
        auto measure = [&] {
            lines.back().ascent = std::max(lines.back().ascent, metrics.ascent());
            lines.back().descent = std::max(lines.back().descent, metrics.descent());
        };
        for (const auto& piece : spacedRuns(runs[i].text)) {
            if (piece.isSpace) {
                // Spaces advance the line; a line feed ends it.
                qsizetype start = 0;
                // Runs one step past the end so that the spaces after the last line feed are
                // handled too. For a space, a feed and a space, the first pass advances x and
                // starts a line, and the second advances x on that new line.
                for (qsizetype j = 0; j <= piece.text.size(); ++j) {
                    const bool feed = j < piece.text.size() &&
                                      (piece.text[j] == QLatin1Char('\n') || piece.text[j] == QChar::LineSeparator ||
                                       piece.text[j] == QChar::ParagraphSeparator);
                    if (j < piece.text.size() && !feed) continue;
                    // Measuring before the line ends gives a blank line the height of the font its
                    // line feed is set in.
                    measure();
                    x += metrics.horizontalAdvance(piece.text.mid(start, j - start));
                    if (feed) newLine();
                    start = j + 1;
                }
                continue;
            }
            const qreal advance = metrics.horizontalAdvance(piece.text);
            // Breaks only when the line already holds a word, so an overwide word cannot push out
            // an endless series of empty lines. In a width of 100, words of 60 and 40 with a space
            // of 10 need 110, so the second moves down.
            if (out.words.size() > lines.back().firstWord && x + advance > width) newLine();
            measure();
            out.words.push_back({i, piece.text, QPointF(x, 0)});
            x += advance;
            // Updated only after a word, never after spaces, which is what keeps trailing spaces
            // out of the reported width.
            lines.back().width = x;
        }
    }
    // Lines stack at whole heights, as in a text document.
    qreal top = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const std::size_t end = l + 1 < lines.size() ? lines[l + 1].firstWord : out.words.size();
        for (std::size_t w = lines[l].firstWord; w < end; ++w) out.words[w].baseline.setY(top + lines[l].ascent);
        // An ascent of 9.6 and a descent of 2.6 take 13 pixels, so the next line starts on a whole
        // pixel. Lines without words still add their height.
        top += std::ceil(lines[l].ascent + lines[l].descent);
        out.size.setWidth(std::max(out.size.width(), lines[l].width));
    }
    out.size.setHeight(top);
    return out;
}

HostHeading::HostHeading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent)
    : QWidget(parent), runs_(headingRuns(parts, size)) {
    // Comes before the accessible name is set, because that change can make Qt create the
    // accessible object, which then needs the factory in place to get the heading role.
    installHostAccessibility();
    setAccessibleName(plainText());
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

HostHeading::~HostHeading() = default;

QString HostHeading::plainText() const {
    QString text;
    for (const auto& run : runs_) text += run.text;
    return text;
}

int HostHeading::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(layoutRuns(runs_, width).size.height()));
}

// The width with no wrapping, rounded up so that a layout granting it does not force a break.
QSize HostHeading::sizeHint() const {
    const QSizeF ideal = layoutRuns(runs_, std::numeric_limits<qreal>::infinity()).size;
    return {static_cast<int>(std::ceil(ideal.width())), static_cast<int>(std::ceil(ideal.height()))};
}

// The width of 1 lets a layout squeeze the heading, while the height follows the current width so
// that the wrapped lines are not cut off.
QSize HostHeading::minimumSizeHint() const { return {1, heightForWidth(std::max(1, width()))}; }

void HostHeading::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The layout is computed afresh from the current width, the same way heightForWidth does it,
    // so the painted lines fit the height that was reported.
    painter.setPen(Palette::bone);
    for (const auto& word : layoutRuns(runs_, width()).words) runs_[word.run].font.draw(painter, word.baseline, word.text);
}

HostLabel::HostLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags) : QLabel(text, parent, flags) {
    setTextFormat(Qt::PlainText);
}

void HostLabel::setHostFont(const HostFont& font) {
    font_ = font;
    setFont(font.rounded());
    // Requested explicitly because different sizes can round to the same QFont: 10.5 and 10.75
    // both become 11 px, and setFont alone would then see no change.
    updateGeometry();
    update();
}

QSize HostLabel::sizeForWidth(int width) const {
    const QMargins frame = contentsMargins();
    const int extra = 2 * margin();
    const HostFontMetrics metrics(font_);
    const bool wrap = wordWrap();
    const int flags = (QStyle::visualAlignment(layoutDirection(), alignment()) & ~(Qt::AlignVCenter | Qt::AlignHCenter)) |
                      (wrap ? Qt::TextWordWrap : 0);
    // Only a wrapped text asked for its preferred width goes through the narrowing steps; a given
    // width is measured as it is.
    const bool tryWidth = width < 0 && wrap;
    qreal w = tryWidth ? std::min<qreal>(metrics.averageCharWidth() * 80, maximumWidth()) : width < 0 ? 2000 : width;
    w -= extra + frame.left() + frame.right();
    // A width of 0 turns negative once margins are taken off, so it is held at 0, where wrapped
    // text breaks at every chance and shows its narrowest width.
    auto bound = [&](qreal within) { return metrics.boundingRect(QRectF(0, 0, std::max<qreal>(0, within), 2000), flags, text()); };
    QRectF box = bound(w);
    if (tryWidth && box.height() < 4 * metrics.lineSpacing() && box.width() > w / 2) box = bound(w / 2);
    if (tryWidth && box.height() < 2 * metrics.lineSpacing() && box.width() > w / 4) box = bound(w / 4);
    const QSize contents(static_cast<int>(std::ceil(box.width())) + extra + frame.left() + frame.right(),
                         static_cast<int>(std::ceil(box.height())) + extra + frame.top() + frame.bottom());
    return contents.expandedTo(minimumSize());
}

QSize HostLabel::sizeHint() const {
    if (font_.isWhole()) return QLabel::sizeHint();
    ensurePolished();
    return sizeForWidth(-1);
}

QSize HostLabel::minimumSizeHint() const {
    if (font_.isWhole()) return QLabel::minimumSizeHint();
    // Lets the style finish setting up the widget before its margins are read.
    ensurePolished();
    const QSize preferred = sizeForWidth(-1);
    // The width is that of the narrowest wrapping, but the height is at most that of the text laid
    // out with practically unlimited width, so a wrapped label may be made shorter than its
    // preferred height.
    return {sizeForWidth(0).width(), std::min(preferred.height(), sizeForWidth(QWIDGETSIZE_MAX).height())};
}

int HostLabel::heightForWidth(int width) const {
    if (font_.isWhole()) return QLabel::heightForWidth(width);
    return sizeForWidth(width).height();
}

void HostLabel::paintEvent(QPaintEvent* event) {
    if (font_.isWhole()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // Drawn before the painter is scaled, so the frame keeps its normal thickness and position.
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    const int m = margin();
    const QRectF area = QRectF(contentsRect()).adjusted(m, m, -m, -m);
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment()) | (wordWrap() ? Qt::TextWordWrap : 0) |
                      (text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    const qreal scale = font_.scale();
    painter.scale(1 / scale, 1 / scale);
    painter.setFont(font_.drawn());
    // The style draws the text so that disabled and palette colours match an ordinary QLabel. It
    // takes an integer rectangle, hence the rounding outward after scaling up, where the error is
    // smaller on screen.
    style()->drawItemText(&painter, QRectF(area.topLeft() * scale, area.size() * scale).toAlignedRect(), flags, option.palette,
                          isEnabled(), text(), foregroundRole());
}

// The text is stored and exposed as given; the upper case comes from the font's capitalization
// alone.
HostCaptionLabel::HostCaptionLabel(const QString& text, qreal size, QColor color, bool header, QWidget* parent)
    : QWidget(parent), text_(text), font_(HostFonts::caption(size)), color_(color) {
    installHostAccessibility();
    setProperty("morlaneHeader", header);  // before the name, whose change creates the accessible
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize HostCaptionLabel::sizeHint() const {
    const HostFontMetrics metrics(font_);
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

void HostCaptionLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(color_);
    font_.draw(painter, rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

namespace {

// Roles for the kit's own painted widgets; the names are their accessible names.
QAccessibleInterface* hostAccessibleFactory(const QString& className, QObject* object) {
    // Returning null tells Qt that this factory has no answer, and it goes on to other factories
    // or the base class.
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    // The names are matched with their namespace as the meta-object reports them, so renaming or
    // moving one of these classes needs the same change here.
    if (className == QLatin1String("morlane::HostHeading")) return new QAccessibleWidget(widget, QAccessible::Heading);
    if (className == QLatin1String("morlane::HostCaptionLabel")) {
        const bool header = widget->property("morlaneHeader").toBool();
        return new QAccessibleWidget(widget, header ? QAccessible::Heading : QAccessible::StaticText);
    }
    if (className == QLatin1String("morlane::HostGrantedBadge") || className == QLatin1String("morlane::HostWordmark"))
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    return nullptr;
}

}  // namespace

void installHostAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(hostAccessibleFactory); });
}

}  // namespace morlane
