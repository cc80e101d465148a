#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Records/SessionMode.hpp"

namespace morlane {

// Why the Mac cannot share its screen right now, and the phone's session hand-shake.
struct MacShareBlocker {
    enum class Case { screenRecordingOff, accessibilityOff, screenRecordingApproval };

    Case value = Case::screenRecordingOff;

    std::string_view rawValue() const;
    static std::optional<MacShareBlocker> fromRaw(std::string_view text);

    // The blocker to tell a phone with these features, or none when it cannot understand one.
    std::optional<MacShareBlocker> told(const std::set<std::string>& features) const;

    Json toJson() const;  // a single JSON string
    static MacShareBlocker fromJson(const Json& json);

    bool operator==(const MacShareBlocker&) const = default;

    // The body of an "unavailable" answer.
    struct Refusal;

    // What the phone understands and which kind of session it wants.
    struct Handshake {
        std::vector<std::string> features;
        std::optional<std::string> mode;
        std::optional<std::vector<std::string>> options;

        // Option words the host accepts.
        static const std::set<std::string, std::less<>>& knownOptions();

        // The phone's feature words (and accepted options) from a hand-shake body; never fails.
        static std::set<std::string> featuresIn(const std::optional<Bytes>& body);
        // The session kind the body asks for: couch only for a well-formed body whose mode is
        // exactly "couch"; picture otherwise. Never fails.
        static SessionMode requestedModeIn(const std::optional<Bytes>& body);

        Json toJson() const;
        static Handshake fromJson(const Json& json);
        bool operator==(const Handshake&) const = default;
    };
};

struct MacShareBlocker::Refusal {
    MacShareBlocker reason;

    Json toJson() const;
    static Refusal fromJson(const Json& json);
    bool operator==(const Refusal&) const = default;
};

}  // namespace morlane
