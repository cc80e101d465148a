// The host model's whole one-second permission poll (grants, approval, code expiry, lock state,
// setup step) on the live permission probes of $DISPLAY, beside what it must not pay: one synchronous round trip to the accessibility bus launcher (GetAddress) on the
// session bus. Run under scripts/with-services; each part skips without its service.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdlib>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Model/HostPlatform.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {
namespace {

class QuietTransport final : public OwnerLocalSignalingTransport {
public:
    void connect(const PairInvitation&, const std::optional<std::string>&, const std::vector<std::string>&) override {}
    void send(const RelayMessage&) override {}
    void close() override {}
    void checkLiveness() override {}
    const std::optional<std::string>& lastCloseReason() const override { return reason_; }

private:
    std::optional<std::string> reason_;
};

class NoMedia final : public SessionMediaEngine {
public:
    std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration&) override { return nullptr; }
    RelayDecision decide(const std::vector<ICEServerConfiguration>&, const std::optional<std::string>&, bool) const override {
        return {};
    }
    bool hasRelay(const std::vector<ICEServerConfiguration>&) const override { return false; }
};

class MemoryRecord final : public PairPersistence {
public:
    void saveData(ByteView bytes) override { data_ = Bytes(bytes.begin(), bytes.end()); }
    std::optional<Bytes> readData() override { return data_; }
    void deleteRecord() override { data_.reset(); }

private:
    std::optional<Bytes> data_;
};

void BM_PermissionPoll(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    ManualExecutor main;
    MemoryDefaults defaults;
    auto transport = std::make_shared<QuietTransport>();
    RemoteHostModel::Environment environment{main,
                                             main,
                                             main.clock(),
                                             defaults,
                                             std::make_shared<MemoryRecord>(),
                                             nullptr,
                                             std::make_shared<MemoryRecord>(),
                                             transport,
                                             std::make_shared<QuietTransport>(),
                                             std::make_shared<SystemRenewalScheduler>(main, main.clock()),
                                             std::make_shared<NoMedia>(),
                                             nullptr,
                                             nullptr,
                                             // The session's lock state is a cached value whatever
                                             // the source; the probes are the live ones.
                                             std::make_shared<NullDesktopEvents>(),
                                             makePermissionProbes(""),
                                             nullptr,
                                             nullptr,
                                             {},
                                             [] { return std::string("bench"); },
                                             [] { return std::optional<std::string>("bench"); },
                                             std::nullopt,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             // A folder of its own: the bench stores no session reports.
                                             std::filesystem::temp_directory_path() / "morlane-bench-reports"};
    auto model = RemoteHostModel::create(std::move(environment));
    main.runUntilIdle();
    for (auto _ : state) {
        model->pollPermissions();
        main.runUntilIdle();
    }
}
BENCHMARK(BM_PermissionPoll)->Unit(benchmark::kMicrosecond);

// The cost the poll must not pay on the main thread: a blocking call to the accessibility bus.
void BM_AccessibilityBusGetAddress(benchmark::State& state) {
    int argc = 1;
    char name[] = "morlane_model_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        state.SkipWithError("no session bus");
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    if (bus.call(call, QDBus::Block, 5000).type() != QDBusMessage::ReplyMessage) {
        state.SkipWithError("the accessibility bus launcher does not answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(bus.call(call, QDBus::Block, 5000));
}
BENCHMARK(BM_AccessibilityBusGetAddress)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
