#include "Platform/Net/PathMonitor.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "Platform/Net/RtnetlinkMonitor.hpp"

namespace morlane {

namespace {

// The system path from rtnetlink: each snapshot becomes a path, and a path that differs from
// the last one delivered is handed to the handler on its executor.
class SystemPathMonitor final : public PathMonitor {
public:
    ~SystemPathMonitor() override { stopMonitor(); }

    void start(Executor& queue, Handler handler) override {
        if (monitor_) return;
        auto cancelled = cancelled_;
        monitor_ = std::make_unique<RtnetlinkMonitor>(
            [this, &queue, handler = std::move(handler), cancelled](const NetworkSnapshot& snapshot) {
                NetworkPath path = systemPath(snapshot);
                {
                    std::lock_guard lock(mutex_);
                    if (last_ && *last_ == path) return;
                    last_ = path;
                }
                queue.post([handler, cancelled, path] {
                    if (!cancelled->load()) handler(path);
                });
            });
        monitor_->start();
    }

    void cancel() override {
        cancelled_->store(true);
        stopMonitor();
    }

private:
    void stopMonitor() {
        if (monitor_) monitor_->stop();
    }

    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<RtnetlinkMonitor> monitor_;
    std::mutex mutex_;
    std::optional<NetworkPath> last_;
};

}  // namespace

std::unique_ptr<PathMonitor> PathMonitor::makeSystem() { return std::make_unique<SystemPathMonitor>(); }

}  // namespace morlane
