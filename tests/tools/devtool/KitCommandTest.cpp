#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/PictureSupport.hpp"

// `morlane-devtool qr` read back by zbarimg and ImageMagick, and `morlane-devtool kit` read by
// ImageMagick's pixel reads at one and two pixels per point.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runCommand;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }

std::filesystem::path scratch(const std::string& name) {
    const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("kit-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder / name;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool haveReferees() { return runCommand("command -v zbarimg >/dev/null && command -v convert >/dev/null && echo y") == "y\n"; }

TEST(QrCommand, ZbarReadsBackTheExactBytes) {
    if (!haveReferees()) GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    // A pairing-code-like text of 625 bytes.
    std::string code = "morlane-pair:v1:";
    for (int i = 0; code.size() < 625; ++i) code += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 37 + 11) % 64];
    struct Case {
        std::string text;
        int modules;  // 4 × version + 17 of the smallest version at level M
    };
    const Case cases[] = {{"morlane", 21}, {"Zoë ✓", 21}, {code, 97}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const auto png = scratch("qr.png").string();
        const auto big = scratch("qr-big.png").string();
        int status = -1;
        runCommand(devtool() + " qr --text " + quoted(c.text) + " --out " + png + " >/dev/null", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(runCommand("identify -format '%wx%h' " + png),
                  std::to_string(c.modules) + "x" + std::to_string(c.modules));
        EXPECT_EQ(runCommand("convert " + png + " -format %k info:"), "2");
        EXPECT_EQ(runCommand("convert " + png + " -unique-colors -depth 8 txt:- | grep -o '#[0-9A-F]\\{6\\}' | sort | tr '\\n' ' '"),
                  "#050505 #EDE8DF ");
        // The symbol has no quiet zone and one pixel per module: the reader gets both.
        runCommand("convert " + png + " -bordercolor '#EDE8DF' -border 4 -scale 400% " + big);
        EXPECT_EQ(runCommand("zbarimg --raw -q -Sbinary " + big + " 2>/dev/null"), c.text);
    }
}

TEST(QrCommand, TextTooLongForAnySymbolFails) {
    const auto png = scratch("too-long.png");
    std::filesystem::remove(png);
    int status = -1;
    const std::string err =
        runCommand(devtool() + " qr --text " + std::string(3000, 'a') + " --out " + png.string() + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("morlane-devtool qr: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(png));
}

// The kit rendered once per scale; the files by name.
class KitImages : public ::testing::TestWithParam<int> {
protected:
    static std::map<std::string, std::string> render(int scale) {
        static std::map<int, std::map<std::string, std::string>> byScale;
        if (byScale.count(scale)) return byScale[scale];
        const auto dir = scratch("kit-" + std::to_string(scale));
        int status = -1;
        const std::string out =
            runCommand(devtool() + " kit --out " + dir.string() + " --scale " + std::to_string(scale) + " 2>/dev/null", &status);
        std::map<std::string, std::string> files;
        if (status != 0) return files;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const Json image = parseJson(line);
            files[image["name"].get<std::string>()] = image["file"].get<std::string>();
        }
        return byScale[scale] = files;
    }

    // The colour at point (x, y) (points, not pixels) as ImageMagick reads it: "r,g,b".
    static std::string pixel(const std::string& file, double x, double y, int scale) {
        const int px = static_cast<int>(std::floor(x * scale));
        const int py = static_cast<int>(std::floor(y * scale));
        std::string rgb = runCommand("convert " + file + " -depth 8 -format '%[fx:int(255*p{" + std::to_string(px) + "," +
                                     std::to_string(py) + "}.r+0.5)],%[fx:int(255*p{" + std::to_string(px) + "," +
                                     std::to_string(py) + "}.g+0.5)],%[fx:int(255*p{" + std::to_string(px) + "," +
                                     std::to_string(py) + "}.b+0.5)]' info:");
        return rgb;
    }
};

std::string rgb(int r, int g, int b) { return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b); }
// `top` at `opacity` over the gallery's background (22, 22, 22).
std::string over(int r, int g, int b, double opacity) {
    auto c = [opacity](int v) { return static_cast<int>(std::lround(v * opacity + 22 * (1 - opacity))); };
    return rgb(c(r), c(g), c(b));
}
bool near(const std::string& got, const std::string& want) {
    int a[3], b[3];
    if (std::sscanf(got.c_str(), "%d,%d,%d", &a[0], &a[1], &a[2]) != 3) return false;
    if (std::sscanf(want.c_str(), "%d,%d,%d", &b[0], &b[1], &b[2]) != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 1) return false;
    return true;
}

TEST_P(KitImages, ControlColoursInEachState) {
    if (!haveReferees()) GTEST_SKIP() << "imagemagick is missing";
    const int scale = GetParam();
    const auto files = render(scale);
    ASSERT_FALSE(files.empty());
    const std::string bone = rgb(237, 232, 223), ink = rgb(10, 10, 10);
    struct Case {
        std::string image;
        double x, y;  // points
        std::string colour;
    };
    const Case cases[] = {
        {"button-primary-40-normal", 8, 20, bone},
        {"button-primary-30-hovered", 8, 15, bone},
        {"button-ember-40-normal", 8, 20, rgb(255, 91, 31)},
        {"button-ember-40-pressed", 8, 20, over(194, 61, 14, 0.8)},  // emberDeep, dimmed to 0.8 while pressed
        {"button-primary-36-disabled", 8, 18, over(237, 232, 223, 0.4)},
        {"button-ember-30-disabled", 8, 15, over(255, 91, 31, 0.4)},
        {"button-plate-36-hovered", 8, 18, rgb(25, 25, 25)},
        {"button-plate-36-normal", 8, 18, rgb(22, 22, 22)},
        {"switch-on", 28, 12, ink},
        {"switch-on", 12, 12, bone},
        {"switch-off", 12, 12, rgb(140, 135, 127)},
        {"switch-off", 28, 12, rgb(25, 25, 25)},
        {"switch-off-disabled", 12, 12, over(140, 135, 127, 0.4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        ASSERT_TRUE(files.count(c.image));
        EXPECT_PRED2(near, pixel(files.at(c.image), c.x, c.y, scale), c.colour);
    }
    // Ink text on the primary fill: the darkest pixel of the button is the ink.
    EXPECT_EQ(runCommand("convert " + files.at("button-primary-40-normal") + " -colorspace gray -format '%[fx:int(255*minima+0.5)]' info:"),
              "10");
}

TEST_P(KitImages, HairlinesAndTileCorners) {
    if (!haveReferees()) GTEST_SKIP() << "imagemagick is missing";
    const int scale = GetParam();
    const auto files = render(scale);
    ASSERT_FALSE(files.empty());
    // A 3-row list: four hairlines (line over the background) down its middle column.
    const std::string column = runCommand("convert " + files.at("list-3") + " -crop 1x100000+" + std::to_string(100 * scale) +
                                          "+0 +repage -depth 8 txt:- | sed -n 's/.*: (\\([0-9]*\\),\\([0-9]*\\),\\([0-9]*\\).*/\\1,\\2,\\3/p'");
    std::istringstream lines(column);
    std::string colour;
    int hairlinePixels = 0;
    while (std::getline(lines, colour)) hairlinePixels += near(colour, over(237, 232, 223, 0.12)) ? 1 : 0;
    EXPECT_EQ(hairlinePixels, 4 * scale);
    // A 40-pt tile has 12-pt corners: (3, 3) lies outside the corner's arc, (5, 5) on the tile.
    const std::string tile = files.at("tile-40");
    EXPECT_PRED2(near, pixel(tile, 2.5, 2.5, scale), rgb(22, 22, 22));
    EXPECT_PRED2(near, pixel(tile, 8, 20, scale), rgb(25, 25, 25));
    EXPECT_EQ(runCommand("identify -format '%wx%h' " + tile), std::to_string(40 * scale) + "x" + std::to_string(40 * scale));
}

// The gallery under a fontconfig of the bundled faces and DejaVu only, against the committed
// pictures (tests/data/kit). To take new pictures after a deliberate change of the look, run this
// test with MORLANE_UPDATE_GOLDENS=1 and look at every changed file before committing it.
TEST_P(KitImages, MatchGoldenPictures) {
    if (!haveReferees()) GTEST_SKIP() << "imagemagick is missing";
    const int scale = GetParam();
    const std::string data = std::string(MORLANE_SOURCE_DIR) + "/tests/data/kit";
    const auto dir = scratch("golden-" + std::to_string(scale));
    int status = -1;
    runCommand("FONTCONFIG_FILE=" + data + "/fonts.conf " + devtool() + " kit --out " + dir.string() + " --scale " +
                   std::to_string(scale) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    const bool update = std::getenv("MORLANE_UPDATE_GOLDENS") != nullptr;
    for (const char* name : {"button-primary-36-normal", "button-plate-30-hovered", "button-inline-40-hovered", "arrow-normal",
                             "switch-on", "row-toggle-on", "row-settings", "list-3", "section-3", "heading", "badge", "caption",
                             "tile-40", "mark-29.9", "mark-30", "wordmark", "tray-live-22", "tray-attention-44", "symbols"}) {
        SCOPED_TRACE(name);
        const std::string ours = (dir / (std::string(name) + ".png")).string();
        const std::string golden = data + "/" + name + "@" + std::to_string(scale) + "x.png";
        if (update) {
            std::filesystem::copy_file(ours, golden, std::filesystem::copy_options::overwrite_existing);
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(golden));
        const auto difference = testing::pictureDifference(ours, golden);
        EXPECT_FALSE(difference) << *difference;
    }
}

// The comparison of pictures lets an anti-aliased edge come out a level or two apart, as it does
// on another processor, and nothing a person would see: a shape moved by one pixel, a colour
// changed, another size. The variants are made from a committed picture by ImageMagick.
TEST(GoldenPictures, EdgeLevelsPassAShiftAColourOrASizeFail) {
    if (!haveReferees()) GTEST_SKIP() << "imagemagick is missing";
    const std::string data = std::string(MORLANE_SOURCE_DIR) + "/tests/data/";
    struct Case {
        std::string picture;
        std::string change;  // ImageMagick operators applied to it
        bool same;
    };
    const Case cases[] = {
        {"kit/tray-attention-44@2x.png", "", true},
        // Every partly covered pixel one level more opaque, and one more level of red everywhere.
        {"kit/tray-attention-44@2x.png", "-channel A -fx 'u>0&&u<1?u+1/255:u' -channel R -evaluate add 0.4% +channel", true},
        {"kit/switch-on@1x.png", "-channel RGB -evaluate subtract 0.4% +channel", true},
        {"kit/tray-attention-44@2x.png", "-roll +1+0", false},
        {"kit/tray-attention-44@2x.png", "-roll +0+1", false},
        {"kit/switch-on@1x.png", "-roll -1+0", false},
        {"popover/pairing@1x.png", "-roll +0-1", false},
        // Another colour: the bone of the ring drawn in ember, the ink in the tile's grey, one
        // channel seven levels off.
        {"kit/tray-attention-44@2x.png", "-fill '#FF5B1F' -opaque '#EDE8DF'", false},
        {"kit/switch-on@1x.png", "-fill '#161616' -opaque '#0A0A0A'", false},
        {"kit/switch-on@1x.png", "-channel B -evaluate add 3% +channel", false},
        {"kit/badge@2x.png", "-gravity east -chop 1x0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture + " " + c.change);
        const std::string reference = data + c.picture;
        const std::string changed = scratch("changed.png").string();
        int status = -1;
        runCommand("convert " + reference + " " + c.change + " " + changed, &status);
        ASSERT_EQ(status, 0);
        const auto difference = testing::pictureDifference(changed, reference);
        if (c.same) {
            EXPECT_FALSE(difference) << *difference;
        } else {
            EXPECT_TRUE(difference) << "no difference found";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, KitImages, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "x" + std::to_string(p.param); });

}  // namespace
}  // namespace morlane
