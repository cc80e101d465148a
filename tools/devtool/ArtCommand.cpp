// morlane-devtool art: draws one frame of the halftone art (the popover strip or the setup
// rail) over the void colour to a PNG, optionally with the two grey layers as PGM files and the
// dot list as JSON lines; or shows it animating in a window, printing the frames drawn each
// second.

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

// Accepts text only when strtod uses all of it: "12px" stops after two of four characters and is
// refused. Strings such as "nan" and "inf" parse but fail isfinite, so a result is a finite number
// from low to high, both included.
std::optional<double> parseReal(const std::string& text, double low, double high) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < low || v > high) return std::nullopt;
    return v;
}

// Splits at each separator and needs exactly count numbers. "360x96" with 'x' and 2 gives 360,
// then restarts at index 4 and gives 96. An empty piece, as in "1,2,", fails in parseReal, so a
// trailing separator is an error too.
std::optional<std::vector<double>> parseList(const std::string& text, char separator, std::size_t count) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        const auto v = parseReal(text.substr(start, at == std::string::npos ? std::string::npos : at - start), -1e6, 1e6);
        if (!v) return std::nullopt;
        out.push_back(*v);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

// Stops at the first step that fails, keeps that step's message and then discards the output, so
// that a failed write does not count as a finished file.
bool writeBytes(const std::filesystem::path& path, const QByteArray& bytes, std::string& error) {
    OutputFile file;
    if (!file.open(path) || !file.write(bytes.constData(), static_cast<std::size_t>(bytes.size())) || !file.close()) {
        error = file.error();
        file.discard();
        return false;
    }
    return true;
}

// Writes a binary PGM: a text header, then one byte per pixel, so the layer must be an 8-bit
// image.
QByteArray pgm(const QImage& layer) {
    QByteArray bytes = QByteArray("P5\n") + QByteArray::number(layer.width()) + ' ' + QByteArray::number(layer.height()) +
                       "\n255\n";
    // Copies row by row because QImage pads its rows to a multiple of four bytes: a row 90 pixels
    // wide takes 92 bytes in memory, and the padding must stay out of the file.
    for (int y = 0; y < layer.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(layer.constScanLine(y)), layer.width());
    return bytes;
}

const char* groupName(HalftoneDot::Group group) {
    switch (group) {
    case HalftoneDot::low: return "low";
    case HalftoneDot::mid: return "mid";
    case HalftoneDot::hot: return "hot";
    }
    return "";
}

}  // namespace

// Checks every option first, so that a usage error needs neither a display nor a QApplication. It
// then either runs a window until the user closes it or renders one picture without a screen,
// writes the files and prints an "image" line.
int art(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool art",
        .summary = "Draws one frame of the halftone art over the void colour, or shows it animating.",
        .options =
            {
                {"--scene", "strip|rail", "the popover strip or the setup rail", true},
                {"--mood", "M", "strip mood: live, calm (default), paused or attention"},
                {"--reach", "N", "rail: steps the hand has travelled (clamped to 0…3; default 0)"},
                {"--contact", "", "rail: the fingertip touches the pointer"},
                {"--time", "T", "seconds on the art's clock (default 0)"},
                {"--size", "WxH", "size in points (default 360x96)"},
                {"--cell", "C", "grid pitch in points (default 2)"},
                {"--dust", "D", "dust density 0…1 (default 0)"},
                {"--ripple", "X,Y,AGE", "a tap ring at (X, Y) points, AGE seconds old", false, true},
                {"--scale", "1|2", "pixels per point (default 1)"},
                {"--out", "FILE", "the PNG file to write"},
                {"--layers", "PREFIX", "also write PREFIX-bone.pgm and PREFIX-ember.pgm"},
                {"--dots", "FILE", "also write the dots as JSON lines (x, y, r, group)"},
                {"--window", "", "show the art animating; prints the frames drawn each second"},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;

    HostArtScene scene;
    const std::string sceneName = *parsed->value("--scene");
    if (sceneName == "strip") {
        const std::string mood = parsed->value("--mood").value_or("calm");
        using Mood = HostPopoverPresentation::Mood;
        Mood m;
        if (mood == "live") m = Mood::live;
        else if (mood == "calm") m = Mood::calm;
        else if (mood == "paused") m = Mood::paused;
        else if (mood == "attention") m = Mood::attention;
        else return line.usageError(err, "--mood must be live, calm, paused or attention");
        scene = HostArtScene::popoverStrip(m);
    } else if (sceneName == "rail") {
        int reach = 0;
        if (const auto r = parsed->value("--reach")) {
            const auto v = parseReal(*r, -1000, 1000);
            // "2.5" is refused while "2.0" passes as 2. The bounds given to parseReal keep the
            // cast to int in range.
            if (!v || *v != std::floor(*v)) return line.usageError(err, "--reach must be a whole number");
            reach = static_cast<int>(*v);
        }
        scene = HostArtScene::setupRail(reach, parsed->has("--contact"));
    } else {
        return line.usageError(err, "--scene must be strip or rail");
    }
    double time = 0;
    if (const auto t = parsed->value("--time")) {
        const auto v = parseReal(*t, -1e6, 1e6);
        if (!v) return line.usageError(err, "--time must be a number of seconds");
        time = *v;
    }
    QSizeF size(360, 96);
    if (const auto s = parsed->value("--size")) {
        const auto v = parseList(*s, 'x', 2);
        // Zero is allowed for either side; the picture is then empty, which the code after the
        // rendering allows for.
        if (!v || (*v)[0] < 0 || (*v)[1] < 0 || (*v)[0] > 4096 || (*v)[1] > 4096)
            return line.usageError(err, "--size must be WxH in points, each 0…4096");
        size = QSizeF((*v)[0], (*v)[1]);
    }
    // The strip's style is the starting point for both scenes; --cell and --dust change one value
    // each.
    HalftoneStyle style = HostArtView::stripStyle();
    if (const auto c = parsed->value("--cell")) {
        const auto v = parseReal(*c, 0, 256);
        if (!v) return line.usageError(err, "--cell must be a number of points");
        style.cell = *v;
    }
    if (const auto d = parsed->value("--dust")) {
        const auto v = parseReal(*d, 0, 1);
        if (!v) return line.usageError(err, "--dust must be between 0 and 1");
        style.dust = *v;
    }
    std::vector<HalftoneRipple> ripples;
    for (const auto& r : parsed->values("--ripple")) {
        const auto v = parseList(r, ',', 3);
        if (!v || (*v)[2] < 0) return line.usageError(err, "--ripple must be X,Y,AGE with AGE ≥ 0");
        HalftoneRipple ripple = HostArtView::tapRipple(QPointF((*v)[0], (*v)[1]), 0);
        // The date is the moment of the tap on a clock that stands at 0 for a still picture. A
        // ring of age 0.3 gets the date -0.3, and in a window clockNow() is added, which puts the
        // tap 0.3 seconds before now.
        ripple.date = -(*v)[2];
        ripples.push_back(ripple);
    }
    int scale = 1;
    if (const auto s = parsed->value("--scale")) {
        const auto n = parseNumber(*s, 1, 2);
        if (!n) return line.usageError(err, "--scale must be 1 or 2");
        scale = *n;
    }
    const bool window = parsed->has("--window");
    // The still path further down reads the value of --out without a test and depends on this
    // check.
    if (!window && !parsed->value("--out")) return line.usageError(err, "--out FILE is required unless --window is given");

    // Must come before QApplication is made, because Qt picks its platform there. A still picture
    // can then be drawn on a machine without a display.
    if (!window) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string app = "morlane-devtool";
    // QApplication keeps using argc and argv, so these locals and the string behind them must live
    // as long as it does.
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv.data());
    tools::EventPrinter events(out);

    // The window runs on the backdrop's own clock, so --time has no part here, and neither have
    // --scale and the file options.
    if (window) {
        HostArtView view(style, true, scene.draw());
        view.setWindowTitle(QStringLiteral("Morlane art"));
        view.resize(size.toSize());
        // On screen the rings are aged against the backdrop's clock.
        for (auto& ripple : ripples) ripple.date += HostArtBackdrop::clockNow();
        view.setRipples(ripples);
        // Counts frames between two ticks of the timer. Each tick prints the count and sets it
        // back to 0, so a "frames" line covers about one second, not the whole run.
        int frames = 0;
        QObject::connect(&view, &HostArtView::frameDrawn, [&frames] { ++frames; });
        QTimer second;
        QObject::connect(&second, &QTimer::timeout, [&] {
            const auto& b = view.backdrop();
            events.print("frames", {{"frames", frames},
                                    {"running", b.running()},
                                    {"visible", b.windowVisible()},
                                    {"obscured", b.obscured()},
                                    {"reduceMotion", HostMotionPreferences::shared().reduceMotion()},
                                    {"lowPower", HostMotionPreferences::shared().lowPower()}});
            frames = 0;
        });
        second.start(1000);
        view.show();
        events.print("shown", {{"window", static_cast<double>(view.winId())}});
        // The view, the timer and the counter are locals that the handlers refer to, and they stay
        // alive because exec() returns only when the application ends.
        return QApplication::exec();
    }

    HalftoneRenderer renderer;
    // Rounds up so that a part of a pixel is still covered: 100.5 points at scale 1 give 101
    // pixels, and 360x96 at scale 2 gives 720x192.
    QImage image(static_cast<int>(std::ceil(size.width() * scale)), static_cast<int>(std::ceil(size.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    // A null image is expected for an empty size. With any other size it means that the picture
    // could not be allocated.
    if (image.isNull() && !size.isEmpty()) return line.failure(err, "cannot allocate the picture");
    image.fill(Palette::void_);
    image.setDevicePixelRatio(scale);
    std::size_t dotCount = 0;
    // When layers() returns false there are no dots: the picture keeps the plain void colour, the
    // dot count stays 0, and neither the layer files nor the dot file are written.
    if (renderer.layers(size, style, time, scene.draw())) {
        const auto& dots = renderer.dots(time, 0, style, ripples);
        dotCount = dots.size();
        renderer.fill(image, scale, dots, style);
        std::string error;
        if (const auto prefix = parsed->value("--layers")) {
            if (!writeBytes(*prefix + "-bone.pgm", pgm(renderer.boneLayer()), error) ||
                !writeBytes(*prefix + "-ember.pgm", pgm(renderer.emberLayer()), error))
                return line.failure(err, error);
        }
        if (const auto dotsFile = parsed->value("--dots")) {
            QByteArray bytes;
            char buffer[160];
            for (const auto& dot : dots) {
                // 17 significant digits are enough to tell any two doubles apart. Each number
                // takes at most 24 characters, so a line stays near 100 characters and fits the
                // buffer.
                const int n = std::snprintf(buffer, sizeof buffer, "{\"x\":%.17g,\"y\":%.17g,\"r\":%.17g,\"group\":\"%s\"}\n", dot.x,
                                            dot.y, dot.r, groupName(dot.group));
                bytes.append(buffer, n);
            }
            if (!writeBytes(*dotsFile, bytes, error)) return line.failure(err, error);
        }
    }
    // The picture is encoded in memory first, so an encoding error is found before the output file
    // is opened.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.setDevicePixelRatio(1);
    // A null image is not encoded, so an empty size leaves png empty and is not reported as an
    // error.
    if (!image.isNull() && !image.save(&buffer, "PNG")) return line.failure(err, "cannot encode the picture");
    const std::filesystem::path path(*parsed->value("--out"));
    std::string error;
    if (!writeBytes(path, png, error)) return line.failure(err, error);
    // Printed after every requested file has been written, so a reader of this line can open them.
    // Width and height are in pixels, not points.
    events.print("image", {{"file", path.string()},
                           {"width", image.width()},
                           {"height", image.height()},
                           {"columns", renderer.columns()},
                           {"rows", renderer.rows()},
                           {"dots", static_cast<double>(dotCount)}});
    return exitSuccess;
}

}  // namespace morlane::devtool
