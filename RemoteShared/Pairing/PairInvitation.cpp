/*
 * Parses server addresses and checks and encodes the invitation that both pairing and later
 * connections rely on. validate() goes through the fields in turn and hands the server to
 * validServer(), which lets ServerAddress::parse() split the text and then applies the rules on
 * scheme, host and path. fromJson() does not call validate(), so a decoded invitation still has to
 * be validated by its user. pairingCode() wraps the JSON form as text.
 */
#include "RemoteShared/Pairing/PairInvitation.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of a URL part is allowed by RFC 3986, with well-formed percent escapes.
bool isValidPart(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the part: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and passes.
            if (i + 2 >= part.size()) return false;
            if (!isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

void requireLowercaseHex(std::string_view text) {
    if (!hexText::isLowercase(text, 64)) throw RemoteError::invalidPairing();
}

// Cleaning only removes characters, so an equal size means that there was nothing to remove.
bool hasControlOrFormat(std::string_view utf8) {
    return text::removingControlAndFormat(utf8).size() != utf8.size();
}

}  // namespace

// Splits from the outside in: scheme, fragment, query, path, then user, host and port. Parts are
// stored as written, without lowercasing or percent decoding, so callers compare exact text. An
// empty host is accepted here and left to the caller.
std::optional<ServerAddress> ServerAddress::parse(std::string_view text) {
    ServerAddress address;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    address.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    std::size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) {
        if (!isValidPart(rest.substr(fragment + 1), ":@/?")) return std::nullopt;
        address.hasFragment = true;
        rest = rest.substr(0, fragment);
    }
    std::size_t query = rest.find('?');
    if (query != std::string_view::npos) {
        if (!isValidPart(rest.substr(query + 1), ":@/?")) return std::nullopt;
        address.hasQuery = true;
        rest = rest.substr(0, query);
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    address.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (!isValidPart(address.path, ":@/")) return std::nullopt;

    // Splitting at the last '@' leaves any earlier one in the user part, where the character check
    // refuses it.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (!isValidPart(authority.substr(0, at), ":")) return std::nullopt;
        address.hasUser = true;
        authority = authority.substr(at + 1);
    }
    std::string_view hostPort = authority;
    // A bracketed literal contains colons of its own, so the port is looked for only after the
    // closing bracket. The host is stored without brackets, and bracketedHost remembers them.
    if (hostPort.starts_with('[')) {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view literal = hostPort.substr(1, close - 1);
        if (literal.empty()) return std::nullopt;
        for (char c : literal) {
            if (!isHexDigit(c) && c != ':' && c != '.') return std::nullopt;
        }
        address.host = std::string(literal);
        address.bracketedHost = true;
        hostPort = hostPort.substr(close + 1);
        if (!hostPort.empty() && hostPort.front() != ':') return std::nullopt;
    } else {
        // The first colon starts the port, so in "a:1:2" the port text is "1:2", which the digit
        // check refuses.
        std::size_t portColon = hostPort.find(':');
        address.host = std::string(hostPort.substr(0, portColon));
        if (!isValidPart(address.host, "")) return std::nullopt;
        hostPort = portColon == std::string_view::npos ? std::string_view() : hostPort.substr(portColon);
    }
    if (!hostPort.empty()) {
        std::string_view port = hostPort.substr(1);
        // At most five digits, so that std::stoi below can't overflow. An empty port, as in
        // "host:", is accepted and stored as empty text.
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (!isDigit(c)) return std::nullopt;
        }
        if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
        address.port = std::string(port);
    }
    return address;
}

bool PairInvitation::validServer(std::string_view text) {
    std::optional<ServerAddress> address = ServerAddress::parse(text);
    if (!address || address->host.empty()) return false;
    if (address->hasUser || address->hasQuery || address->hasFragment) return false;
    if (address->path != "/signal") return false;
    // The comparison is case-sensitive, so "WSS" is refused. Unencrypted ws is accepted only for
    // the three loopback spellings below.
    if (address->scheme == "wss") return true;
    if (address->scheme == "ws") {
        const std::string& host = address->host;
        if (address->bracketedHost) return host == "::1";
        return host == "localhost" || host == "127.0.0.1";
    }
    return false;
}

void PairInvitation::validate(double now, bool enrollment) const {
    if (version != 1 && version != 2) throw RemoteError::invalidPairing();
    requireLowercaseHex(room);
    requireLowercaseHex(token);
    if (key.size() != 32) throw RemoteError::invalidPairing();
    if (name.empty() || name.size() > nameBytes) throw RemoteError::invalidPairing();
    // Applies only to an enrollment, so a saved pairing stays valid after its offer has expired.
    // The first test is negated so that a NaN expiry is refused as well.
    if (enrollment && (!(expires > now) || expires - now > maxOfferLifetime)) throw RemoteError::invalidPairing();
    if (!validServer(server)) throw RemoteError::invalidPairing();
    if (durableHostID) requireLowercaseHex(*durableHostID);
    if (ownerPairID) requireLowercaseHex(*ownerPairID);
    if (localServiceName) {
        // The limit counts bytes, not characters, so a name outside ASCII reaches it sooner.
        if (localServiceName->empty() || localServiceName->size() > 63 || hasControlOrFormat(*localServiceName)) {
            throw RemoteError::invalidPairing();
        }
    }
}

namespace {

// PairEnrollment hashes the JSON built from this table into its commitment and transcript, so
// renaming a field here changes the derived keys as well as the wire format.
const auto& fields() {
    static const auto table = wire::makeTable<PairInvitation>(
        wire::field<&PairInvitation::version>("version"),
        wire::field<&PairInvitation::server>("server"),
        wire::field<&PairInvitation::room>("room"),
        wire::field<&PairInvitation::token>("token"),
        wire::field<&PairInvitation::key>("key"),
        wire::field<&PairInvitation::expires>("expires"),
        wire::field<&PairInvitation::name>("name"),
        wire::field<&PairInvitation::durableHostID>("durableHostID"),
        wire::field<&PairInvitation::ownerPairID>("ownerPairID"),
        wire::field<&PairInvitation::localServiceName>("localServiceName"));
    return table;
}

}  // namespace

Json PairInvitation::toJson() const { return fields().encode(*this); }

PairInvitation PairInvitation::fromJson(const Json& json) { return fields().decode(json, "invitation"); }

// The code contains the token and the key in merely encoded form, so whoever can read the text
// holds the pairing's secrets.
std::string PairInvitation::pairingCode() const {
    return std::string(pairingCodePrefix) + base64Encode(asBytes(writeJson(toJson(), JsonForm::plain)));
}

}  // namespace morlane
