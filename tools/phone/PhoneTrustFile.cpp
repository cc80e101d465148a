/*
 * Keeps the paired computers in one JSON snapshot that is read from disk again on each call, with
 * no copy held in memory. remember() is a read, change and write cycle on top of load(), so a file
 * that does not decode throws there before anything is overwritten. selected() follows the
 * snapshot's selectedHostID to a record in the list.
 */
#include "tools/phone/PhoneTrustFile.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Foundation/Paths.hpp"
#include "Foundation/Uuid.hpp"

namespace morlane::phone {

std::filesystem::path PhoneTrustFile::defaultPath() { return paths::applicationSupport() / "morlane-phone" / "trust.json"; }

std::optional<PhoneTrustSnapshot> PhoneTrustFile::load() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) return std::nullopt;
    std::ifstream file(path_, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path_.string());
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return PhoneTrustSnapshot::fromJson(parseJson(text.str()));
    } catch (const std::exception& decode) {
        throw std::runtime_error(path_.string() + " does not decode: " + decode.what());
    }
}

namespace {

// The durable IDs decide alone when both sides carry one, so a renamed computer still matches. If
// either lacks it, server and name must both be equal.
bool sameComputer(const PhoneHostTrust& record, const PairInvitation& trust) {
    if (record.durableHostID && trust.durableHostID) return *record.durableHostID == *trust.durableHostID;
    return record.invitation.server == trust.server && record.invitation.name == trust.name;
}

}  // namespace

void PhoneTrustFile::remember(const PairInvitation& trust) {
    PhoneTrustSnapshot snapshot = load().value_or(PhoneTrustSnapshot{});
    PhoneHostTrust record;
    record.durableHostID = trust.durableHostID;
    record.ownerPairID = trust.ownerPairID;
    record.invitation = trust;
    // The predicate also copies the id of the record it removes, so a computer paired again keeps
    // its id. An id still empty afterwards means a new computer, which gets a random one below.
    std::erase_if(snapshot.hosts, [&](const PhoneHostTrust& existing) {
        if (!sameComputer(existing, trust)) return false;
        record.id = existing.id;
        return true;
    });
    if (record.id.empty()) record.id = Uuid::random().lowercaseString();
    snapshot.selectedHostID = record.id;
    snapshot.hosts.push_back(std::move(record));
    ++snapshot.version;
    paths::ensureFolder(path_.parent_path());
    paths::writeFileAtomically(path_, writeJson(snapshot.toJson(), JsonForm::plain));
}

std::optional<PhoneHostTrust> PhoneTrustFile::selected() const {
    const auto snapshot = load();
    if (!snapshot || !snapshot->selectedHostID) return std::nullopt;
    for (const auto& host : snapshot->hosts) {
        if (host.id == *snapshot->selectedHostID) return host;
    }
    return std::nullopt;
}

}  // namespace morlane::phone
