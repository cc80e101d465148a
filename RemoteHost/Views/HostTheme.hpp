#pragma once

// The host's visual vocabulary beside the palette: window backgrounds, the two bundled faces,
// the upper-case caption style and the heading that mixes the faces with the system font.
// Sizes are in device-independent pixels ("points"); fonts are set by pixel size so that a
// widget and an image render text alike whatever their dots per inch. Type sizes may be
// fractional (10.5 px): text is measured and drawn through HostFont, which keeps the exact size.

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class QPainter;

namespace morlane {

namespace HostTheme {
inline constexpr QColor popoverBackground{22, 22, 22};
inline constexpr QColor windowBackground{16, 16, 16};
inline constexpr QColor railBackground{0, 0, 0};
inline constexpr QColor ink{10, 10, 10};
}  // namespace HostTheme

// Motion: one timing curve, (0.16, 1) (0.3, 1), over 0.14 s for presses and switches.
namespace HostMotion {
inline constexpr int pressMilliseconds = 140;
QEasingCurve curve();
}  // namespace HostMotion

// A font at an exact pixel size, whole or fractional. Qt renders a font at whole pixel sizes only,
// so a fractional size is asked for at a whole multiple (21 px for 10.5; scale() is 2) and its text
// is measured in that font and drawn under a painter scaled back by 1 / scale(): advances, wrapping
// and glyphs are those of the exact size. A whole size is the plain font at scale 1.
class HostFont {
public:
    HostFont() = default;
    // `font` at `pixelSize` (at least 1); an absolute letter or word spacing set on `font` is in
    // pixels of that size.
    HostFont(QFont font, qreal pixelSize);

    qreal pixelSize() const { return pixelSize_; }
    qreal scale() const { return scale_; }
    bool isWhole() const { return scale_ == 1; }
    // The font Qt renders, at scale() × pixelSize() pixels (a whole number).
    const QFont& drawn() const { return drawn_; }
    // The nearest font Qt can hold at this size: drawn() itself for a whole size.
    QFont rounded() const;

    // As QPainter::drawText, at the exact size, in the painter's pen.
    void draw(QPainter& painter, const QRectF& rect, int flags, const QString& text) const;
    void draw(QPainter& painter, const QPointF& baseline, const QString& text) const;

    bool operator==(const HostFont& other) const {
        return pixelSize_ == other.pixelSize_ && scale_ == other.scale_ && drawn_ == other.drawn_;
    }

private:
    qreal pixelSize_ = 12;
    qreal scale_ = 1;
    QFont drawn_;
};

// The metrics of a HostFont at its exact size (those of its drawn font over its scale).
class HostFontMetrics {
public:
    explicit HostFontMetrics(const HostFont& font) : metrics_(font.drawn()), scale_(font.scale()) {}
    qreal ascent() const { return metrics_.ascent() / scale_; }
    qreal descent() const { return metrics_.descent() / scale_; }
    qreal height() const { return metrics_.height() / scale_; }
    qreal leading() const { return metrics_.leading() / scale_; }
    qreal lineSpacing() const { return metrics_.lineSpacing() / scale_; }
    qreal capHeight() const { return metrics_.capHeight() / scale_; }
    qreal averageCharWidth() const { return metrics_.averageCharWidth() / scale_; }
    qreal horizontalAdvance(const QString& text) const { return metrics_.horizontalAdvance(text) / scale_; }
    qreal horizontalAdvance(QChar c) const { return metrics_.horizontalAdvance(c) / scale_; }
    QRectF boundingRect(const QString& text) const { return unscaled(metrics_.boundingRect(text)); }
    QRectF tightBoundingRect(const QString& text) const { return unscaled(metrics_.tightBoundingRect(text)); }
    // As QFontMetricsF::boundingRect(rect, flags, text): the rectangle the text takes when laid out in `rect`.
    QRectF boundingRect(const QRectF& rect, int flags, const QString& text) const;
    QString elidedText(const QString& text, Qt::TextElideMode mode, qreal width, int flags = 0) const {
        return metrics_.elidedText(text, mode, width * scale_, flags);
    }

private:
    QRectF unscaled(const QRectF& r) const { return {r.topLeft() / scale_, r.size() / scale_}; }
    QFontMetricsF metrics_;
    qreal scale_;
};

namespace HostFonts {

// The bundled faces, under share/morlane/fonts. The display face is the static Black instance of
// Doto (Qt 6.4 cannot choose axes of a variable face).
inline constexpr const char* displayFile = "DotoBlack.ttf";
inline constexpr const char* accentFile = "InstrumentSerif-Italic.ttf";
// The family names the files carry, used when registration did not report them.
inline constexpr const char* displayFamilyName = "Doto Black";
inline constexpr const char* accentFamilyName = "Instrument Serif";

// Where the faces are looked for, in order: share/morlane/fonts beside the executable (the build
// tree), then ../share/morlane/fonts (an installed bin/ beside share/).
QStringList searchDirectories();

// The paths of the face files found, display face first (0, 1 or 2 paths). A file that no
// directory has is left out; the first directory that has a file gives its path.
QStringList bundledPaths(const QStringList& directories);

// Registers one file; answers the family it adds, or an empty string when it was refused.
using AddFace = std::function<QString(const QString& path)>;
QString addApplicationFace(const QString& path);

struct Registration {
    bool registered = false;  // both files found and both accepted
    QString displayFamily;
    QString accentFamily;
};

// Registers both faces of `directories` when both files are found (nothing at all otherwise).
// A refused file makes the result false; the other one stays registered.
Registration registerFaces(const QStringList& directories, const AddFace& add = addApplicationFace);

// The process's one registration over searchDirectories(), run once on first use from any thread.
const Registration& registration();
inline bool registered() { return registration().registered; }

// The faces; each reads registration() first.
HostFont display(qreal pixelSize);
HostFont accent(qreal pixelSize);
// The system font at `pixelSize` with `weight`.
HostFont system(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// The caption style: system monospaced medium, upper case, tracking 0.14 × size.
HostFont caption(qreal pixelSize);

}  // namespace HostFonts

// A heading of display, accent and plain parts. Accent and plain parts are split into runs of
// whitespace and non-whitespace: whitespace runs use the display face at `size`, accent words the
// serif italic at 1.1 × size, plain words the semibold system font at 0.94 × size. Display parts
// stay whole.
struct HostHeadingPart {
    enum class Kind { display, accent, plain };
    Kind kind;
    QString text;
};

struct HostTextRun {
    QString text;
    bool isSpace = false;
};
// Consecutive characters of the same whitespace property form one run.
std::vector<HostTextRun> spacedRuns(const QString& text);

struct HostStyledRun {
    QString text;
    HostFont font;
};
std::vector<HostStyledRun> headingRuns(const std::vector<HostHeadingPart>& parts, qreal size);

// Where the words of styled runs go in a width: lines break at whitespace (a word wider than the
// width keeps a line of its own) and at line feeds; spaces at the end of a line hang past it.
struct HostRunLayout {
    struct Word {
        std::size_t run;  // index into the runs
        QString text;
        QPointF baseline;  // where its text starts, on its line's baseline
    };
    std::vector<Word> words;
    QSizeF size;  // the widest line (without hanging spaces) by the lines' total height
};
HostRunLayout layoutRuns(const std::vector<HostStyledRun>& runs, qreal width);

// The heading as a widget: bone text that wraps to its full height, exposed as a heading.
class HostHeading final : public QWidget {
    Q_OBJECT
public:
    HostHeading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent = nullptr);
    ~HostHeading() override;

    QString plainText() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<HostStyledRun> runs_;
};

// A plain-text label in a HostFont. At a whole size it is exactly a QLabel in that font; at a
// fractional one it sizes, wraps and draws its text at the exact size. It stays a QLabel to
// accessibility (role and text) and to its layout.
class HostLabel : public QLabel {
public:
    explicit HostLabel(const QString& text = {}, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    void setHostFont(const HostFont& font);
    const HostFont& hostFont() const { return font_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // As QLabel's own measure of plain text: -1 for its preferred width (a wrapped text tries
    // narrower widths), 0 for its narrowest.
    QSize sizeForWidth(int width) const;
    HostFont font_;
};

// Upper-case caption text in the caption style (section titles, badges); a header when asked.
class HostCaptionLabel final : public QWidget {
    Q_OBJECT
public:
    HostCaptionLabel(const QString& text, qreal size, QColor color, bool header, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    HostFont font_;
    QColor color_;
};

// Installs, once, the accessibility of the kit's own widgets (headings, badges); safe to call
// from every constructor.
void installHostAccessibility();

}  // namespace morlane
