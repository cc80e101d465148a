#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteHost/AgentBridge/AgentAlertGate.hpp"
#include "RemoteShared/Records/AgentAlertFrame.hpp"

namespace morlane {

// The door through which coding agents on this computer reach the host: an HTTP listener on
// 127.0.0.1 at a port the kernel picks, found through the discovery file "agent-bridge.json"
// (mode 0600, folder 0700) that names the port and a bearer token. Only peers on 127.0.0.1
// whose socket belongs to this user, presenting the token, with a loopback Host header and no
// browser headers, are heard.
//
// The listener, connections and timers run on a thread of the bridge's own with its own Qt
// event loop. start(), stop(), rotateToken(), token() and port() block on that thread and
// must never be called from it (the host calls them on the main executor).
class AgentAlertBridge {
public:
    // Answers one alert; may be called from any thread, at most once. A reply after the
    // bridge stopped, or after the peer left, is dropped.
    using Reply = std::function<void(AgentAlertDisposition)>;
    // Called on the bridge's thread for each accepted alert; must not block.
    using Handler = std::function<void(AgentAlert, Reply)>;

    struct Discovery {
        std::int64_t version = 1;
        std::int64_t port = 0;
        std::string token;
        std::int32_t pid = 0;
        std::int64_t startedAt = 0;  // seconds since 1970
        Json toJson() const;
        static Discovery fromJson(const Json& json);  // all keys required; throws JsonDecodeError
        bool operator==(const Discovery&) const = default;
    };

    class StartError : public std::runtime_error {
    public:
        enum class Kind { listener, storage };
        StartError(Kind why, const std::string& text) : std::runtime_error(text), kind(why) {}
        Kind kind;
    };

    static constexpr const char* kDiscoveryName = "agent-bridge.json";
    static constexpr int kMaxConnections = 8;
    static constexpr std::size_t kReadChunk = 4096;

    AgentAlertBridge(std::filesystem::path directory, double readDeadline, Handler handler);
    ~AgentAlertBridge();  // stops
    AgentAlertBridge(const AgentAlertBridge&) = delete;
    AgentAlertBridge& operator=(const AgentAlertBridge&) = delete;

    // Listens, writes the discovery file and returns the port. The token of an earlier
    // discovery file is kept when it is 64 lowercase hexadecimal digits. Throws StartError.
    std::uint16_t start();
    // Stops listening; when it was listening, rewrites the discovery file with port 0
    // (a failure of that write is ignored).
    void stop();
    // A new token, in force at once, written to the discovery file with the current port.
    // Throws std::runtime_error when the file cannot be written (the new token stays in force)
    // or no random bytes are available (the old one stays).
    std::string rotateToken();
    std::string token() const;
    std::uint16_t port() const;

    // The disposition's status and one-key body as the hook receives them.
    static std::pair<int, std::string> answerFor(AgentAlertDisposition disposition);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace morlane
