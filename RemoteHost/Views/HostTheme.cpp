#include "RemoteHost/Views/HostTheme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDir>
#include <QEasingCurve>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <cmath>
#include <mutex>

#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

QEasingCurve HostMotion::curve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.16, 1.0), QPointF(0.3, 1.0), QPointF(1.0, 1.0));
    return curve;
}

namespace HostFonts {

QStringList searchDirectories() {
    const QString app = QCoreApplication::applicationDirPath();
    if (app.isEmpty()) return {};
    return {QDir(app).filePath("share/morlane/fonts"), QDir::cleanPath(app + "/../share/morlane/fonts")};
}

QStringList bundledPaths(const QStringList& directories) {
    QStringList found;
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
    return QFontDatabase::applicationFontFamilies(id).value(0);
}

Registration registerFaces(const QStringList& directories, const AddFace& add) {
    Registration result;
    const QStringList paths = bundledPaths(directories);
    if (paths.size() != 2) return result;
    result.displayFamily = add(paths[0]);
    result.accentFamily = add(paths[1]);
    result.registered = !result.displayFamily.isEmpty() && !result.accentFamily.isEmpty();
    return result;
}

const Registration& registration() {
    static std::once_flag once;
    static Registration result;
    std::call_once(once, [] { result = registerFaces(searchDirectories()); });
    return result;
}

namespace {
QFont sized(QFont font, qreal pixelSize) {
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    return font;
}
QString familyOr(const QString& registered, const char* fallback) {
    return registered.isEmpty() ? QString::fromLatin1(fallback) : registered;
}
}  // namespace

QFont display(qreal pixelSize) {
    QFont font(familyOr(registration().displayFamily, displayFamilyName));
    font.setWeight(QFont::Black);
    return sized(font, pixelSize);
}

QFont accent(qreal pixelSize) {
    QFont font(familyOr(registration().accentFamily, accentFamilyName));
    font.setItalic(true);
    return sized(font, pixelSize);
}

QFont system(qreal pixelSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setWeight(weight);
    return sized(font, pixelSize);
}

QFont caption(qreal pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setWeight(QFont::Medium);
    font.setCapitalization(QFont::AllUppercase);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.14 * pixelSize);
    return sized(font, pixelSize);
}

}  // namespace HostFonts

std::vector<HostTextRun> spacedRuns(const QString& text) {
    std::vector<HostTextRun> runs;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (runs.empty() || runs.back().isSpace != space) runs.push_back({QString(), space});
        runs.back().text.append(c);
    }
    return runs;
}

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

HostHeading::HostHeading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent)
    : QWidget(parent), document_(std::make_unique<QTextDocument>()) {
    installHostAccessibility();
    document_->setDocumentMargin(0);
    QTextCursor cursor(document_.get());
    for (const auto& run : headingRuns(parts, size)) {
        QTextCharFormat format;
        format.setFont(run.font);
        format.setForeground(Palette::bone);
        cursor.insertText(run.text, format);  // plain text: never read as markup
    }
    setAccessibleName(plainText());
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

HostHeading::~HostHeading() = default;

QString HostHeading::plainText() const { return document_->toPlainText(); }

int HostHeading::heightForWidth(int width) const {
    document_->setTextWidth(width);
    return static_cast<int>(std::ceil(document_->size().height()));
}

QSize HostHeading::sizeHint() const {
    document_->setTextWidth(-1);
    const QSizeF ideal = document_->size();
    return {static_cast<int>(std::ceil(ideal.width())), static_cast<int>(std::ceil(ideal.height()))};
}

QSize HostHeading::minimumSizeHint() const { return {1, heightForWidth(std::max(1, width()))}; }

void HostHeading::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    document_->setTextWidth(width());
    document_->drawContents(&painter);
}

HostCaptionLabel::HostCaptionLabel(const QString& text, qreal size, QColor color, bool header, QWidget* parent)
    : QWidget(parent), text_(text), font_(HostFonts::caption(size)), color_(color) {
    installHostAccessibility();
    setProperty("morlaneHeader", header);  // before the name, whose change creates the accessible
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize HostCaptionLabel::sizeHint() const {
    const QFontMetricsF metrics(font_);
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

void HostCaptionLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(color_);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

namespace {

// Roles for the kit's own painted widgets; the names are their accessible names.
QAccessibleInterface* hostAccessibleFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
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
