/*
 * Admits or refuses a browser's input packets by matching them against the session, the media
 * revision and the recently marked frames. begin opens the gate, the capture path records the
 * token of each marked frame in a ring, and accept parses a packet, then checks it under the lock
 * and returns its action. Both paths share the ring and the counters, so lock_ covers them;
 * parsing stays outside it.
 */
#include "RemoteHost/Browser/BrowserInputGate.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {
namespace {

constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 53;

bool frameBound(std::string_view action) {
    static const std::set<std::string, std::less<>> actions = {"move",   "click",  "right", "double", "dragDown",
                                                               "dragUp", "scroll", "text",  "key"};
    return actions.contains(action);
}

// The reference points into `object`, so it holds only while the caller's Json lives unchanged.
const std::string& requiredString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw RemoteError::invalidMessage();
    return it->get_ref<const std::string&>();
}

// The value of a canonical unsigned decimal text (no sign, no leading zero); false otherwise.
bool canonicalDecimal(std::string_view text, std::uint64_t& value) {
    // "0" passes and "07" does not, so each number has one spelling.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void BrowserInputGate::begin(std::string session, std::uint64_t revision) {
    MutexLock guard(lock_);
    session_ = std::move(session);
    revision_ = revision;
    // Old entries stay in frames_, but a zero count hides them from the search in accept.
    count_ = 0;
    ordinal_ = 0;
    lastFrame_ = 0;
    lastInput_ = 0;
}

void BrowserInputGate::record(const BrowserFrameToken& token, double at) {
    // A NaN time would make both age comparisons in accept false and let the frame pass.
    if (!std::isfinite(at)) return;
    MutexLock guard(lock_);
    if (session_.empty()) return;
    ordinal_ += 1;
    // Ordinal 1 goes to slot 0, and so does ordinal 129, overwriting the oldest frame.
    Frame& frame = frames_[(ordinal_ - 1) % capacity];
    frame.token = token;
    frame.revision = revision_;
    frame.time = at;
    frame.ordinal = ordinal_;
    if (count_ < capacity) ++count_;
}

void BrowserInputGate::record(std::string_view token, double at) {
    BrowserFrameToken parsed;
    if (!BrowserFrameToken::parse(token, parsed)) return;
    record(parsed, at);
}

void BrowserInputGate::clearFrames() {
    MutexLock guard(lock_);
    // ordinal_ and lastFrame_ run on, so frames recorded later still rank after any already used.
    count_ = 0;
}

RemoteAction BrowserInputGate::accept(std::string_view packet, double at, bool healthy, bool control) {
    if (packet.size() > maximumPacket) throw RemoteError::invalidMessage();

    // Shape and action first, outside the lock.
    Json json;
    try {
        json = parseJson(packet);
    } catch (const RemoteError&) {
        throw;
    } catch (const std::exception&) {
        throw RemoteError::invalidMessage();
    }
    if (!json.is_object()) throw RemoteError::invalidMessage();
    const std::string& type = requiredString(json, "type");
    const std::string& session = requiredString(json, "session");
    const std::string& sequence = requiredString(json, "sequence");
    const std::string& revision = requiredString(json, "revision");
    const std::string& frameToken = requiredString(json, "frameToken");
    auto actionIt = json.find("action");
    if (actionIt == json.end() || !actionIt->is_object()) throw RemoteError::invalidMessage();
    RemoteAction action;
    try {
        action = RemoteAction::fromJson(*actionIt);
    } catch (const RemoteError&) {
        throw;
    } catch (const std::exception&) {
        throw RemoteError::invalidMessage();
    }
    action.validate();
    BrowserFrameToken token;
    const bool tokenValid = BrowserFrameToken::parse(frameToken, token);

    MutexLock guard(lock_);
    if (type != "input") throw RemoteError::stale();
    if (session_.empty() || session != session_) throw RemoteError::stale();
    std::uint64_t number = 0;
    // lastInput_ starts at 0, so the first usable number is 1.
    if (!canonicalDecimal(sequence, number) || number >= kSequenceLimit || number <= lastInput_) {
        throw RemoteError::stale();
    }
    // Used up even if a check below refuses the packet, so the same number cannot be tried again.
    lastInput_ = number;

    if (action.action == "release") return action;
    if (!frameBound(action.action)) throw RemoteError::stale();
    if (revision != std::to_string(revision_) || action.epoch != revision_) throw RemoteError::stale();
    if (!healthy || !control) throw RemoteError::stale();
    if (!tokenValid) throw RemoteError::stale();

    const Frame* found = nullptr;
    for (std::size_t back = 0; back < count_; ++back) {
        const Frame& frame = frames_[(ordinal_ - 1 - back) % capacity];
        if (frame.token == token) {
            found = &frame;
            break;
        }
    }
    if (found == nullptr) throw RemoteError::stale();
    // With the default 0.6 s, a frame marked at 10.0 admits input at 10.5 but not at 10.7. The
    // same frame may serve many packets; one older than the last used may not.
    if (found->revision != action.epoch || !std::isfinite(at) || found->time > at || at - found->time > maximumAge_ ||
        found->ordinal < lastFrame_) {
        throw RemoteError::stale();
    }
    lastFrame_ = found->ordinal;
    return action;
}

}  // namespace morlane
