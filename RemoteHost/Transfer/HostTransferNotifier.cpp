/*
 * Posts a desktop notification for a received file and remembers which notification id belongs to
 * which file, so that a later click can show it.
 */
#include "RemoteHost/Transfer/HostTransferNotifier.hpp"

namespace morlane {

namespace {
constexpr std::size_t kRemembered = 64;
}

HostTransferNotifier::HostTransferNotifier(std::function<void(const std::filesystem::path&)> reveal)
    : reveal_(std::move(reveal)) {}

void HostTransferNotifier::announceReceived(const std::filesystem::path& file) {
    if (!center_) {
        center_ = std::make_unique<DesktopNotifications>("Morlane");
        center_->setActionHandler([this](std::uint32_t id, const std::string& key) { respond(id, key); });
    }
    DesktopNotifications::Request request;
    request.summary = "Received from your iPhone";
    request.body = file.filename().string() + " is in Downloads \u203a Morlane.";
    request.actions = {{"default", "Show in Folder"}, {"reveal", "Show in Folder"}};
    request.category = "transfer.complete";
    center_->notify(request, [this, file](std::uint32_t id) {
        posted_.emplace_back(id, file);
        // With 64 entries held, the next one pushes out the oldest, and a click on that
        // notification then does nothing.
        if (posted_.size() > kRemembered) posted_.pop_front();
    });
}

void HostTransferNotifier::respond(std::uint32_t id, const std::string&) {
    for (const auto& [postedID, file] : posted_) {
        if (postedID != id) continue;
        std::error_code ec;
        // The file may have been moved or deleted since; nothing is shown then, and passing ec
        // keeps exists from throwing.
        if (std::filesystem::exists(file, ec) && reveal_) reveal_(file);
        return;
    }
}

}  // namespace morlane
