#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/ClipboardFrame.hpp"

namespace morlane {

// Reassembles the chunks of one incoming clipboard transfer.
struct ClipboardAssembler {
    struct Complete {
        std::string transfer;
        ClipboardPayload payload;
        bool operator==(const Complete&) const = default;
    };
    struct Failed {
        std::string transfer;
        bool operator==(const Failed&) const = default;
    };
    struct Progress {
        bool operator==(const Progress&) const = default;
    };
    using Outcome = std::variant<Complete, Failed, Progress>;

    static constexpr double idleLimitSeconds = 5.0;

    std::optional<std::string> transfer;  // absent when idle
    std::string kind;
    std::optional<bool> automatic;
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    std::string digest;
    std::int64_t nextIndex = 0;
    Bytes buffer;
    double lastActivity = 0;

    // Takes one received chunk at clock time `now` (seconds).
    Outcome accept(const ClipboardFrame& frame, double now);
    // Drops a transfer idle for more than 5 s and answers its identifier.
    std::optional<std::string> expire(double now);

    bool operator==(const ClipboardAssembler&) const = default;

private:
    Outcome fail(const std::string& frameTransfer);
    void reset();
};

}  // namespace morlane
