#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "Platform/Notifications/DesktopNotifications.hpp"

namespace morlane {

// Tells the user that a file from the phone has arrived; a click on the notification or its
// "reveal" action shows the file in the file manager. Main thread.
class HostTransferNotifier {
public:
    static constexpr const char* category = "morlane.file.received";

    // `reveal` shows a file (the file manager in the application).
    explicit HostTransferNotifier(std::function<void(const std::filesystem::path&)> reveal = DesktopNotifications::reveal);

    void announceReceived(const std::filesystem::path& file);
    // The user clicked notification `id` (or one of its actions).
    void respond(std::uint32_t id, const std::string& key);

private:
    std::function<void(const std::filesystem::path&)> reveal_;
    std::unique_ptr<DesktopNotifications> center_;  // made on the first announcement
    std::deque<std::pair<std::uint32_t, std::filesystem::path>> posted_;  // newest last
};

}  // namespace morlane
