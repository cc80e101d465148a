/*
 * Describes the running build and system in a form that a diagnostic report accepts. The version
 * and build texts pass through a digits-and-dots filter, and the system version is parsed into
 * three numbers and dropped if one is too large. An artifact made for the running host therefore
 * meets the same limits that the validity check applies.
 */
#include "RemoteShared/Diagnostics/DiagnosticArtifact.hpp"

#include <fstream>
#include <sstream>

#include <sys/utsname.h>

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

// The call is qualified because the member of the same name hides the namespace function.
const char* DiagnosticArtifact::rawValue(Platform platform) { return morlane::rawValue(platform).data(); }

std::optional<DiagnosticArtifact::Platform> DiagnosticArtifact::platformFromRaw(std::string_view raw) {
    return fromRaw<Platform>(raw);
}

// Looks at characters only, not at their arrangement: "1.4" and "1..4" pass, while "1.4b" gives
// nullopt.
std::optional<std::string> DiagnosticArtifact::numeric(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 32) return std::nullopt;
    for (const char c : *text) {
        if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
    }
    return text;
}

bool DiagnosticArtifact::valid() const {
    // An absent version or build is valid; only a present text has to be numeric.
    if (version && !numeric(version)) return false;
    if (build && !numeric(build)) return false;
    if (os.size() != 3) return false;
    for (const auto part : os) {
        // Read as unsigned, so a negative part fails.
        if (static_cast<std::uint64_t>(part) > 1000) return false;
    }
    return true;
}

std::string DiagnosticArtifact::line() const {
    std::string out = "Artifact ";
    out += rawValue(platform);
    out += " \u00B7 version ";
    out += version.value_or("unknown");
    out += " build ";
    out += build.value_or("unknown");
    out += " \u00B7 OS ";
    for (std::size_t i = 0; i < os.size(); ++i) {
        if (i > 0) out += '.';
        out += std::to_string(os[i]);
    }
    return out;
}

std::optional<std::vector<std::int64_t>> DiagnosticArtifact::versionNumbers(std::string_view text) {
    std::vector<std::int64_t> numbers;
    std::size_t i = 0;
    while (numbers.size() < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9') {
        std::int64_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits past this bound are consumed but not added, so a long run cannot overflow.
            // The result stays below 10,000,000 yet far above 1000, so the report limit still
            // refuses it.
            if (n < 1'000'000) n = n * 10 + (text[i] - '0');
            ++i;
        }
        numbers.push_back(n);
        if (i < text.size() && text[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    if (numbers.empty()) return std::nullopt;
    numbers.resize(3, 0);
    return numbers;
}

namespace {

// A report refuses parts above 1000 (a date-style distribution version, say).
bool fitsReport(const std::optional<std::vector<std::int64_t>>& numbers) {
    if (!numbers) return false;
    for (const auto n : *numbers) {
        if (n > 1000) return false;
    }
    return true;
}

}  // namespace

// If the file cannot be opened, the loop ends at once and the kernel release is tried.
std::vector<std::int64_t> DiagnosticArtifact::systemVersion() {
    std::ifstream osRelease("/etc/os-release");
    std::string line;
    while (std::getline(osRelease, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        // 11 is the length of "VERSION_ID=".
        std::string value = line.substr(11);
        // The size test keeps a lone quote from being taken as its own closing quote.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // A version such as 20240101 exceeds the limit, so the search goes on and may end at the
        // kernel release.
        if (auto numbers = versionNumbers(value); fitsReport(numbers)) return *numbers;
    }
    utsname names{};
    if (uname(&names) == 0) {
        if (auto numbers = versionNumbers(names.release); fitsReport(numbers)) return *numbers;
    }
    // Three zeros still form a valid artifact, whereas an empty list would not.
    return {0, 0, 0};
}

DiagnosticArtifact DiagnosticArtifact::current(const std::optional<std::string>& shortVersion,
                                               const std::optional<std::string>& buildVersion) {
    DiagnosticArtifact artifact;
    artifact.platform = Platform::mac;
    artifact.version = numeric(shortVersion);
    artifact.build = numeric(buildVersion);
    artifact.os = systemVersion();
    return artifact;
}

namespace {

// Built once on first use; encoding and decoding share it, so their keys cannot drift apart.
const auto& artifactFields() {
    static const auto table = wire::makeTable<DiagnosticArtifact>(
        wire::field<&DiagnosticArtifact::platform>("platform"), wire::field<&DiagnosticArtifact::version>("version"),
        wire::field<&DiagnosticArtifact::build>("build"), wire::field<&DiagnosticArtifact::os>("os"));
    return table;
}

}  // namespace

Json DiagnosticArtifact::toJson() const { return artifactFields().encode(*this); }

DiagnosticArtifact DiagnosticArtifact::fromJson(const Json& json, const std::string& path) {
    return artifactFields().decode(json, path);
}

}  // namespace morlane
