/*
 * Maps sharing blockers to their wire words and reads the phone's hand-shake body. Both body
 * readers, featuresIn() and requestedModeIn(), go through readBody(), which turns an unusable body
 * into an empty result instead of an exception. The feature words found there are the kind of set
 * told() takes to choose a blocker the phone can understand.
 */
#include "RemoteShared/Records/MacShareBlocker.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
constexpr std::size_t maxBodyBytes = 1024;
constexpr std::size_t maxFeatures = 8;
constexpr std::size_t maxOptions = 4;

const auto& handshakeTable() {
    static const auto table = wire::makeTable<MacShareBlocker::Handshake>(
        wire::field<&MacShareBlocker::Handshake::features>("features"),
        wire::field<&MacShareBlocker::Handshake::mode>("mode"),
        wire::field<&MacShareBlocker::Handshake::options>("options"));
    return table;
}

// The hand-shake of a body the readers accept: present, small enough, decodable, few features.
std::optional<MacShareBlocker::Handshake> readBody(const std::optional<Bytes>& body) {
    // The size is tested before parsing, so an oversized body costs no parse; exactly 1024 bytes
    // is still accepted.
    if (!body || body->size() > maxBodyBytes) return std::nullopt;
    try {
        auto handshake = MacShareBlocker::Handshake::fromJson(parseJson(toString(*body)));
        // Nine features discard the whole hand-shake, including its mode, so the requested session
        // then falls back to picture.
        if (handshake.features.size() > maxFeatures) return std::nullopt;
        return handshake;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

std::string_view MacShareBlocker::rawValue() const {
    switch (value) {
    case Case::screenRecordingOff: return "screenRecordingOff";
    case Case::accessibilityOff: return "accessibilityOff";
    case Case::screenRecordingApproval: return "screenRecordingApproval";
    }
    // Reached only when value holds something other than the three enumerators; it gives the same
    // word as the default case.
    return "screenRecordingOff";
}

std::optional<MacShareBlocker> MacShareBlocker::fromRaw(std::string_view text) {
    if (text == "screenRecordingOff") return MacShareBlocker{Case::screenRecordingOff};
    if (text == "accessibilityOff") return MacShareBlocker{Case::accessibilityOff};
    if (text == "screenRecordingApproval") return MacShareBlocker{Case::screenRecordingApproval};
    return std::nullopt;
}

std::optional<MacShareBlocker> MacShareBlocker::told(const std::set<std::string>& features) const {
    const bool knowsFirst = features.count("blocker.1") > 0;
    const bool knowsSecond = features.count("blocker.2") > 0;
    if (!knowsFirst && !knowsSecond) return std::nullopt;
    // A phone with only "blocker.1" gets screenRecordingOff in place of screenRecordingApproval.
    // One with "blocker.2" gets the blocker unchanged, even without "blocker.1".
    if (value == Case::screenRecordingApproval && !knowsSecond) return MacShareBlocker{Case::screenRecordingOff};
    return *this;
}

Json MacShareBlocker::toJson() const { return Json(std::string(rawValue())); }

MacShareBlocker MacShareBlocker::fromJson(const Json& json) {
    auto parsed = fromRaw(decodeJsonValue<std::string>(json, "reason"));
    // fromRaw() reports an unknown word as an empty result; here it becomes a decode error,
    // because the caller expects a blocker.
    if (!parsed) throw JsonDecodeError("reason: unknown blocker");
    return *parsed;
}

Json MacShareBlocker::Refusal::toJson() const {
    Json json = Json::object();
    json["reason"] = reason.toJson();
    return json;
}

MacShareBlocker::Refusal MacShareBlocker::Refusal::fromJson(const Json& json) {
    JsonObject object(json, "refusal");
    return Refusal{MacShareBlocker::fromJson(object.get<Json>("reason"))};
}

const std::set<std::string, std::less<>>& MacShareBlocker::Handshake::knownOptions() {
    static const std::set<std::string, std::less<>> options{
        "video.clarity.1", "clipboard.sync.1", "audio.listen.1", "session.end.1"};
    return options;
}

std::set<std::string> MacShareBlocker::Handshake::featuresIn(const std::optional<Bytes>& body) {
    std::set<std::string> result;
    auto handshake = readBody(body);
    if (!handshake) return result;
    std::vector<std::string> candidates = handshake->features;
    // More than four options are ignored as a group, while the features still count. Within an
    // accepted list, unknown options are dropped one by one.
    if (handshake->options && handshake->options->size() <= maxOptions) {
        for (const auto& option : *handshake->options) {
            if (knownOptions().count(option) > 0) candidates.push_back(option);
        }
    }
    for (auto& word : candidates) {
        // Empty words and words over 32 bytes are skipped without rejecting the rest, and the set
        // merges duplicates.
        if (!word.empty() && word.size() <= 32) result.insert(std::move(word));
    }
    return result;
}

SessionMode MacShareBlocker::Handshake::requestedModeIn(const std::optional<Bytes>& body) {
    auto handshake = readBody(body);
    // The && chain binds before the conditional, so a missing body, a missing mode or another word
    // all give picture.
    return handshake && handshake->mode && *handshake->mode == "couch" ? SessionMode::couch : SessionMode::picture;
}

Json MacShareBlocker::Handshake::toJson() const { return handshakeTable().encode(*this); }

MacShareBlocker::Handshake MacShareBlocker::Handshake::fromJson(const Json& json) {
    return handshakeTable().decode(json, "handshake");
}

}  // namespace morlane
