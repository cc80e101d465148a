// morlane-devtool kit: renders every control of the visual kit in each state to PNG files (one
// JSON line per file), or shows them live in a window. morlane-devtool qr: one QR symbol.

#include <QApplication>
#include <QBuffer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSettingsSection.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

// Builds widgets from a table, paints them into images and saves those as PNG files, with a live
// window as the other way to see the controls. In kit(), entries() supplies named factories,
// render() sizes and paints each widget, and writePng() encodes and stores the result; qr() and
// icon() use only that last step. Widgets can be made only after the QApplication exists, which is
// why the table holds functions and not widgets. The commands print one event for each file once
// it has been written, and stop at the first failure.
constexpr int rowWidth = 360;

// One gallery entry: a widget in a given state, `width` 0 for its own preferred width.
struct Entry {
    // Becomes the file name with ".png" added, so two entries with the same name would overwrite
    // each other.
    std::string name;
    // Returns a new widget without a parent; the caller owns it and has to delete it.
    std::function<QWidget*()> make;
    int width = 0;
};

const char* kindName(HostButtonKind kind) {
    switch (kind) {
    case HostButtonKind::primary: return "primary";
    case HostButtonKind::plate: return "plate";
    case HostButtonKind::ember: return "ember";
    case HostButtonKind::link: return "link";
    case HostButtonKind::inline_: return "inline";
    }
    // Reached only by a value that matches no case. Without a default label the compiler can warn
    // when a new kind is not handled here.
    return "";
}

const char* stateName(HostMarkState state) {
    switch (state) {
    case HostMarkState::idle: return "idle";
    case HostMarkState::live: return "live";
    case HostMarkState::paused: return "paused";
    case HostMarkState::attention: return "attention";
    }
    return "";
}

// Sample titles, shared by the rendered gallery and the live window so that both show a kind with
// the same text.
QString kindTitle(HostButtonKind kind) {
    switch (kind) {
    case HostButtonKind::primary: return QStringLiteral("Continue");
    case HostButtonKind::plate: return QStringLiteral("Open Settings");
    case HostButtonKind::ember: return QStringLiteral("Stop Sharing");
    case HostButtonKind::link: return QStringLiteral("Not now");
    case HostButtonKind::inline_: return QStringLiteral("Learn more");
    }
    return {};
}

HostSettingsSection* section(int rows) {
    auto* s = new HostSettingsSection(QStringLiteral("Connection"),
                                      QStringLiteral("The phone reaches this computer through the relay, or directly when "
                                                     "both are on the same network."));
    // Sets the limit for rows: the loop indexes this array, so rows must be from 0 to 3.
    const char* titles[] = {"Allow control", "Share sound", "Keep awake"};
    // The switch at index 1 starts off and the others on, so section(3) shows both states in one
    // picture.
    for (int i = 0; i < rows; ++i)
        s->addRow(new HostSettingsRow(QString::fromLatin1(titles[i]), {}, {}, new HostSwitch(QString::fromLatin1(titles[i]), i != 1, {})));
    return s;
}

// Builds the table in the order the files are written. Nothing is constructed here beyond names
// and closures; each widget comes into being when its make function is called.
std::vector<Entry> entries() {
    std::vector<Entry> out;
    // Five kinds, three heights and four states give 60 entries, with names such as
    // "button-plate-36-hovered".
    for (auto kind : {HostButtonKind::primary, HostButtonKind::plate, HostButtonKind::ember, HostButtonKind::link,
                      HostButtonKind::inline_}) {
        for (int height : {30, 36, 40}) {
            for (const char* state : {"normal", "hovered", "pressed", "disabled"}) {
                // Copied into a string so that the closure can hold it by value. The closures run
                // after these loops have ended, so they must not refer to loop variables.
                const std::string s = state;
                out.push_back({std::string("button-") + kindName(kind) + "-" + std::to_string(height) + "-" + s,
                               [kind, height, s] {
                                   auto* b = new HostButton(kindTitle(kind), kind, height);
                                   // The state is set directly on the widget, since no pointer or
                                   // key event reaches it while it is being rendered. "normal"
                                   // matches none of these tests and leaves the button as
                                   // constructed.
                                   if (s == "hovered") b->setHovered(true);
                                   if (s == "pressed") b->setDown(true);
                                   if (s == "disabled") b->setEnabled(false);
                                   return b;
                               }});
            }
        }
    }
    // The only button entry with a fixed width: it passes true as the fourth argument and is laid
    // out at rowWidth, where the others take their preferred width.
    out.push_back({"button-primary-40-full", [] { return new HostButton(QStringLiteral("Continue"), HostButtonKind::primary, 40, true); },
                   rowWidth});
    out.push_back({"arrow-normal", [] { return new HostArrowButton(QStringLiteral("Get Started")); }});
    out.push_back({"arrow-pressed", [] {
                       auto* b = new HostArrowButton(QStringLiteral("Get Started"));
                       b->setDown(true);
                       return b;
                   }});
    for (bool on : {true, false}) {
        for (bool enabled : {true, false}) {
            // Gives four names: "switch-on", "switch-on-disabled", "switch-off" and
            // "switch-off-disabled".
            out.push_back({std::string("switch-") + (on ? "on" : "off") + (enabled ? "" : "-disabled"), [on, enabled] {
                               auto* s = new HostSwitch(QStringLiteral("Switch"), on, {});
                               s->setEnabled(enabled);
                               return s;
                           }});
        }
    }
    out.push_back({"row-toggle-on", [] {
                       return new HostToggleRow(QStringLiteral("Allow control"),
                                                QStringLiteral("The phone can move the pointer and type."), true, {});
                   },
                   rowWidth});
    // Has no subtitle, unlike the entry above, so the two also cover both row layouts.
    out.push_back({"row-toggle-off", [] { return new HostToggleRow(QStringLiteral("Share sound"), {}, false, {}); }, rowWidth});
    // The long subtitle is there to make the text wrap at 360 points, which tests that the height
    // follows from the width.
    out.push_back({"row-settings", [] {
                       return new HostSettingsRow(QStringLiteral("Screen Recording"),
                                                  QStringLiteral("Lets the phone see this computer’s screen. A long subtitle "
                                                                 "wraps onto further lines instead of being cut."),
                                                  "display", new HostGrantedBadge(QStringLiteral("granted")));
                   },
                   rowWidth});
    out.push_back({"row-settings-plain", [] {
                       return new HostSettingsRow(QStringLiteral("Paired phone"), {}, {},
                                                  new HostButton(QStringLiteral("Forget"), HostButtonKind::plate, 30));
                   },
                   rowWidth});
    out.push_back({"list-3", [] {
                       auto* list = new HostHairlineList;
                       for (const char* t : {"Allow control", "Share sound", "Keep awake"})
                           list->addRow(new HostToggleRow(QString::fromLatin1(t), {}, true, {}));
                       return list;
                   },
                   rowWidth});
    out.push_back({"badge", [] { return new HostGrantedBadge(QStringLiteral("granted")); }});
    out.push_back({"tile-40", [] {
                       return new HostPaintedBox(QSize(40, 40), [](QPainter& p) { paintHostIconTile(p, QRectF(0, 0, 40, 40), "lock.fill"); });
                   }});
    out.push_back({"tile-40-qrcode", [] {
                       return new HostPaintedBox(QSize(40, 40), [](QPainter& p) { paintHostIconTile(p, QRectF(0, 0, 40, 40), "qrcode"); });
                   }});
    // Every symbol the popover and the setup window name, in bone at 20 points.
    out.push_back({"symbols", [] {
                       // Static because the inner painting closure uses the array without
                       // capturing it, and runs after this factory has returned.
                       static const char* const names[] = {
                           "rectangle.dashed.badge.record", "iphone.gen3", "qrcode", "questionmark",
                           "antenna.radiowaves.left.and.right", "arrow.triangle.2.circlepath", "pause",
                           "exclamationmark.arrow.circlepath", "moon.zzz", "lock", "person.2", "exclamationmark"};
                       // Each symbol gets a cell of 28 points: the 12 names give a width of 12 *
                       // 28 + 4 = 340, and symbol i starts at x = 4 + 28 * i, so the last one
                       // covers 312 to 332. Adding a name widens the box by itself.
                       return new HostPaintedBox(QSize(static_cast<int>(std::size(names)) * 28 + 4, 28), [](QPainter& p) {
                           for (std::size_t i = 0; i < std::size(names); ++i)
                               HostSymbols::draw(p, names[i], QRectF(4 + static_cast<qreal>(i) * 28, 4, 20, 20), Palette::bone);
                       });
                   }});
    out.push_back({"live-dot", [] { return new HostLiveDot(6, true); }});
    out.push_back({"heading", [] {
                       return new HostHeading({{HostHeadingPart::Kind::display, QStringLiteral("Reach")},
                                               {HostHeadingPart::Kind::accent, QStringLiteral(" this computer")},
                                               {HostHeadingPart::Kind::plain, QStringLiteral(" from your phone")}},
                                              28);
                   },
                   rowWidth});
    out.push_back({"caption", [] { return new HostCaptionLabel(QStringLiteral("Session"), 11, Palette::ash, true); }});
    // No rows, one row and three rows: the empty case, the single case and the one with neighbours
    // on both sides.
    out.push_back({"section-0", [] { return section(0); }, rowWidth});
    out.push_back({"section-1", [] { return section(1); }, rowWidth});
    out.push_back({"section-3", [] { return section(3); }, rowWidth});
    out.push_back({"mark-29.9", [] { return new HostMarkView(29.9, true); }});
    out.push_back({"mark-30", [] { return new HostMarkView(30, true); }});
    out.push_back({"wordmark", [] { return new HostWordmark(24); }});
    return out;
}

// Works out the size a parent layout would otherwise give, for a widget that has no parent and is
// never shown. Styles and layout come first because the size hints depend on them.
QSize layoutSize(QWidget* widget, int width) {
    widget->ensurePolished();
    if (widget->layout()) widget->layout()->activate();
    // Natural size: the larger of the preferred and minimum hints in each direction. A plain
    // widget may report an invalid hint of -1, so the result is raised to at least 1 by 1 and the
    // image is never empty.
    if (width <= 0) return widget->sizeHint().expandedTo(widget->minimumSizeHint()).expandedTo(QSize(1, 1));
    // Wrapping text has no single preferred height, so the widget is asked for the height it needs
    // at exactly this width.
    if (widget->hasHeightForWidth()) return {width, std::max({widget->heightForWidth(width), widget->minimumHeight(), 1})};
    // Width is fixed but does not affect the height, so the largest of the hints and the explicit
    // minimum is used.
    return {width, std::max({widget->sizeHint().height(), widget->minimumSizeHint().height(), widget->minimumHeight(), 1})};
}

// Paints a widget that was never shown into an image of size * scale pixels. The caller keeps the
// widget; the image does not depend on it afterwards.
QImage render(QWidget* widget, int width, int scale) {
    const QSize size = layoutSize(widget, width);
    widget->resize(size);
    // Activated again after the resize, because a hidden widget does not lay out its children
    // until it is shown. Without this they could be painted at their old positions.
    if (widget->layout()) widget->layout()->activate();
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    // Lets painting stay in points while the image holds more pixels: a 360-point row at scale 2
    // is drawn in 360 units onto 720 pixels.
    image.setDevicePixelRatio(scale);
    // A new QImage has undefined contents, so it must be filled before anything is painted over
    // it.
    image.fill(HostTheme::popoverBackground);
    // Passing DrawChildren alone leaves out DrawWindowBackground, which is on by default and would
    // paint the widget's own background over the fill.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Returns false with error set on failure. The picture is encoded in memory first, so an encoding
// failure never touches the output path.
bool writePng(const QImage& image, const std::filesystem::path& path, std::string& error) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        error = "cannot encode " + path.string();
        return false;
    }
    OutputFile file;
    // The steps run left to right and stop at the first failure. close() is part of the test
    // because a write error may show up only then.
    if (!file.open(path) || !file.write(bytes.constData(), static_cast<std::size_t>(bytes.size())) || !file.close()) {
        // The message is taken before discard(), while it still describes the step that failed.
        error = file.error();
        file.discard();
        return false;
    }
    return true;
}

// The live gallery: the controls a person (or an accessibility client) can use.
int showWindow(std::ostream& out) {
    // Declared before the window so that it is destroyed after it; the callbacks below hold
    // references to it.
    tools::EventPrinter events(out);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Morlane kit"));
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, HostTheme::windowBackground);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->addWidget(new HostHeading({{HostHeadingPart::Kind::display, QStringLiteral("Kit")},
                                       {HostHeadingPart::Kind::accent, QStringLiteral(" of controls")}},
                                      24));
    // Created without a parent: addLayout() below hands it and its buttons to the window, which
    // deletes them with the rest of its children.
    auto* buttons = new QHBoxLayout;
    for (auto kind : {HostButtonKind::primary, HostButtonKind::plate, HostButtonKind::ember, HostButtonKind::link,
                      HostButtonKind::inline_}) {
        auto* button = new HostButton(kindTitle(kind), kind, 36);
        // kind is captured by value because the slot runs long after the loop; events is captured
        // by reference and outlives the buttons.
        QObject::connect(button, &QAbstractButton::clicked, [&events, kind] { events.print("clicked", {{"button", kindName(kind)}}); });
        buttons->addWidget(button);
    }
    buttons->addWidget(new HostArrowButton(QStringLiteral("Get Started")));
    buttons->addStretch();
    layout->addLayout(buttons);
    auto* list = new HostHairlineList;
    for (const char* title : {"Allow control", "Share sound"}) {
        // The value is the caller's: the row asks, the gallery takes the new value.
        auto self = std::make_shared<HostToggleRow*>(nullptr);
        // The callback needs the row it belongs to, whose address is known only after
        // construction. It therefore holds a shared box that is filled in just below, and must not
        // be called before that.
        auto* row = new HostToggleRow(QString::fromLatin1(title), QStringLiteral("Applies to the next session."), false,
                                      [self, &events](bool on) {
                                          (*self)->setOn(on);
                                          events.print("toggled", {{"title", (*self)->text().toStdString()}, {"on", on}});
                                      });
        *self = row;
        list->addRow(row);
    }
    layout->addWidget(list);
    auto* s = section(3);
    layout->addWidget(s);
    layout->addWidget(new HostGrantedBadge(QStringLiteral("granted")));
    layout->addStretch();
    window.resize(720, 640);
    window.show();
    // Printed after show(), so a script can wait for this line and then address the window by its
    // ID. The ID is converted to double for the JSON number.
    events.print("shown", {{"window", static_cast<double>(window.winId())}});
    // Blocks until the event loop ends; its result becomes the exit status of the command.
    return QApplication::exec();
}

}  // namespace

// Has two modes that share the option parsing and the application object: with the window option
// it runs the live gallery, otherwise it writes the files.
int kit(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool kit",
        .summary = "Renders every control of the visual kit in each state to PNG files, one JSON line per file.",
        .options =
            {
                {"--out", "DIR", "the folder for the PNG files (created when missing)"},
                {"--scale", "1|2", "pixels per point (default 1)"},
                {"--window", "", "show the controls live in a window instead"},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const bool window = parsed->has("--window");
    const auto outDir = parsed->value("--out");
    // Checked by hand because the folder is needed in only one of the two modes. The dereference
    // of outDir further down relies on this test.
    if (!window && !outDir) return line.usageError(err, "--out DIR is required unless --window is given");
    int scale = 1;
    if (const auto s = parsed->value("--scale")) {
        const auto n = parseNumber(*s, 1, 2);
        if (!n) return line.usageError(err, "--scale must be 1 or 2");
        scale = *n;
    }
    // Off screen unless shown: the same pixels on any machine, with or without a display.
    if (!window) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string app = "morlane-devtool";
    // QApplication keeps referring to argc and argv, so these three locals are declared before it
    // and must outlive it. The list ends with a null pointer, as argv does by convention.
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv.data());
    HostFonts::registered();
    if (window) return showWindow(out);

    std::error_code ec;
    const std::filesystem::path dir(*outDir);
    // A folder that already exists is not an error, so a second run writes into the same place.
    std::filesystem::create_directories(dir, ec);
    if (ec) return line.failure(err, "cannot create " + dir.string() + ": " + ec.message());
    tools::EventPrinter events(out);
    // Writes one image and announces it only after the file is complete. On failure it prints the
    // message itself, so callers just return the failure status; files written earlier stay.
    auto save = [&](const std::string& name, const QImage& image) -> bool {
        const auto path = dir / (name + ".png");
        std::string error;
        if (!writePng(image, path, error)) {
            line.failure(err, error);
            return false;
        }
        events.print("image", {{"name", name},
                               {"file", path.string()},
                               {"width", image.width()},
                               {"height", image.height()},
                               {"scale", scale}});
        return true;
    };
    for (const auto& entry : entries()) {
        // Owns the widget for one pass of the loop, so only one gallery widget is alive at a time.
        std::unique_ptr<QWidget> widget(entry.make());
        if (!save(entry.name, render(widget.get(), entry.width, scale))) return exitFailure;
    }
    HostMarkFrame liveFrame;
    // A fixed frame in place of a running animation, so that repeated runs draw the same picture.
    liveFrame.halo = 0.5;
    for (auto state : {HostMarkState::idle, HostMarkState::live, HostMarkState::paused, HostMarkState::attention}) {
        // One file for each state and size, such as "tray-live-" followed by the size. The side is
        // passed as it is; the scale option does not enlarge these icons.
        for (int side : HostTrayIcon::sizes()) {
            if (!save(std::string("tray-") + stateName(state) + "-" + std::to_string(side),
                      HostTrayIcon::image(state, liveFrame, side)))
                return exitFailure;
        }
    }
    return exitSuccess;
}

// Needs no window and creates no application object; it goes straight from text to image to file.
int qr(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool qr",
        .summary = "Writes the QR symbol of a text as a PNG, one pixel per module.",
        .options =
            {
                {"--text", "TEXT", "the text; its UTF-8 bytes are encoded", true},
                {"--out", "FILE", "the PNG file to write", true},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Dereferenced without a test, as is the output path below. This relies on the true at the end
    // of each option entry making parse() refuse a command line without it.
    const auto image = HostQRCode::image(QString::fromStdString(*parsed->value("--text")));
    if (!image) return line.failure(err, "the text does not fit in a QR symbol at error correction M");
    const std::filesystem::path path(*parsed->value("--out"));
    std::string error;
    if (!writePng(*image, path, error)) return line.failure(err, error);
    // With one pixel for each module, the width of the image is also its module count.
    tools::EventPrinter(out).print("image", {{"file", path.string()}, {"modules", image->width()}});
    return exitSuccess;
}

int icon(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool icon",
        .summary = "Writes the application's icon (the live mark on a dark tile) as a square PNG.",
        .options =
            {
                {"--side", "PIXELS", "the icon's width and height, 16 to 1024", true},
                {"--out", "FILE", "the PNG file to write", true},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Empty for text that is not a number as well as for one outside the range, so both get the
    // same message.
    const auto side = parseNumber(*parsed->value("--side"), 16, 1024);
    if (!side) return line.usageError(err, "--side must be a whole number from 16 to 1024");
    const std::filesystem::path path(*parsed->value("--out"));
    std::string error;
    if (!writePng(HostTrayIcon::applicationImage(*side), path, error)) return line.failure(err, error);
    tools::EventPrinter(out).print("image", {{"file", path.string()}, {"side", *side}});
    return exitSuccess;
}

}  // namespace morlane::devtool
