#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Diagnostics/DiagnosticArtifact.hpp"
#include "RemoteShared/Diagnostics/DiagnosticFact.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// A small local report of numeric facts about one session or preflight check. The host
// writes reports of the kind `session`; it reads, checks and shows every kind.
struct SessionDiagnosticReport {
    enum class Kind { lightPreflight, fullPreflight, session };
    enum class Outcome { completed, cancelled, timedOut, sessionEnded };

    static constexpr std::int64_t kVersion = 1;
    static constexpr double kMaxSeconds = 86400;
    static constexpr std::uint64_t kMaxSamples = 1'000'000;
    static constexpr std::size_t kMaxFacts = 48;

    std::int64_t version = kVersion;
    Uuid id;
    double createdAt = 0;  // wall date, seconds since 2001
    Kind kind = Kind::session;
    Outcome outcome = Outcome::completed;
    double seconds = 0;
    std::int64_t samples = 0;
    std::vector<DiagnosticFact> facts;
    std::optional<DiagnosticArtifact> artifact;

    bool operator==(const SessionDiagnosticReport&) const = default;

    static const char* rawValue(Kind kind);
    static std::optional<Kind> kindFromRaw(std::string_view raw);
    static const char* rawValue(Outcome outcome);
    static std::optional<Outcome> outcomeFromRaw(std::string_view raw);

    // Throws RemoteError::invalidMessage() at the first bound that does not hold.
    void validate() const;

    // The value of the first fact with that metric, when it has one.
    std::optional<double> value(DiagnosticFact::Metric metric) const;

    // The plain-text rendering for reading and sharing (lines joined by "\n", no final one).
    std::string preview() const;
    // One sentence on data use; nullopt unless both sent and received bytes are known.
    std::optional<std::string> dataUseSummary() const;

    // The file form: a compact JSON object, "artifact" omitted when absent.
    Json toJson() const;
    std::string encoded() const;
    // Throws JsonDecodeError for malformed JSON, a missing key or an unknown raw value.
    static SessionDiagnosticReport fromJson(const Json& json);
    static SessionDiagnosticReport decode(std::string_view text);
};

template <>
struct EnumWords<SessionDiagnosticReport::Kind> {
    static constexpr std::array<std::string_view, 3> words{"lightPreflight", "fullPreflight", "session"};
};

template <>
struct EnumWords<SessionDiagnosticReport::Outcome> {
    static constexpr std::array<std::string_view, 4> words{"completed", "cancelled", "timedOut", "sessionEnded"};
};

}  // namespace morlane
