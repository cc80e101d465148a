#pragma once

// The host's visual vocabulary beside the palette: window backgrounds, the two bundled faces,
// the upper-case caption style and the heading that mixes the faces with the system font.
// Sizes are in device-independent pixels ("points"); fonts are set by pixel size so that a
// widget and an image render text alike whatever their dots per inch.

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class QTextDocument;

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
QFont display(qreal pixelSize);
QFont accent(qreal pixelSize);
// The system font at `pixelSize` with `weight`.
QFont system(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// The caption style: system monospaced medium, upper case, tracking 0.14 × size.
QFont caption(qreal pixelSize);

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
    QFont font;
};
std::vector<HostStyledRun> headingRuns(const std::vector<HostHeadingPart>& parts, qreal size);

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
    std::unique_ptr<QTextDocument> document_;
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
    QFont font_;
    QColor color_;
};

// Installs, once, the accessibility of the kit's own widgets (headings, badges); safe to call
// from every constructor.
void installHostAccessibility();

}  // namespace morlane
