#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"

namespace morlane {

// One computer that the phone trusts.
struct PhoneHostTrust {
    std::string id;
    std::optional<std::string> durableHostID;
    std::optional<std::string> ownerPairID;
    PairInvitation invitation;
    std::vector<std::string> legacyAliases;  // written as an array even when empty

    Json toJson() const;
    static PhoneHostTrust fromJson(const Json& json);
    bool operator==(const PhoneHostTrust&) const = default;
};

// The phone's whole trust list and the selected computer.
struct PhoneTrustSnapshot {
    std::int64_t version = 0;
    std::vector<PhoneHostTrust> hosts;
    std::optional<std::string> selectedHostID;

    Json toJson() const;
    static PhoneTrustSnapshot fromJson(const Json& json);
    bool operator==(const PhoneTrustSnapshot&) const = default;
};

// The question put to the owner when a scanned invitation would replace a trusted computer.
struct PhoneTrustReplacementRequest {
    std::string existingHostRecordID;
    std::optional<std::string> existingOwnerPairID;
    std::string existingInvitationFingerprint;
    std::string scannedInvitationFingerprint;

    bool operator==(const PhoneTrustReplacementRequest&) const = default;
};

// The owner's approval of a replacement, with the scanned invitation to enrol with.
struct PhoneTrustReplacementApproval {
    PhoneTrustReplacementRequest request;
    PairInvitation enrollment;

    bool operator==(const PhoneTrustReplacementApproval&) const = default;
};

// The phone's store of trusted computers. The host keeps none; its operations belong to the
// phone and are not part of this program.
class PhoneTrustStore {
public:
    PhoneTrustStore(std::shared_ptr<PairPersistence> records, std::shared_ptr<PairPersistence> legacy,
                    bool cachesSnapshot)
        : records_(std::move(records)), legacy_(std::move(legacy)), cachesSnapshot_(cachesSnapshot) {}

    const std::shared_ptr<PairPersistence>& records() const { return records_; }
    const std::shared_ptr<PairPersistence>& legacy() const { return legacy_; }
    bool cachesSnapshot() const { return cachesSnapshot_; }
    const std::optional<PhoneTrustSnapshot>& cached() const { return cached_; }

private:
    std::shared_ptr<PairPersistence> records_;
    std::shared_ptr<PairPersistence> legacy_;
    bool cachesSnapshot_;
    std::optional<PhoneTrustSnapshot> cached_;
};

}  // namespace morlane
