/*
 * Checks how a snapshot of the host's state becomes what the person reads and can press: headline,
 * texts, symbol, buttons and the action behind Return. A test fills a HostViewState and passes it
 * to HostPopoverPresentation::make together with a fixed time and a fixed time formatter, so no
 * clock or locale takes part. Expected texts are written in the product's Mac wording and go
 * through platformText before they are compared. The later tests check the texts for permissions
 * that need renewing and the matching of timed pauses.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"
#include "RulesTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using A = HostPopoverAction;
using E = HostPopoverPresentation::Emphasis;
using Mood = HostPopoverPresentation::Mood;
using Note = HostAvailabilityNote;

// Pause ends in the cases are offsets from this moment, which lets one of them fall exactly on it.
constexpr double kNow = 1000000;

// Ignores its argument, so the expected “back at 10:30” does not depend on the time zone or on how
// this machine writes times.
std::string shortTime(double) { return "10:30"; }

std::optional<std::string> shown(const std::optional<std::string>& text) {
    // An absent text stays absent; turning it into an empty string would hide the difference
    // between no caption and a blank one.
    return text ? std::optional<std::string>(platformText(*text)) : std::nullopt;
}

// Whether a shown text still names the other platform or its places.
bool namesOtherPlatform(const std::string& text) {
    // “Mac” is matched together with the character after it, so that a word such as “Machine” does
    // not count.
    for (const char* word : {"Mac ", "Mac.", "Mac’", "macOS", "System Settings", "Screen & System", "menu bar"})
        if (text.find(word) != std::string::npos) return true;
    // At the very end no character follows, as in “Connected · sharing this Mac”, so the list
    // above would miss it.
    return text.ends_with("Mac");
}

// The change runs after the defaults are filled in, so a case can override them; the last test
// uses this to clear appListName. Without a change the std::function is empty and must not be
// called.
HostViewState snapshot(HostStatus status, const std::function<void(HostViewState&)>& change = {}) {
    HostViewState state;
    state.status = status;
    state.phoneName = "Ada’s phone";
    state.appListName = "Morlane";
    if (change) change(state);
    return state;
}

// One full row of what make has to return. An empty optional here means the field must be absent,
// not that it goes unchecked.
struct Expected {
    Mood mood;
    std::string headline;
    std::string title;
    std::optional<std::string> caption;
    std::optional<std::string> spokenCaption;
    std::optional<std::string> message;
    std::string symbol;
    // True in the rows for starting, reconnecting, ready, viewing and controlling, and false in
    // the rest, including pairing and paused.
    bool showsSessionToggles;
    std::vector<A> actions;
    std::vector<E> emphasis;  // one per action
    // Equals the primary action wherever there is one, except while a phone asks to connect: there
    // Allow is primary but Return means Decline. Rows without a primary action have no default, so
    // Return does nothing to a live session.
    std::optional<A> defaultAction;
};

// The quoted names come from appListName in the snapshot, while the “Morlane” that opens the last
// sentence is fixed text. The two look alike here and are told apart by the test that uses another
// list name.
const std::string kApprovalSteps =
    "If macOS asks whether “Morlane” may keep recording the screen, allow it. No prompt? In Screen & System Audio "
    "Recording, switch on “Morlane”. Morlane shares again by itself.";
const std::string kCrashMessage =
    "Sharing is paused so it can’t keep crashing. Try again when you’re ready; Copy Diagnostics in Settings helps "
    "find out why.";

TEST(HostPopoverPresentation, EveryStatusAndVariant) {
    using S = HostStatus;
    const auto live = [](bool couch, std::optional<std::string> line = {}, std::optional<Note> note = {},
                         std::optional<std::string> detail = {}) {
        // Captures by copy because the returned lambda outlives live's parameters; references to
        // them would dangle once live has returned.
        return [=](HostViewState& s) {
            s.couchMode = couch;
            s.session = line;
            s.availability = note;
            s.detail = detail;
        };
    };
    // 59.6 frames per second reads as 60 and 0.0235 s as 24 ms. The line shows the delay before
    // the rate, the reverse of the argument order.
    const std::string readoutLine = diagnosticLine("Direct", 59.6, 0.0235);
    struct Case {
        const char* name;
        HostViewState state;
        Expected expected;
    };
    // A pause counts as running only while its end lies after now: at kNow + 600 the headline
    // names a time and the button is Resume Now. An end equal to now, an earlier one and none at
    // all give the same “Sharing is off” with Resume Sharing. Under an approval request,
    // allowControl changes only the message, which then mentions the mouse and keyboard.
    const Case cases[] = {
        {"needs screen recording", snapshot(S::needsScreenRecording),
         {Mood::attention, "Needs Screen Recording", "Morlane can’t see this screen", "Allow Screen Recording to share it",
          {}, {}, "rectangle.dashed.badge.record", false, {A::finishSetup}, {E::primary}, A::finishSetup}},
        {"capture needs approval", snapshot(S::captureNeedsApproval),
         {Mood::attention, "Approve screen recording", "Screen recording needs approval on this Mac",
          "Your iPhone is told why it can’t connect", {}, kApprovalSteps, "rectangle.dashed.badge.record", false,
          {A::tryAgain, A::openScreenRecording}, {E::none, E::primary}, A::openScreenRecording}},
        {"needs phone", snapshot(S::needsPhone),
         {Mood::attention, "No phone paired yet", "Pair your iPhone", "It takes about a minute", {}, {}, "iphone.gen3",
          false, {A::pairPhone}, {E::primary}, A::pairPhone}},
        {"pairing", snapshot(S::pairing),
         {Mood::calm, "Pairing · waiting for a scan", "Waiting for your iPhone", "Scan it in Morlane on your iPhone", {}, {},
          "qrcode", false, {A::stopSharing, A::showCode}, {E::none, E::primary}, A::showCode}},
        {"approval requested, control allowed", snapshot(S::approvalRequested, [](auto& s) { s.allowControl = true; }),
         {Mood::attention, "A phone wants to connect", "Is this your phone?", "It just scanned your code", {},
          "Once allowed, it can see this screen and use the mouse and keyboard. Allow it only if it’s the phone in your "
          "hand.",
          "questionmark", false, {A::declinePhone, A::allowPhone}, {E::none, E::primary}, A::declinePhone}},
        {"approval requested, view only", snapshot(S::approvalRequested),
         {Mood::attention, "A phone wants to connect", "Is this your phone?", "It just scanned your code", {},
          "Once allowed, it can see this screen. Allow it only if it’s the phone in your hand.", "questionmark", false,
          {A::declinePhone, A::allowPhone}, {E::none, E::primary}, A::declinePhone}},
        {"starting with detail", snapshot(S::starting, [](auto& s) { s.detail = "Registering"; }),
         {Mood::calm, "Getting ready", "Checking the connection", "This takes a few seconds", {}, "Registering",
          "antenna.radiowaves.left.and.right", true, {A::stopSharing}, {E::none}, {}}},
        {"starting without detail", snapshot(S::starting),
         {Mood::calm, "Getting ready", "Checking the connection", "This takes a few seconds", {}, {},
          "antenna.radiowaves.left.and.right", true, {A::stopSharing}, {E::none}, {}}},
        {"reconnecting", snapshot(S::reconnecting, [](auto& s) { s.detail = "Relay unreachable"; }),
         {Mood::calm, "Reconnecting to the service", "Reconnecting to Morlane service…",
          "Your iPhone can’t reach this Mac until it’s back", {}, "Relay unreachable", "arrow.triangle.2.circlepath",
          true, {A::stopSharing}, {E::none}, {}}},
        {"ready", snapshot(S::ready),
         {Mood::calm, "Ready · waiting for your iPhone", "No one is connected", "Open Morlane on your iPhone", {}, {},
          "iphone.gen3", true, {A::pause, A::stopSharing}, {E::none, E::none}, {}}},
        {"paused, ending after now", snapshot(S::paused, [](auto& s) { s.pausedUntil = kNow + 600; }),
         {Mood::paused, "Paused · back at 10:30", "Sharing is paused", "Your iPhone can’t connect until then", {}, {},
          "pause", false, {A::resumeNow}, {E::primary}, A::resumeNow}},
        {"paused, ending at now", snapshot(S::paused, [](auto& s) { s.pausedUntil = kNow; }),
         {Mood::paused, "Sharing is off", "Sharing is off", "Your iPhone can’t connect", {}, {}, "pause", false,
          {A::resumeSharing}, {E::primary}, A::resumeSharing}},
        {"paused, ended before now", snapshot(S::paused, [](auto& s) { s.pausedUntil = kNow - 1; }),
         {Mood::paused, "Sharing is off", "Sharing is off", "Your iPhone can’t connect", {}, {}, "pause", false,
          {A::resumeSharing}, {E::primary}, A::resumeSharing}},
        {"paused, no end", snapshot(S::paused),
         {Mood::paused, "Sharing is off", "Sharing is off", "Your iPhone can’t connect", {}, {}, "pause", false,
          {A::resumeSharing}, {E::primary}, A::resumeSharing}},
    };
    // Copied into a vector because the crash rows are built in a loop and cannot sit in the array.
    std::vector<Case> rows(std::begin(cases), std::end(cases));
    // The crash-loop stop wins over every availability note.
    for (std::optional<Note> note : {std::optional<Note>(), std::optional(Note::displayAsleep), std::optional(Note::asleep),
                                     std::optional(Note::locked), std::optional(Note::switchedUser)}) {
        // Capturing note by reference is enough, since snapshot calls the lambda before it
        // returns.
        rows.push_back({"crash loop", snapshot(S::unavailable, [&](auto& s) {
                            s.crashLoopStopped = true;
                            s.availability = note;
                            // Loses as well: the expected message is the crash text, so neither
                            // the note nor the detail may show through.
                            s.detail = "ignored";
                        }),
                        {Mood::attention, "Stopped after repeated crashes", "Morlane stopped itself",
                         "It quit 3 times in 5 minutes", {}, kCrashMessage, "exclamationmark.arrow.circlepath", false,
                         {A::tryAgain}, {E::primary}, A::tryAgain}});
    }
    // While unavailable, the notes asleep, locked and switchedUser bring their own texts. The note
    // displayAsleep does not and falls back to “Needs attention”, whose message is the detail or
    // else the advice about the internet connection. In a live session displayAsleep does count:
    // its message replaces the detail. A session line with only pending parts reads the same as no
    // line, and has nothing to speak.
    const Case more[] = {
        {"asleep", snapshot(S::unavailable, [](auto& s) { s.availability = Note::asleep; }),
         {Mood::attention, "This Mac went to sleep", "This Mac went to sleep", "Sharing resumes when it wakes",
          {}, {}, "moon.zzz", false, {A::tryAgain}, {E::primary}, A::tryAgain}},
        {"locked", snapshot(S::unavailable, [](auto& s) { s.availability = Note::locked; }),
         {Mood::attention, "This Mac is locked", "This Mac is locked", "Sharing resumes when it’s unlocked", {},
          {}, "lock", false, {A::tryAgain}, {E::primary}, A::tryAgain}},
        {"switched user", snapshot(S::unavailable, [](auto& s) { s.availability = Note::switchedUser; }),
         {Mood::attention, "Another user is on", "Someone else is using this Mac",
          "Sharing resumes when you switch back", {}, {}, "person.2", false, {A::tryAgain}, {E::primary}, A::tryAgain}},
        {"display asleep, no detail", snapshot(S::unavailable, [](auto& s) { s.availability = Note::displayAsleep; }),
         {Mood::attention, "Needs attention", "Sharing stopped", {}, {}, "Check your internet connection, then try again.",
          "exclamationmark", false, {A::tryAgain}, {E::primary}, A::tryAgain}},
        {"no note, detail", snapshot(S::unavailable, [](auto& s) { s.detail = "Relay refused the host"; }),
         {Mood::attention, "Needs attention", "Sharing stopped", {}, {}, "Relay refused the host", "exclamationmark",
          false, {A::tryAgain}, {E::primary}, A::tryAgain}},
        {"viewing", snapshot(S::viewing, live(false, readoutLine)),
         {Mood::live, "Connected · view only", "Ada’s phone is watching", "Direct · 24 ms · 60 fps",
          "Direct connection, 24 milliseconds, 60 frames per second", {}, "iphone.gen3", true, {A::pause, A::stopSharing},
          {E::none, E::strong}, {}}},
        {"controlling", snapshot(S::controlling, live(false, readoutLine, {}, "Encoder x264")),
         {Mood::live, "Connected · sharing this Mac", "Ada’s phone is steering", "Direct · 24 ms · 60 fps",
          "Direct connection, 24 milliseconds, 60 frames per second", "Encoder x264", "iphone.gen3", true,
          {A::pause, A::stopSharing}, {E::none, E::strong}, {}}},
        {"couch mode viewing", snapshot(S::viewing, live(true, readoutLine)),
         {Mood::live, "Couch mode · control is off", "Ada’s phone is connected", "Direct · 24 ms · 60 fps",
          "Direct connection, 24 milliseconds, 60 frames per second", {}, "iphone.gen3", true, {A::pause, A::stopSharing},
          {E::none, E::strong}, {}}},
        {"couch mode controlling, display asleep",
         snapshot(S::controlling, live(true, {}, Note::displayAsleep, "overruled")),
         {Mood::live, "Couch mode · no picture shared", "Ada’s phone is steering", "Measuring the connection", {},
          "The display is asleep. Your iPhone can wake it.", "iphone.gen3", true, {A::pause, A::stopSharing},
          {E::none, E::strong}, {}}},
        {"live with only pending parts", snapshot(S::viewing, live(false, diagnosticLine("Route pending", {}, {}))),
         {Mood::live, "Connected · view only", "Ada’s phone is watching", "Measuring the connection", {}, {},
          "iphone.gen3", true, {A::pause, A::stopSharing}, {E::none, E::strong}, {}}},
    };
    rows.insert(rows.end(), std::begin(more), std::end(more));

    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        // The snapshot, the time and the formatter are the whole input, so a row can be understood
        // without the rows before it.
        const auto p = HostPopoverPresentation::make(c.state, kNow, shortTime);
        const auto& e = c.expected;
        EXPECT_EQ(p.mood, e.mood);
        // The table holds the product's own words; the person reads this platform's.
        EXPECT_EQ(p.headline, platformText(e.headline));
        EXPECT_EQ(p.title, platformText(e.title));
        EXPECT_EQ(p.caption, shown(e.caption));
        EXPECT_EQ(p.spokenCaption, shown(e.spokenCaption));
        EXPECT_EQ(p.message, shown(e.message));
        // Comparing with platformText on both sides would still pass if it left a Mac word in
        // place, so the shown texts are searched as well. Pointers let absent captions and
        // messages be skipped.
        for (const auto* text : {&p.headline, &p.title, p.caption ? &*p.caption : nullptr, p.message ? &*p.message : nullptr}) {
            if (text) {
                EXPECT_FALSE(namesOtherPlatform(*text)) << *text;
            }
        }
        // Matching the table proves only the spelling; this also requires that HostSymbols knows
        // the symbol.
        EXPECT_TRUE(HostSymbols::has(p.symbol)) << p.symbol;
        EXPECT_EQ(p.symbol, e.symbol);
        EXPECT_EQ(p.showsSessionToggles, e.showsSessionToggles);
        EXPECT_EQ(p.actions, e.actions);
        // Must stop the row here on a mismatch, because the loop below uses an index from
        // p.actions on e.emphasis and could run past its end.
        ASSERT_EQ(e.emphasis.size(), p.actions.size());
        for (std::size_t i = 0; i < p.actions.size(); ++i) EXPECT_EQ(p.emphasis(p.actions[i]), e.emphasis[i]) << i;
        EXPECT_EQ(p.defaultAction(), e.defaultAction);
    }
}

TEST(HostPopoverPresentation, ReturnNeverLetsAPhoneIn) {
    // The fixed seed gives the same 500 states on each run, since the standard defines this
    // generator's sequence, so a failure can be repeated.
    std::mt19937 random(42);
    auto coin = [&] { return random() % 2 == 0; };
    for (int i = 0; i < 500; ++i) {
        auto state = snapshot(HostStatus::approvalRequested);
        state.allowControl = coin();
        state.couchMode = coin();
        // A crash-loop stop outranks the notes when the host is unavailable; here it must not
        // displace Decline either.
        state.crashLoopStopped = coin();
        // Draws 0 to 3, the range of four notes. A note added beyond that would not be tried until
        // this number grows.
        if (coin()) state.availability = static_cast<Note>(random() % 4);
        if (coin()) state.detail = "detail";
        // Ranges from 600 before now to 599 after, so both ended and running pauses occur. The
        // cast comes before the subtraction because an unsigned value would wrap instead of going
        // negative.
        if (coin()) state.pausedUntil = kNow + static_cast<double>(random() % 1200) - 600;
        if (coin()) state.session = diagnosticLine("Relay", 30, 0.01);
        const auto p = HostPopoverPresentation::make(state, kNow, shortTime);
        // Return is easily pressed by accident, so whatever else the state holds it must decline
        // the phone and not let it in.
        EXPECT_EQ(p.defaultAction(), A::declinePhone);
    }
}

TEST(HostPopoverPresentation, ActionTitlesAndIdentifiers) {
    // The first text is what the button says, the second repeats the action's name in code. They
    // can differ widely: openScreenRecording reads “Open Settings…”.
    const std::pair<A, std::pair<const char*, const char*>> table[] = {
        {A::pause, {"Pause 10 min", "pause"}},
        {A::stopSharing, {"Stop Sharing", "stopSharing"}},
        {A::resumeNow, {"Resume Now", "resumeNow"}},
        {A::resumeSharing, {"Resume Sharing", "resumeSharing"}},
        {A::tryAgain, {"Try Again", "tryAgain"}},
        {A::allowPhone, {"Allow", "allowPhone"}},
        {A::declinePhone, {"Decline", "declinePhone"}},
        {A::finishSetup, {"Finish Setup…", "finishSetup"}},
        {A::pairPhone, {"Pair a Phone…", "pairPhone"}},
        {A::showCode, {"Show Code…", "showCode"}},
        {A::openScreenRecording, {"Open Settings…", "openScreenRecording"}},
    };
    for (const auto& [action, texts] : table) {
        // Compared without platformText, so these titles have to read the same on either platform.
        EXPECT_EQ(title(action), texts.first);
        EXPECT_EQ(identifier(action), texts.second);
    }
}

TEST(HostCaptureApprovalCopy, AfterUpdate) {
    using Pane = HostSystemSettingsPane;
    struct Case {
        std::vector<Pane> panes;
        int major;
        std::optional<std::string> sentence;
    };
    // No panes give no sentence. The panes are named in the order given, as the last row shows by
    // putting accessibility first, and their number decides between “it” and “them”. In the Mac
    // wording the accessibility pane is “Accessibility” for version 26 and “Device Control and
    // Data Access” for 27.
    const Case cases[] = {
        {{}, 27, std::nullopt},
        {{Pane::screenRecording, Pane::accessibility}, 26,
         "macOS was updated and turned off Screen & System Audio Recording and Accessibility. Switch them back on below."},
        {{Pane::accessibility}, 27, "macOS was updated and turned off Device Control and Data Access. Switch it back on below."},
        {{Pane::accessibility, Pane::screenRecording}, 27,
         "macOS was updated and turned off Device Control and Data Access and Screen & System Audio Recording. Switch them "
         "back on below."},
    };
    for (const auto& c : cases) {
        const auto sentence = HostCaptureApprovalCopy::afterUpdate(c.panes, c.major);
        // For the row without panes both sides are empty, which also proves that no blank sentence
        // is returned.
        EXPECT_EQ(sentence, shown(c.sentence));
        if (sentence) {
            EXPECT_FALSE(namesOtherPlatform(*sentence)) << *sentence;
        }
    }
    // On this platform both version rules name the same grant.
    EXPECT_EQ(*HostCaptureApprovalCopy::afterUpdate({Pane::accessibility}, 27),
              "The system was updated and turned off Accessibility. Switch it back on below.");
}

TEST(HostTimedPause, IsCurrentOnlyForItsOwnEnd) {
    // A pause without an end matches no time. Asking with 0 makes sure that a missing end is not
    // treated as the number 0.
    EXPECT_FALSE(HostTimedPause{}.isCurrent(0));
    EXPECT_FALSE(HostTimedPause{}.isCurrent(kNow));
    EXPECT_TRUE(HostTimedPause{kNow}.isCurrent(kNow));
    // The match is exact, not “at or after”: once a pause has been given another end, the old one
    // no longer counts as current.
    EXPECT_FALSE(HostTimedPause{kNow}.isCurrent(kNow + 1));
}

TEST(HostCaptureApprovalCopy, StepsNameTheListedApplicationTwiceAsItIs) {
    // The list name is the application's own and keeps its letters, whatever they are.
    const std::string name = "Mac Share";
    const std::string text = HostCaptureApprovalCopy::steps(name, 26);
    // The name appears in both quoted places, while the closing sentence keeps the product's own
    // name.
    EXPECT_EQ(text, "If the desktop asks whether “Mac Share” may keep recording the screen, allow it. No prompt? In the "
                    "desktop’s screen sharing settings, switch on “Mac Share”. Morlane shares again by itself.");
    // The version number makes no difference to this platform's steps.
    EXPECT_EQ(HostCaptureApprovalCopy::steps(name, 27), text);
}

TEST(HostCaptureApprovalCopy, ASnapshotWithoutAListNameNamesTheProduct) {
    // A snapshot written without the list name (a scripted or saved one) still names an
    // application in every text that quotes it, in the popover and on the permissions page.
    HostViewState state = snapshot(HostStatus::captureNeedsApproval, [](HostViewState& s) { s.appListName.clear(); });
    const auto message = HostPopoverPresentation::make(state, kNow, shortTime).message;
    // The message is dereferenced below, so the test has to end here if there is none.
    ASSERT_TRUE(message);
    // Set after the popover message was taken, so it can affect only the permission rows.
    state.screenRecordingSettingsOpened = true;
    std::vector<std::string> texts{*message};
    // Collects both texts of a row, because either of them may quote the application.
    for (const auto& row : permissionRows(state)) texts.insert(texts.end(), {row.instruction, row.recovery});
    for (const auto& text : texts) {
        // A pair of quotes with nothing between them is what inserting the missing name unchanged
        // would leave.
        EXPECT_EQ(text.find("“”"), std::string::npos) << text;
        // Required of each collected text, so a row whose instruction or recovery were empty would
        // fail too.
        EXPECT_NE(text.find("“Morlane”"), std::string::npos) << text;
    }
}

}  // namespace
