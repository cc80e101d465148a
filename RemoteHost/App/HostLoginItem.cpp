/*
 * Keeps the login item as an XDG autostart entry in the user's folder and tells its state by
 * reading the files back, with no record of its own. `registerItem` writes the entry; `status`
 * compares its Exec value with the one `execValue` builds for the present program, so an entry
 * left by a copy in another folder does not count as registered. System-wide entries matter only
 * when the user has none, which is why unregistering has to mask them instead of just deleting a
 * file.
 */
#include "RemoteHost/App/HostLoginItem.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "Foundation/Paths.hpp"

namespace morlane {

namespace fs = std::filesystem;

namespace {

// The keys of the [Desktop Entry] group; nothing when the file cannot be read.
std::optional<std::map<std::string, std::string>> readEntry(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> keys;
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Keys of other groups, such as a desktop action's own Exec, must not be taken for the
            // entry's.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // `emplace` keeps the first value when a key is repeated.
        keys.emplace(std::move(key), std::move(value));
    }
    if (in.bad()) return std::nullopt;
    return keys;
}

// Either key switches the entry off. The values are compared exactly, so "True" does not count as
// true.
bool switchedOff(const std::map<std::string, std::string>& keys) {
    const auto hidden = keys.find("Hidden");
    if (hidden != keys.end() && hidden->second == "true") return true;
    const auto enabled = keys.find("X-GNOME-Autostart-enabled");
    return enabled != keys.end() && enabled->second == "false";
}

HostBackgroundError errorOf(const std::error_code& code) { return {code.value(), code.message()}; }

}  // namespace

HostLoginItem::Places HostLoginItem::Places::user() {
    Places places;
    places.folder = paths::configuration() / "autostart";
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    // Unset and empty are treated alike.
    std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::stringstream in(list);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        // Relative folders are dropped: "/etc/xdg:conf:/opt/xdg" gives two folders, in that order,
        // and `status` lets the earlier one win.
        if (!dir.empty() && dir.front() == '/') places.systemFolders.push_back(fs::path(dir) / "autostart");
    }
    return places;
}

HostLoginItem::HostLoginItem(Places places, fs::path program) : places_(std::move(places)), program_(std::move(program)) {}

// Builds the quoted Exec value, or sets `problem` and returns nothing for a path it cannot
// express. Two layers of escaping apply: /opt/a$b is written as "/opt/a\\$b" with two backslashes,
// and one backslash in the path becomes four.
std::optional<std::string> HostLoginItem::execValue(std::string_view program, std::string& problem) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '%') {
            problem = "the application’s folder contains “%”, which an autostart entry cannot start";
            return std::nullopt;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            problem = "the application’s folder contains a control character, which an autostart entry cannot start";
            return std::nullopt;
        }
        // The quoting rule first ("\"" for ", and so on), then the string rule doubles each "\".
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
        } else if (c == '\\') {
            quoted += "\\\\\\";
        }
        quoted += c;
    }
    quoted += "\" --autostart";
    return quoted;
}

HostBackgroundService::Status HostLoginItem::status() const {
    std::error_code error;
    const auto folderStatus = fs::status(places_.folder, error);
    // A missing autostart folder is normal before the first registration, so ENOENT passes; other
    // errors mean that the state cannot be told.
    if (error && error.value() != ENOENT) return Status::notFound;
    if (fs::exists(folderStatus) && !fs::is_directory(folderStatus)) return Status::notFound;
    std::string problem;
    const auto ours = execValue(program_.string(), problem);
    // This call sets `error` afresh, so an ENOENT from the folder check does not carry over to the
    // test below.
    const bool present = fs::exists(entryFile(), error);
    if (error) return Status::notFound;
    if (present) {
        const auto keys = readEntry(entryFile());
        if (!keys) return Status::notFound;
        // The user's file decides alone once it exists: a switched-off one hides a system-wide
        // entry, so the folders below are not consulted.
        if (switchedOff(*keys)) return Status::notRegistered;
        const auto exec = keys->find("Exec");
        return ours && exec != keys->end() && exec->second == *ours ? Status::enabled : Status::notRegistered;
    }
    for (const auto& folder : places_.systemFolders) {
        const auto keys = readEntry(folder / fileName);
        // Here the Exec value is not compared: a readable system-wide entry counts as enabled
        // unless it is switched off.
        if (keys) return switchedOff(*keys) ? Status::notRegistered : Status::enabled;
    }
    return Status::notRegistered;
}

std::optional<HostBackgroundError> HostLoginItem::registerItem() {
    std::string problem;
    const auto exec = execValue(program_.string(), problem);
    // Refused before the disk is touched, so an earlier entry stays as it was.
    if (!exec) return HostBackgroundError{EINVAL, problem};
    std::error_code error;
    fs::create_directories(places_.folder, error);
    if (error) return errorOf(error);
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Morlane\n"
                              "Comment=Reach and control this computer from your paired phone\n"
                              "Exec=" + *exec + "\n"
                              "Icon=com.tavrel.Quillbox.RemoteHost\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    try {
        // Replaces whatever the user's entry held, including the Hidden mark that unregistering
        // may have left.
        paths::writeFileAtomically(entryFile(), entry, 0644);
    } catch (const fs::filesystem_error& e) {
        return errorOf(e.code());
    }
    return std::nullopt;
}

void HostLoginItem::unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) {
    std::optional<HostBackgroundError> result;
    bool systemWide = false;
    std::error_code error;
    // A folder that cannot be examined counts as having no entry.
    for (const auto& folder : places_.systemFolders) systemWide = systemWide || fs::exists(folder / fileName, error);
    if (systemWide) {
        // A system-wide entry is hidden by one of the user's with the same name.
        try {
            fs::create_directories(places_.folder);
            paths::writeFileAtomically(entryFile(), "[Desktop Entry]\nType=Application\nName=Morlane\nHidden=true\n", 0644);
        } catch (const fs::filesystem_error& e) {
            result = errorOf(e.code());
        }
    } else if (!fs::remove(entryFile(), error) && error) {
        // Removing a file that is already gone returns false without an error, so unregistering
        // twice succeeds.
        result = errorOf(error);
    }
    // Called once, on the caller's thread and before this method returns, with nothing on success;
    // `done` must not be empty.
    done(std::move(result));
}

}  // namespace morlane
