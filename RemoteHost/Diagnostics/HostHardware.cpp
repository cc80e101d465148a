/*
 * Finds the machine's model and the system's name by reading small text files and cleaning what
 * they hold. Reading is kept apart from parsing, so the two parsers work on any text and need no
 * real file. A missing file and a text with nothing usable both end as "?".
 */
#include "RemoteHost/Diagnostics/HostHardware.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "Foundation/Text.hpp"

namespace morlane::HostHardware {

namespace {

// Returns at most the first 4096 bytes; the rest of a longer file is ignored. An empty file gives
// an empty string, and only one that can't be opened gives no value.
std::optional<std::string> readSmallFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string contents(4096, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}

// One value of an os-release assignment: quotes removed and shell escapes resolved.
std::string osReleaseValue(std::string_view raw) {
    // The size test keeps a lone quote from counting as both the opening and the closing one. Text
    // in single quotes is literal; otherwise a backslash yields the character after it, so "A
    // \"B\"" becomes A "B", and a backslash at the very end stays.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        if (quote == '\'') return std::string(raw);
    }
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out += raw[i];
    }
    return out;
}

}  // namespace

std::string modelFromProductName(std::string_view contents) {
    std::string text = text::trimmingWhitespace(text::repairingUtf8(contents));
    // Removal can leave nothing, so the empty test has to come after it.
    text = text::removingControlAndFormat(text);
    return text.empty() ? "?" : text;
}

std::string osVersionFromOsRelease(std::string_view contents) {
    std::map<std::string, std::string> values;
    std::istringstream lines{std::string(contents)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
        // A key given twice keeps its last value.
        values[line.substr(0, equals)] = osReleaseValue(line.substr(equals + 1));
    }
    std::string version;
    // An empty PRETTY_NAME counts as missing. NAME=Foo with VERSION=1.2 then gives "Foo 1.2";
    // VERSION without a NAME is not used.
    if (const auto pretty = values.find("PRETTY_NAME"); pretty != values.end() && !pretty->second.empty()) {
        version = pretty->second;
    } else if (const auto name = values.find("NAME"); name != values.end() && !name->second.empty()) {
        version = name->second;
        if (const auto number = values.find("VERSION"); number != values.end() && !number->second.empty()) {
            version += " " + number->second;
        }
    }
    version = text::removingControlAndFormat(text::repairingUtf8(version));
    return version.empty() ? "?" : version;
}

std::string model() {
    const auto contents = readSmallFile("/sys/class/dmi/id/product_name");
    return contents ? modelFromProductName(*contents) : "?";
}

std::string osVersion() {
    auto contents = readSmallFile("/etc/os-release");
    // Tried only when the first file can't be opened, not when it lacks the wanted keys.
    if (!contents) contents = readSmallFile("/usr/lib/os-release");
    return contents ? osVersionFromOsRelease(*contents) : "?";
}

}  // namespace morlane::HostHardware
