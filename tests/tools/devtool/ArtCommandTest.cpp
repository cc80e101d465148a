#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "Support/CommandSupport.hpp"

// `morlane-devtool art` checked by an independent numpy reference of the dot field and the
// dithered glows, and its pictures read by ImageMagick.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runCommand;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }
std::string reference() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/halftone_reference.py"; }

std::string scratch(const std::string& name) {
    const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("art-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

bool haveNumpy() { return runCommand("/usr/bin/python3 -c 'import numpy' 2>/dev/null && echo y") == "y\n"; }
bool haveMagick() { return runCommand("command -v convert >/dev/null && echo y") == "y\n"; }

// Runs the tool; returns its exit status.
int art(const std::string& arguments) {
    int status = -1;
    runCommand(devtool() + " art " + arguments + " >/dev/null 2>&1", &status);
    return status;
}

TEST(ArtCommand, DotsAgreeWithTheReference) {
    if (!haveNumpy()) GTEST_SKIP() << "python3-numpy is missing";
    struct Case {
        std::string scene;    // tool arguments that choose the picture
        std::string frame;    // arguments shared by the tool and the reference
    };
    const std::string taps = " --ripple 100,40,0.1 --ripple 250,40,0.5";
    std::vector<Case> cases;
    for (const char* mood : {"live", "calm", "paused", "attention"}) {
        for (const char* time : {"0", "1.3"}) {
            cases.push_back({std::string("--scene strip --mood ") + mood, std::string("--time ") + time});
            cases.push_back({std::string("--scene strip --mood ") + mood, std::string("--time ") + time + taps});
        }
    }
    cases.push_back({"--scene strip --mood calm", "--time 0.7 --cell 2 --dust 0.5"});
    cases.push_back({"--scene strip --mood live", "--time 0.7 --cell 4 --dust 0.5" + taps});
    cases.push_back({"--scene rail --reach 2 --contact --size 280x200", "--time 0 --cell 4 --dust 0.5"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene + " " + c.frame);
        const auto prefix = scratch("layers");
        const auto dots = scratch("dots.jsonl");
        ASSERT_EQ(art(c.scene + " " + c.frame + " --out " + scratch("a.png") + " --layers " + prefix + " --dots " + dots), 0);
        EXPECT_EQ(runCommand("/usr/bin/python3 " + reference() + " dots --bone " + prefix + "-bone.pgm --ember " + prefix +
                             "-ember.pgm --dots " + dots + " " + c.frame + " 2>&1"),
                  "ok\n");
    }
}

TEST(ArtCommand, GlowsAgreeWithTheDitherTable) {
    if (!haveNumpy()) GTEST_SKIP() << "python3-numpy is missing";
    struct Case {
        std::string arguments;
        std::string glow;  // the reference's description of the scene
    };
    const Case cases[] = {
        {"--scene strip --mood live --time 0.5", "--scene strip --mood live"},
        {"--scene strip --mood calm", "--scene strip --mood calm"},
        {"--scene strip --mood paused", "--scene strip --mood paused"},
        {"--scene strip --mood attention", "--scene strip --mood attention"},
        {"--scene strip --mood calm --cell 4", "--scene strip --mood calm"},
        {"--scene rail --reach 0 --size 280x200", "--scene rail --size 280x200"},
        {"--scene rail --reach 3 --contact --size 280x200", "--scene rail --size 280x200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto prefix = scratch("glow");
        ASSERT_EQ(art(c.arguments + " --out " + scratch("g.png") + " --layers " + prefix), 0);
        EXPECT_EQ(runCommand("/usr/bin/python3 " + reference() + " glow --bone " + prefix + "-bone.pgm " + c.glow + " 2>&1"), "ok\n");
    }
}

// The brightest grey of a region of a picture, through ImageMagick.
double maxGrey(const std::string& png, int x, int y, int w, int h) {
    return std::stod(runCommand("convert " + png + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                                std::to_string(x) + "+" + std::to_string(y) + " +repage -colorspace gray -format '%[fx:maxima*255]' info:"));
}

// The share of a region's pixels in the ember hues (strong red, little green).
double emberShare(const std::string& png, int x, int y, int w, int h) {
    return std::stod(runCommand("convert " + png + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                                "+" + std::to_string(y) + " +repage -fx '(r > 0.5 && g < 0.6 * r) ? 1 : 0' -format '%[fx:mean]' info:"));
}

TEST(ArtCommand, StripPicturesPerMood) {
    if (!haveMagick()) GTEST_SKIP() << "imagemagick is missing";
    // 360 x 96 points at one pixel per point.
    for (const char* mood : {"live", "calm", "paused", "attention"}) {
        SCOPED_TRACE(mood);
        const auto png = scratch(std::string("strip-") + mood + ".png");
        ASSERT_EQ(art(std::string("--scene strip --time 0 --mood ") + mood + " --out " + png), 0);
        // The headline corner (x < 0.76w, y ≥ 0.6h) is void.
        EXPECT_LE(maxGrey(png, 0, 58, 273, 38), 6);
        // Along the line left of the glow (x < 0.2w) there are dots, except where paused draws
        // its dimmer line.
        const double line = maxGrey(png, 0, 30, 72, 20);
        EXPECT_GT(line, 40);
        // The pulse: ember dots around (0.66w, crest) = (237.6, 32.9) for live only, read at two
        // pixels per point.
        const auto big = scratch(std::string("strip2-") + mood + ".png");
        ASSERT_EQ(art(std::string("--scene strip --time 0 --scale 2 --mood ") + mood + " --out " + big), 0);
        const double ember = emberShare(big, 2 * 228, 2 * 23, 40, 40);
        if (std::string(mood) == "live") EXPECT_GT(ember, 0.05);
        else EXPECT_EQ(ember, 0);
    }
    // Attention leaves a gap in its line from 0.3w to 0.46w: there the bone layer holds only
    // the glow's two values (0 and the grey of a 0.85-point dot), no line.
    const auto prefix = scratch("gap");
    for (const char* mood : {"attention", "calm"}) {
        SCOPED_TRACE(mood);
        ASSERT_EQ(art(std::string("--scene strip --mood ") + mood + " --out " + scratch("gap.png") + " --layers " + prefix), 0);
        QImage bone(QString::fromStdString(prefix + "-bone.pgm"));
        ASSERT_FALSE(bone.isNull());
        int line = 0;
        for (int y = 14; y < 28; ++y)
            for (int x = 55; x < 82; ++x) line += qGray(bone.pixel(x, y)) != 0 && qGray(bone.pixel(x, y)) != 152;
        if (std::string(mood) == "attention") EXPECT_EQ(line, 0);
        else EXPECT_GT(line, 20);
    }
}

TEST(ArtCommand, PausedDrawsOnlyAFlatDimLine) {
    const auto dots = scratch("paused.jsonl");
    ASSERT_EQ(art("--scene strip --mood paused --out " + scratch("p.png") + " --dots " + dots), 0);
    // The glow's dots are 0.85 points; every other dot lies on the line at 0.42h, and no dot is
    // larger than a glow dot (the calm line's grey 0.8 makes larger ones).
    const std::string offLine =
        runCommand("jq -c 'select((.r - 0.8493 | fabs) > 0.001 and (.y - 40.32 | fabs) > 2.5)' " + dots + " | head -3");
    EXPECT_EQ(offLine, "");
    EXPECT_EQ(runCommand("jq -c 'select(.r > 0.8494)' " + dots + " | head -3"), "");
    EXPECT_GT(std::stoi(runCommand("jq -c 'select((.y - 40.32 | fabs) <= 2.5)' " + dots + " | wc -l")), 100);
    const auto calm = scratch("calm.jsonl");
    ASSERT_EQ(art("--scene strip --mood calm --out " + scratch("p.png") + " --dots " + calm), 0);
    EXPECT_NE(runCommand("jq -c 'select(.r > 0.8494)' " + calm + " | head -1"), "");
}

TEST(ArtCommand, RailFingertipFollowsReach) {
    const double w = 280, h = 200, s = w / 280;
    const double dirX = std::cos(-0.5), dirY = std::sin(-0.5);  // along the finger, towards the tip
    struct Case {
        int reach;
        bool contact;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, false}, Case{3, true}}) {
        SCOPED_TRACE(::testing::Message() << c.reach << (c.contact ? " contact" : ""));
        const double q = 1 - c.reach / 3.0, p = 1 - q * q, g = (c.contact ? 3 : 10) * s;
        const double tipX = 0.3 * w + (0.58 * w - g - 0.3 * w) * p;
        const double tipY = 0.46 * h + (0.28 * h + 0.9 * g - 0.46 * h) * p;
        const auto prefix = scratch("rail");
        ASSERT_EQ(art("--scene rail --size 280x200 --reach " + std::to_string(c.reach) + (c.contact ? " --contact" : "") +
                      " --out " + scratch("rail.png") + " --layers " + prefix),
                  0);
        QImage bone(QString::fromStdString(prefix + "-bone.pgm"));
        QImage ember(QString::fromStdString(prefix + "-ember.pgm"));
        ASSERT_FALSE(bone.isNull());
        auto at = [](const QImage& layer, double x, double y) { return qGray(layer.pixel(int(x / 2), int(y / 2))); };
        // Inside the finger just behind its tip: bright; just beyond the tip: at most the glow.
        EXPECT_GE(at(bone, tipX - 8 * dirX, tipY - 8 * dirY), 200);
        if (!c.contact) {
            EXPECT_LE(at(bone, tipX + 5 * dirX, tipY + 5 * dirY), 152);
        }
        // The spark glows between the fingertip and the pointer only on contact.
        const int spark = at(ember, (tipX + 0.58 * w) / 2, (tipY + 0.28 * h) / 2);
        if (c.contact) EXPECT_GT(spark, 150);
        else EXPECT_EQ(spark, 0);
    }
}

TEST(ArtCommand, UsageErrors) {
    for (const char* arguments : {"--scene square --out x.png", "--scene strip --mood sad --out x.png", "--scene strip",
                                  "--scene strip --ripple 1,2 --out x.png", "--scene strip --scale 3 --out x.png"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(art(arguments), 2);
    }
}

}  // namespace
}  // namespace morlane
