/*
 * Checks the fonts of the host's views and the headings built from them. The registration cases
 * fill temporary folders with copies of the real font files and count what reaches the font
 * database; the later ones ask the process's own registration for fonts and compare what Qt
 * resolves. Application fonts are shared by the whole process, so a case that adds faces has to
 * take them out again. The heading cases go from splitting text into runs, through giving each run
 * a font, to the finished widget.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "RemoteHost/Views/HostTheme.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Kind = HostHeadingPart::Kind;

const QString fontsSource = QStringLiteral(MORLANE_SOURCE_DIR "/share/morlane/fonts");

// Throws when the source is missing or the target already exists, so a case that could not be
// staged fails instead of testing an emptier folder.
void copyFace(const QString& name, const QString& to) {
    std::filesystem::copy_file((fontsSource + "/" + name).toStdString(), (to + "/" + name).toStdString());
}

TEST(HostFonts, RegistersBothFacesOrNone) {
    testing::offscreenApplication();
    struct Case {
        const char* name;
        bool display;
        bool accent;
        bool brokenAccent;  // the accent file is present but not a font
        bool registered;
        int adds;           // files handed to the font database
    };
    // One file alone gives 0 adds, because presence is settled before anything is handed over.
    // With a broken accent file both paths exist, so both are handed over (2 adds); the second
    // fails to load and the pair does not count as registered.
    const Case cases[] = {
        {"no files", false, false, false, false, 0},
        {"display only", true, false, false, false, 0},
        {"accent only", false, true, false, false, 0},
        {"both", true, true, false, true, 2},
        {"a broken accent file", true, false, true, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (c.display) copyFace(HostFonts::displayFile, dir.path());
        if (c.accent) copyFace(HostFonts::accentFile, dir.path());
        if (c.brokenAccent) std::ofstream((dir.path() + "/" + HostFonts::accentFile).toStdString()) << "not a font";
        int adds = 0;
        std::vector<int> added;
        // Takes the place of the real add step and reports a failed load as an empty family name.
        // Ids below zero are failures and are not kept for removal.
        const auto result = HostFonts::registerFaces({dir.path()}, [&](const QString& path) {
            ++adds;
            const int id = QFontDatabase::addApplicationFont(path);
            if (id >= 0) added.push_back(id);
            return id < 0 ? QString() : QFontDatabase::applicationFontFamilies(id).value(0);
        });
        // The folder's faces leave the database with it: the process's own registration, before
        // or after this test, stays the one the fonts resolve to.
        const auto removeAdded = qScopeGuard([&] {
            // Runs at the end of each round, after the expectations and before the folder is
            // deleted, since locals are destroyed in reverse order.
            for (const int id : added) QFontDatabase::removeApplicationFont(id);
        });
        EXPECT_EQ(result.registered, c.registered);
        EXPECT_EQ(adds, c.adds);
        if (c.registered) {
            EXPECT_EQ(result.displayFamily, QStringLiteral("Doto Black"));
            EXPECT_EQ(result.accentFamily, QStringLiteral("Instrument Serif"));
        }
    }
}

TEST(HostFonts, LaterDirectoriesFillInWhatEarlierOnesLack) {
    QTemporaryDir first;
    QTemporaryDir second;
    copyFace(HostFonts::accentFile, first.path());
    copyFace(HostFonts::displayFile, second.path());
    copyFace(HostFonts::accentFile, second.path());
    // The result lists display first and accent second, whatever folder each came from. The accent
    // file is in both folders and the earlier one wins; the display file is only in the second.
    const QStringList paths = HostFonts::bundledPaths({first.path(), second.path()});
    ASSERT_EQ(paths.size(), 2);
    EXPECT_TRUE(paths[0].startsWith(second.path()));
    EXPECT_TRUE(paths[1].startsWith(first.path()));
}

TEST(HostFonts, TheProcessRegistrationFindsTheStagedFacesOnce) {
    testing::offscreenApplication();
    const auto& first = HostFonts::registration();
    EXPECT_TRUE(first.registered);
    // The same address means the second call returned the stored result, not a new registration.
    EXPECT_EQ(&HostFonts::registration(), &first);
    // QFontInfo tells which font Qt really uses, while QFont would just repeat the requested name
    // even after a fallback.
    EXPECT_EQ(QFontInfo(HostFonts::display(20).drawn()).family(), QStringLiteral("Doto Black"));
    EXPECT_EQ(QFontInfo(HostFonts::accent(20).drawn()).family(), QStringLiteral("Instrument Serif"));
    EXPECT_TRUE(QFontInfo(HostFonts::accent(20).drawn()).italic());
}

TEST(HostFonts, CaptionIsUpperCaseMonospacedMediumWithTracking) {
    testing::offscreenApplication();
    // Tracking is 0.14 of the size: 9 × 0.14 = 1.26 and 11 × 0.14 = 1.54.
    for (const auto& [size, tracking] : {std::pair{9.0, 1.26}, std::pair{11.0, 1.54}}) {
        const QFont font = HostFonts::caption(size).drawn();
        EXPECT_EQ(font.capitalization(), QFont::AllUppercase);
        EXPECT_EQ(font.weight(), QFont::Medium);
        EXPECT_EQ(font.letterSpacingType(), QFont::AbsoluteSpacing);
        // The tolerance is one step of 1/64, about 0.0156. For example 1.26 × 64 = 80.64, so it
        // may be stored as 80/64 = 1.25 or 81/64 = 1.2656, and both pass.
        EXPECT_NEAR(font.letterSpacing(), tracking, 1.0 / 64);  // kept in 26.6 fixed point
        EXPECT_EQ(font.pixelSize(), static_cast<int>(size));
        EXPECT_TRUE(QFontInfo(font).fixedPitch());
    }
}

TEST(HostHeading, SplitsRunsByWhitespace) {
    struct Case {
        QString text;
        std::vector<std::pair<QString, bool>> runs;
    };
    // Neighbouring whitespace of any mix stays one run, as the tab and newline do, and nothing is
    // trimmed or collapsed, so the runs joined together give the input back.
    const Case cases[] = {
        {"", {}},
        {"two words", {{"two", false}, {" ", true}, {"words", false}}},
        {" lead  double\t\nend", {{" ", true}, {"lead", false}, {"  ", true}, {"double", false}, {"\t\n", true}, {"end", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto runs = spacedRuns(c.text);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].text, c.runs[i].first);
            EXPECT_EQ(runs[i].isSpace, c.runs[i].second);
        }
    }
}

TEST(HostHeading, GivesEachRunItsFace) {
    testing::offscreenApplication();
    const qreal size = 30;
    // The scale factors are spelled out here again: at size 30 the accent is asked for at 33 and
    // the plain face at 28.2. Changing them in the heading code means changing them here.
    const auto display = HostFonts::display(size);
    const auto accent = HostFonts::accent(size * 1.1);
    const auto plain = HostFonts::system(size * 0.94, QFont::DemiBold);
    struct Case {
        HostHeadingPart part;
        std::vector<std::pair<QString, HostFont>> runs;
    };
    // Whitespace inside accent and plain parts takes the display font, so gaps keep one width
    // across faces. A display part needs no such change of font and stays a single run.
    const Case cases[] = {
        {{Kind::accent, "this computer"}, {{"this", accent}, {" ", display}, {"computer", accent}}},
        {{Kind::plain, " from  here"}, {{" ", display}, {"from", plain}, {"  ", display}, {"here", plain}}},
        {{Kind::display, "Reach it now"}, {{"Reach it now", display}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part.text.toStdString());
        const auto runs = headingRuns({c.part}, size);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].text, c.runs[i].first);
            EXPECT_EQ(runs[i].font.drawn().family(), c.runs[i].second.drawn().family());
            EXPECT_EQ(runs[i].font.pixelSize(), c.runs[i].second.pixelSize());
            EXPECT_EQ(runs[i].font.drawn().weight(), c.runs[i].second.drawn().weight());
            EXPECT_EQ(runs[i].font.drawn().italic(), c.runs[i].second.drawn().italic());
        }
    }
}

TEST(HostHeading, WrapsToItsFullHeightAndKeepsMarkupAsText) {
    testing::offscreenApplication();
    HostHeading heading({{Kind::display, "Reach"}, {Kind::plain, " <b>this</b> computer from the phone you carry"}}, 28);
    EXPECT_EQ(heading.plainText(), QStringLiteral("Reach <b>this</b> computer from the phone you carry"));
    // At 2000 wide the text needs fewer lines than at 160, so equal heights would mean that
    // wrapping is not counted.
    EXPECT_GT(heading.heightForWidth(160), heading.heightForWidth(2000));
}

}  // namespace
}  // namespace morlane
