#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteHost/App/HostBackgroundService.hpp"

namespace morlane {

// Opening the application at login: the user's XDG autostart entry. On: our entry, not hidden
// or disabled (or, without one of the user's, a system-wide entry that is not hidden). Turning it
// off removes the user's entry, or hides a system-wide one with an entry of the same name.
class HostLoginItem final : public HostBackgroundService {
public:
    static constexpr std::string_view fileName = "com.tavrel.Quillbox.RemoteHost.desktop";

    struct Places {
        // The user's autostart folder.
        std::filesystem::path folder;
        // The system-wide autostart folders, most important first.
        std::vector<std::filesystem::path> systemFolders;
        // $XDG_CONFIG_HOME/autostart and each of $XDG_CONFIG_DIRS (default /etc/xdg) + /autostart.
        static Places user();
    };

    HostLoginItem(Places places, std::filesystem::path program);

    Status status() const override;
    std::optional<HostBackgroundError> registerItem() override;
    void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override;

    std::filesystem::path entryFile() const { return places_.folder / fileName; }

    // The Exec value that starts `program` with --autostart: the path quoted, with ", `, $ and the
    // backslash escaped for the quoting, and each backslash doubled again for the string value. Nothing (and `problem` set)
    // for a path a launcher cannot start from an entry: one with "%" or a control character.
    static std::optional<std::string> execValue(std::string_view program, std::string& problem);

private:
    Places places_;
    std::filesystem::path program_;
};

}  // namespace morlane
