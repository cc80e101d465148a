#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoordinatorSupport.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane::testing {

// Every call the fakes below see, in order, as short words.
using Journal = std::vector<std::string>;

class FakeProbes final : public PermissionProbes {
public:
    bool screenCaptureAllowed() const override { return screen; }
    bool inputPostingAllowed() const override { return posting; }
    bool accessibilityAvailable() const override { return accessibility; }
    bool openSystemSettings(const std::string& pane) override {
        opened.push_back(pane);
        return true;
    }
    bool screen = true;
    bool posting = true;
    bool accessibility = true;
    std::vector<std::string> opened;
};

class FakeDesktop final : public DesktopEvents {
public:
    void start(Handlers value) override { handlers = std::move(value); }
    void stop() override {}
    SessionState sessionState() const override { return state; }
    std::optional<double> idleSeconds() const override { return idle; }
    Handlers handlers;
    SessionState state;
    std::optional<double> idle;
};

// Display listings answered when the test says so.
struct FakeDisplays {
    std::vector<std::function<void(std::optional<std::vector<HostDisplay>>)>> pending;
    HostDisplayLister lister() {
        return [this](std::function<void(std::optional<std::vector<HostDisplay>>)> done) { pending.push_back(std::move(done)); };
    }
    // Answers every pending listing, oldest first.
    void answer(const std::optional<std::vector<HostDisplay>>& displays) {
        auto all = std::move(pending);
        pending.clear();
        for (auto& done : all) done(displays);
    }
};

class FakeClipboard final : public Pasteboard {
public:
    std::int64_t changeCount() override { return changes; }
    std::vector<std::string> types(Deadline) override;
    std::optional<Bytes> data(const std::string& type, std::size_t, Deadline) override;
    bool write(std::vector<PasteboardItem> value) override {
        items = std::move(value);
        ++changes;
        return true;
    }
    std::vector<PasteboardItem> items;
    std::int64_t changes = 0;
};

// A removal store whose reads can be made to fail, as a locked keyring does.
class FlakyRemovalStore final : public PairPersistence {
public:
    void saveData(ByteView bytes) override { data = Bytes(bytes.begin(), bytes.end()); }
    std::optional<Bytes> readData() override;
    void deleteRecord() override { data.reset(); }
    std::optional<Bytes> data;
    bool failReads = false;
};

// A room remover that answers when the test says so.
class FakeRemover final : public ServerDataRemoving {
public:
    void remove(const ServerDataRemovalRequest& request, Completion done) override {
        requests.push_back(request);
        pending.push_back(std::move(done));
    }
    // Answers the oldest pending removal: nothing confirms it.
    void answer(std::optional<ServerDataRemovalError> error) {
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(error);
    }
    std::vector<ServerDataRemovalRequest> requests;
    std::vector<Completion> pending;
};

// Couch mode's desktop: an unlocked session on the seat, two monitors side by side (1 the main
// one, 1280 × 720 points each), and a panel that counts its shows and hides.
class FakeCouchDesk final : public HostCouchDesk {
public:
    std::optional<Json> sessionDictionary() override { return session; }
    HostCouchDisplays::Listing displays() override { return listing; }
    void showPanel() override {
        ++shows;
        shown = true;
    }
    void hidePanel() override { shown = false; }
    std::optional<Json> session =
        Json{{CouchSessionSnapshot::onConsoleKey, true}, {CouchSessionSnapshot::lockedKey, false}};
    HostCouchDisplays::Listing listing{{{1, Rect(0, 0, 1280, 720), false}, {2, Rect(1280, 0, 1280, 720), false}}, 1};
    int shows = 0;
    bool shown = false;
};

// The services the model drives, each writing its calls to one journal.
struct JournalServices {
    Journal journal;
    std::shared_ptr<HostAwayMode> away;
    std::shared_ptr<FakeCouchDesk> couch = std::make_shared<FakeCouchDesk>();
    // An authenticated browser session is live (the browser viewer runs).
    std::shared_ptr<bool> browserLive = std::make_shared<bool>(false);
    HostModelServices make(HostAwayMode::Phase awayPhase = HostAwayMode::Phase::off, bool coverKept = false);
};

HostDisplay display(std::uint32_t id, bool main = false);

// A model on a manual executor over the coordinator tests' fakes.
struct ModelHarness {
    Harness h;
    MemoryDefaults& defaults = h.defaults;
    std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FlakyRemovalStore> removalStore = std::make_shared<FlakyRemovalStore>();
    std::shared_ptr<FakeRemover> remover = std::make_shared<FakeRemover>();
    FakeDisplays displays;
    JournalServices services;
    std::function<bool()> relaunchAfterExit;
    std::function<void()> quitApplication;
    std::function<std::shared_ptr<AgentPushRelay>(const HostPair&)> agentPushRelay;  // none: HTTPS
    // Builds local-link proofs; none: no local link is ever proven.
    LocalProofBuilder proofBuilder;
    std::shared_ptr<RemoteHostModel> model;

    ModelHarness() { defaults.set("QuillboxServiceURL", std::string("ws://127.0.0.1:9/signal")); }
    ~ModelHarness();
    // Builds the model; the harness's coordinator is then the model's.
    RemoteHostModel& build(HostModelServices modelServices);
    RemoteHostModel& build() { return build(services.make()); }
    // Answers the display listing with displays 1 (main) and 2.
    void listDisplays() {
        displays.answer(std::vector<HostDisplay>{display(1, true), display(2)});
        h.run();
    }
    RemoteHostModel& m() { return *model; }
    void advance(double seconds) {
        h.main.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
};

}  // namespace morlane::testing
