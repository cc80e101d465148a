#include "Foundation/PlatformWords.hpp"

#include <map>
#include <mutex>

namespace morlane {

namespace {

struct Change {
    std::string_view from;
    std::string_view to;
};

// Longer phrases first: the first change that matches at a position wins.
constexpr Change kChanges[] = {
    // The login item is a desktop autostart entry, which no notification announces.
    {"macOS may show a notification that a login item was added.",
     "Morlane adds itself to your desktop’s startup applications."},
    // Open at login and recovery need an installed copy (under /usr, /opt or ~/.local).
    {"Move Morlane to Applications first", "Install Morlane first"},
    {"move Morlane to Applications first", "install Morlane first"},
    {"In Applications folder", "Installed"},
    // The application menu lists it; there is no Applications folder to open it from.
    {"open it from Applications", "open it from your applications menu"},
    {"Menu bar icon", "Tray icon"},
    {"a macOS update", "a system update"},
    {"macOS was updated", "the system was updated"},
    {"macOS asks", "the desktop asks"},
    {"macOS", "Linux"},
    {"In Screen & System Audio Recording", "In the desktop’s screen sharing settings"},
    {"Screen & System Audio Recording", "Screen Recording"},
    {"Device Control and Data Access", "Accessibility"},
    {"System Settings", "the desktop’s settings"},
    {"menu bar", "tray"},
    {"Login Items", "startup applications"},
    {"Keychain", "the keyring"},
    // Virtual desktops are workspaces here; the login disk's encryption has no product name.
    {"Spaces", "workspaces"},
    {"FileVault", "disk encryption"},
    {"Mac", "computer"},
};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool startsSentence(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i > 0 && text[i - 1] == ' ') --i;
    return i == 0 || text[i - 1] == '.' || text[i - 1] == '\n' || text[i - 1] == '!' || text[i - 1] == '?';
}

}  // namespace

std::string platformText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const Change* match = nullptr;
        if (i == 0 || !isWordCharacter(text[i - 1])) {
            for (const Change& change : kChanges) {
                const std::size_t end = i + change.from.size();
                if (text.substr(i, change.from.size()) == change.from &&
                    (end == text.size() || !isWordCharacter(text[end]))) {
                    match = &change;
                    break;
                }
            }
        }
        if (match == nullptr) {
            out += text[i++];
            continue;
        }
        std::string word(match->to);
        if (startsSentence(text, i) && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out += word;
        i += match->from.size();
    }
    return out;
}

const char* platformLiteral(const char* text) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> changed;
    const std::lock_guard lock(mutex);
    auto it = changed.find(std::string_view(text));
    if (it == changed.end()) it = changed.emplace(text, platformText(text)).first;
    return it->second.c_str();
}

}  // namespace morlane
