/*
 * Supplies the fakes and the harness that the model tests build on. The journal fakes write short
 * words into one shared list, so a test can check the order of calls across different services.
 * JournalServices::make() gathers them into the set that ModelHarness::build() passes to the model
 * along with the harness's other fakes. The harness then borrows the model's coordinator, and has
 * to let go of it before it is destroyed.
 */
#include "ModelTestSupport.hpp"

#include "Foundation/Uuid.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;

// Like the other journal fakes, this keeps a reference to the journal and not a copy, so the
// journal must outlive it.
struct JournalGuests final : HostGuests {
    explicit JournalGuests(Journal& j) : journal(j) {}
    void endAll(const std::string&) override { journal.push_back("guests.end"); }
    Journal& journal;
};

struct JournalBigText final : HostBigText {
    explicit JournalBigText(Journal& j) : journal(j) {}
    void sessionEnded() override { journal.push_back("bigText.sessionEnded"); }
    void connectionLost() override { journal.push_back("bigText.connectionLost"); }
    void restoreForTermination() override { journal.push_back("bigText.restore"); }
    Journal& journal;
};

struct JournalCurtain final : HostCurtain {
    explicit JournalCurtain(Journal& j) : journal(j) {}
    void lift() override { journal.push_back("curtain.lift"); }
    // Two 1280 by 720 screens side by side, the second starting at x = 1280.
    std::vector<Rect> screenFrames() const override { return {Rect(0, 0, 1280, 720), Rect(1280, 0, 1280, 720)}; }
    void prepareForDisplayChange(const Rect& c) override {
        // Writes the rectangle as x, y, width and height in whole numbers, dropping fractions: the
        // second screen gives "curtain.prepare:1280,0,1280,720".
        journal.push_back("curtain.prepare:" + std::to_string(int(c.minX())) + "," + std::to_string(int(c.minY())) + "," +
                          std::to_string(int(c.width())) + "," + std::to_string(int(c.height())));
    }
    void refitDuringDisplayChange() override { journal.push_back("curtain.refitDuring"); }
    void refitToScreens() override { journal.push_back("curtain.refit"); }
    void setFollowsScreenChanges(bool follows) override { journal.push_back(follows ? "curtain.follows" : "curtain.holds"); }
    Journal& journal;
};

struct JournalBrowser final : HostBrowserViewer {
    JournalBrowser(Journal& j, std::shared_ptr<bool> l) : journal(j), live(std::move(l)) {}
    // Reads the flag shared with JournalServices, so a test can switch the browser on or off after
    // the model is built. end() writes to the journal but leaves the flag as it is.
    bool running() const override { return *live; }
    void end() override { journal.push_back("browser.end"); }
    Journal& journal;
    std::shared_ptr<bool> live;
};

struct JournalAlerts final : HostAgentAlerts {
    explicit JournalAlerts(Journal& j) : journal(j) {}
    void stopBridgeForTermination() override { journal.push_back("alerts.stop"); }
    Journal& journal;
};

struct JournalPower final : HostPowerAssertions {
    explicit JournalPower(Journal& j) : journal(j) {}
    // The journal gets the same word whatever the arguments are, so the result shows in held:
    // keepAwake without sharing leaves it false. The last two arguments play no part.
    bool apply(bool keepAwake, bool sharing, bool, bool) override {
        journal.push_back("power.apply");
        held = keepAwake && sharing;
        return true;
    }
    void releaseAll() override {
        journal.push_back("power.release");
        held = false;
    }
    bool systemAssertionHeld() const override { return held; }
    Journal& journal;
    bool held = false;
};

// Of all these calls, a clean exit alone reaches the journal; the others do nothing or return
// neutral answers, so they add no words to an expected order.
struct JournalReporter final : HostWatchdogReporter {
    explicit JournalReporter(Journal& j) : journal(j) {}
    void persist() override {}
    void scheduleHeartbeat() override {}
    HostLaunchAssessment assessment() const override { return {}; }
    void resetCrashLoop(double) override {}
    void markCleanExit() override { journal.push_back("watchdog.clean"); }
    void setCurtainUp(bool) override {}
    std::function<bool(double)> hangHandler() override { return [](double) { return false; }; }
    Journal& journal;
};

// The phase and the kept cover are set when the object is made and do not follow what the model
// does.
struct FixedAway final : HostAwayMode {
    FixedAway(Phase p, bool keep) : fixed(p), kept(keep) {}
    Phase phase() const override { return fixed; }
    bool coverKept() const override { return kept; }
    Phase fixed;
    bool kept;
};

}  // namespace

namespace morlane::testing {

// Gives one entry per item in the order written, so two items of the same type appear twice.
std::vector<std::string> FakeClipboard::types(Deadline) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.type);
    return out;
}

// The first item of the type wins, and nullopt means there is none. The size argument and the
// deadline are ignored, so data of any length comes back whole.
std::optional<Bytes> FakeClipboard::data(const std::string& type, std::size_t, Deadline) {
    for (const auto& item : items)
        if (item.type == type) return item.data;
    return std::nullopt;
}

std::optional<Bytes> FlakyRemovalStore::readData() {
    // Throws before looking at the data, which stays as it was: a test can clear failReads and
    // read the same record again. An empty store returns nullopt instead of throwing.
    if (failReads) throw std::runtime_error("keyring locked");
    return data;
}

// Makes new fakes on each call, but the journal, browserLive and couch are the members, which the
// test can reach too.
HostModelServices JournalServices::make(HostAwayMode::Phase awayPhase, bool coverKept) {
    HostModelServices s;
    s.guests = std::make_shared<MORLANE_FILE_NAMESPACE::JournalGuests>(journal);
    s.bigText = std::make_shared<MORLANE_FILE_NAMESPACE::JournalBigText>(journal);
    s.curtain = std::make_shared<MORLANE_FILE_NAMESPACE::JournalCurtain>(journal);
    s.browser = std::make_shared<MORLANE_FILE_NAMESPACE::JournalBrowser>(journal, browserLive);
    s.agentAlerts = std::make_shared<MORLANE_FILE_NAMESPACE::JournalAlerts>(journal);
    s.power = std::make_shared<MORLANE_FILE_NAMESPACE::JournalPower>(journal);
    s.watchdog = std::make_shared<MORLANE_FILE_NAMESPACE::JournalReporter>(journal);
    // Kept in the member as well, so a test can reach the object the model was given. Another
    // make() replaces it.
    away = std::make_shared<MORLANE_FILE_NAMESPACE::FixedAway>(awayPhase, coverKept);
    s.away = away;
    s.couch = couch;
    return s;
}

// Display 2 is named "Screen 2"; the size is the same for all ids, and fields not set here keep
// their defaults.
HostDisplay display(std::uint32_t id, bool main) {
    HostDisplay d;
    d.id = id;
    d.name = "Screen " + std::to_string(id);
    d.pixelWidth = 1280;
    d.pixelHeight = 720;
    d.main = main;
    return d;
}

RemoteHostModel& ModelHarness::build(HostModelServices modelServices) {
    // The values go in by position, so their order must follow the members of Environment.
    // proofBuilder is tested here, once: setting it after build() changes nothing for this model.
    RemoteHostModel::Environment environment{h.main,
                                             h.proofQueue,
                                             h.main.clock(),
                                             h.defaults,
                                             h.store,
                                             nullptr,
                                             removalStore,
                                             h.cloud,
                                             h.lan,
                                             h.scheduler,
                                             h.engine,
                                             proofBuilder ? proofBuilder
                                                          : [](const std::string&, const std::string&, const std::string&,
                                                               const Bytes&) -> std::shared_ptr<SessionLocalProof> { return nullptr; },
                                             nullptr,
                                             desktop,
                                             probes,
                                             displays.lister(),
                                             clipboard,
                                             std::move(modelServices),
                                             [] { return std::string("Debian GNU/Linux 13 (trixie)"); },
                                             [] { return std::optional<std::string>("Desk"); },
                                             std::nullopt,
                                             relaunchAfterExit,
                                             quitApplication,
                                             remover,
                                             agentPushRelay,
                                             // A folder of its own that nothing fills: no session here has statistics.
                                             std::filesystem::temp_directory_path() /
                                                 ("morlane-model-reports-" + Uuid::random().lowercaseString())};
    model = RemoteHostModel::create(std::move(environment));
    // Points the harness's coordinator at the one inside the model, so helpers such as h.c() work
    // on the model's own connection. The model still owns it.
    h.coordinator.reset(&model->connection());
    // Runs the work that creating the model queued, so the caller gets a settled model.
    h.run();
    return *model;
}

// Lets go of the pointer without deleting it. The model's coordinator would otherwise be deleted a
// second time when h is destroyed, after the model itself.
ModelHarness::~ModelHarness() { (void)h.coordinator.release(); }

}  // namespace morlane::testing
