/*
 * Pins the pure parts of the link proof without sockets or threads: packet signing and checking,
 * endpoint decoding, path classification and the summary text. Many expectations are exact strings
 * or follow a fixed order of checks, since the wire format, the logs and other tests rely on them.
 * The table tests give some cases two faults at once, so the expected answer also shows which
 * check comes first.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Signaling/LocalLink/LocalPathClassifier.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProofStage.hpp"
#include "RemoteShared/Signaling/LocalLink/ProbePacket.hpp"
#include "RemoteShared/Signaling/LocalLinkFakeNetworkSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

const std::string kRoom(64, 'a');
const std::string kEpoch = "epoch-0123456789-0123456789-0123";
// As long as the nonces used below, and made of a digit that is valid in lowercase hex.
const std::string kSession(64, '5');
const Bytes kKey(32, 0x42);
using test::pathOver;

TEST(ProbePacketTest, SignatureMatchesAnIndependentHmacAndRoundTrips) {
    const auto packet = ProbePacket::sign("challenge", kRoom, kEpoch, kSession, std::string(64, '0'), kKey);
    // python3: base64(hmac.new(key, "1|challenge|room|epoch|session|nonce", sha256))
    EXPECT_EQ(packet.mac, "liVrjuAXA14x4jegWhumBlxMznCI1PlDbimhzEk43JM=");
    const std::string encoded = packet.encode();
    EXPECT_LE(encoded.size(), ProbePacket::kMaxEncodedSize);
    // The search is anchored at position 0, so it fixes the order of the first two keys as well as
    // their presence.
    EXPECT_EQ(encoded.rfind("{\"kind\":\"challenge\",\"room\":", 0), 0u);
    EXPECT_EQ(ProbePacket::decode(encoded), packet);
    // An empty result means that verify found no reason to reject.
    EXPECT_FALSE(packet.verify(kRoom, kEpoch, kSession, kKey).has_value());
}

TEST(ProbePacketTest, FieldChecksRunInOrder) {
    const std::string nonce(64, '7');
    // The starting point passes verify, so a rejection in a case comes from that case's change
    // alone.
    auto good = ProbePacket::sign("response", kRoom, kEpoch, kSession, nonce, kKey);
    // The cases show the order binding, nonce, kind, hmac. A wrong room with a bad nonce reports
    // binding. The uppercase nonce is signed again, so its mac is right and only the nonce rule
    // can refuse it. Relabelling as "challenge" is a valid kind, but the mac covers the kind and
    // no longer fits.
    struct Case {
        const char* name;
        std::function<void(ProbePacket&)> change;
        std::optional<LocalProbeRejection> expected;
    } cases[] = {
        {"genuine", [](auto&) {}, std::nullopt},
        {"other epoch", [](auto& p) { p.epoch = std::string(32, 'x'); }, LocalProbeRejection::binding},
        {"other session", [](auto& p) { p.session = std::string(64, '6'); }, LocalProbeRejection::binding},
        {"other room and bad nonce", [](auto& p) { p.room = "r"; p.nonce = "n"; }, LocalProbeRejection::binding},
        {"uppercase nonce with a valid mac",
         [](auto& p) { p = ProbePacket::sign("response", kRoom, kEpoch, kSession, std::string(64, 'F'), kKey); },
         LocalProbeRejection::nonce},
        {"short nonce", [](auto& p) { p.nonce = std::string(63, '7'); }, LocalProbeRejection::nonce},
        {"kind in capitals", [](auto& p) { p.kind = "RESPONSE"; }, LocalProbeRejection::kind},
        {"relabelled kind", [](auto& p) { p.kind = "challenge"; }, LocalProbeRejection::hmac},
        {"unpadded mac", [](auto& p) { p.mac.pop_back(); }, LocalProbeRejection::hmac},
        {"empty mac", [](auto& p) { p.mac.clear(); }, LocalProbeRejection::hmac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one change does not carry over into the next.
        auto p = good;
        c.change(p);
        EXPECT_EQ(p.verify(kRoom, kEpoch, kSession, kKey), c.expected);
    }
}

TEST(ProbePacketTest, DecodingNeedsAllSixKeysAsText) {
    for (const char* text : {"[]", "{}", "not json",
                             R"({"kind":"challenge","room":"r","epoch":"e","session":"s","nonce":"n"})",
                             R"({"kind":"challenge","room":"r","epoch":"e","session":"s","nonce":"n","mac":1})"}) {
        SCOPED_TRACE(text);
        // A missing key and a number in place of text both throw, just like text that is not a
        // JSON object.
        EXPECT_THROW(ProbePacket::decode(text), std::exception);
    }
    // The order of keys is free, an unknown key is ignored, and the escaped slash is decoded to a
    // plain one. The kind "k" passes too, because its value is checked by verify and not by
    // decode.
    EXPECT_EQ(ProbePacket::decode(R"({"mac":"m\/x","nonce":"n","session":"s","epoch":"e","room":"r","kind":"k","v":2})").mac,
              "m/x");
}

TEST(LocalProbeEndpointTest, DecodingChecksTypesOnly) {
    EXPECT_EQ(LocalProbeEndpoint::decode(R"({"address":"10.0.0.2","port":65535})"),
              (LocalProbeEndpoint{"10.0.0.2", 65535}));
    // An address that is no address and port 0 are both accepted, so callers must judge the values
    // themselves.
    EXPECT_EQ(LocalProbeEndpoint::decode(R"({"address":"nonsense","port":0})").port, 0);
    for (const char* text : {R"({"address":"10.0.0.2","port":65536})", R"({"address":"10.0.0.2","port":-1})",
                             R"({"address":"10.0.0.2","port":"80"})", R"({"port":80})"}) {
        SCOPED_TRACE(text);
        // 65536 and -1 do not fit in 16 bits and must be refused instead of wrapping to 0 and
        // 65535.
        EXPECT_THROW(LocalProbeEndpoint::decode(text), std::exception);
    }
    const LocalProbeEndpoint e{"192.168.1.4", 5353};
    EXPECT_EQ(LocalProbeEndpoint::decode(e.encode()), e);
}

TEST(LocalProbeRejectionTest, RawValuesInDeclaredOrder) {
    std::vector<std::string> raws;
    for (auto r : kAllLocalProbeRejections) {
        raws.emplace_back(rawValue(r));
        // Converting to text and back must give the same reason, so no two reasons can share a
        // text.
        EXPECT_EQ(localProbeRejectionFromRaw(rawValue(r)), r);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"size", "ttl", "interface", "source-address", "source-port", "decode",
                                              "binding", "nonce", "kind", "hmac"}));
    // Only the hyphenated text is recognised; the spelling of an identifier yields no value.
    EXPECT_FALSE(localProbeRejectionFromRaw("sourceAddress").has_value());
}

TEST(LocalPathClassifierTest, PhysicalAndDescribe) {
    const std::vector<LocalPathInterface> list = {
        {"en0", 12, InterfaceType::wifi},     {"utun3", 20, InterfaceType::other}, {"en0", 12, InterfaceType::wifi},
        {"eth1", 4, InterfaceType::wiredEthernet}, {"lo", 1, InterfaceType::loopback}, {"en0", 13, InterfaceType::wifi},
    };
    // Wi-Fi and wired entries stay, in order of first appearance. The repeated en0 with index 12
    // is merged, but en0 with index 13 remains, because name and index together identify an
    // interface.
    EXPECT_EQ(LocalPathClassifier::physical(list),
              (std::vector<LocalPathInterface>{{"en0", 12, InterfaceType::wifi},
                                               {"eth1", 4, InterfaceType::wiredEthernet},
                                               {"en0", 13, InterfaceType::wifi}}));
    // Describing does not filter: the tunnel is listed too, in the form name#index:type.
    EXPECT_EQ(LocalPathClassifier::describe({list[0], list[1]}), "en0#12:wifi,utun3#20:other");
    EXPECT_EQ(LocalPathClassifier::describe({{"wwan0", 5, InterfaceType::cellular}, list[3], list[4]}),
              "wwan0#5:cellular,eth1#4:wired,lo#1:loopback");
    EXPECT_EQ(LocalPathClassifier::describe({}), "");
}

TEST(LocalPathClassifierTest, FirstMatchingRuleWins) {
    const NetworkInterface wifi{"wlan0", 3, InterfaceType::wifi};
    const NetworkInterface wired{"eth0", 2, InterfaceType::wiredEthernet};
    const NetworkInterface tunnel{"wg0", 9, InterfaceType::other};
    const NetworkInterface cell{"wwan0", 5, InterfaceType::cellular};
    const NetworkInterface loop{"lo", 1, InterfaceType::loopback};
    const std::optional<std::string> same = "192.168.1.10";
    auto notUsing = pathOver({wifi});
    // Wi-Fi stays available while only loopback is used, which separates the rule on used
    // interfaces from the one on available ones.
    notUsing.usedInterfaces = {loop};
    struct Case {
        const char* name;
        NetworkPath path;
        std::optional<std::string> address;
        LocalPathVerdict expected;
    } cases[] = {
        {"safe", pathOver({wifi}), same, LocalPathVerdict::safe},
        {"same interface twice", pathOver({wifi, wifi}), same, LocalPathVerdict::safe},
        {"unsatisfied", pathOver({wifi}, false), same, LocalPathVerdict::unsatisfied},
        {"wifi and vpn", pathOver({wifi, tunnel}), same, LocalPathVerdict::usesOther},
        {"vpn and cellular", pathOver({cell, tunnel}), same, LocalPathVerdict::usesOther},
        {"cellular", pathOver({wifi, cell}), same, LocalPathVerdict::usesCellular},
        {"loopback only", pathOver({loop}), same, LocalPathVerdict::noPhysical},
        {"wifi and wired", pathOver({wifi, wired}), same, LocalPathVerdict::multiplePhysical},
        {"other wired link", pathOver({wired}), same, LocalPathVerdict::interfaceMismatch},
        {"same name new index", pathOver({{"wlan0", 8, InterfaceType::wifi}}), same, LocalPathVerdict::interfaceMismatch},
        {"not using the physical type", notUsing, same, LocalPathVerdict::notUsingPhysical},
        {"dhcp address changed", pathOver({wifi}), std::string("192.168.1.77"), LocalPathVerdict::ipv4Changed},
        {"address gone", pathOver({wifi}), std::nullopt, LocalPathVerdict::ipv4Changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The link under test is wlan0 with index 3 and address 192.168.1.10. Both name and index
        // must match, so wlan0 with index 8 is a mismatch. With a tunnel and a cellular interface
        // together the tunnel is reported, since that rule comes first.
        EXPECT_EQ(LocalPathClassifier::classify(c.path, "wlan0", 3, "192.168.1.10", c.address), c.expected);
    }
    std::vector<std::string> texts;
    for (auto v : {LocalPathVerdict::safe, LocalPathVerdict::unsatisfied, LocalPathVerdict::usesOther,
                   LocalPathVerdict::usesCellular, LocalPathVerdict::noPhysical, LocalPathVerdict::multiplePhysical,
                   LocalPathVerdict::interfaceMismatch, LocalPathVerdict::notUsingPhysical, LocalPathVerdict::ipv4Changed}) {
        texts.emplace_back(text(v));
    }
    // These words end up in summaries and invalidation reasons, so changing one also breaks the
    // comparisons made there.
    EXPECT_EQ(texts, (std::vector<std::string>{"safe", "unsatisfied", "uses-other(vpn/utun)", "uses-cellular",
                                               "no-physical", "multiple-physical", "interface-mismatch",
                                               "not-using-physical", "ipv4-changed"}));
}

TEST(LocalProofStageTest, SummaryText) {
    LocalProofStage stage;
    // A fresh stage names each part with its empty value, and the errno, invalidated and
    // localNetwork parts are absent.
    EXPECT_EQ(stage.summary(),
              "monitor=no(pending); peer=no; route=not started ready=no path=no(pending); challenges=0 sendErrors=0; "
              "received=0 early=0 rejected=[] lastTTL=none; responses=0 proven=no");
    stage.challengesSent = 12;
    stage.sendErrors = 2;
    stage.lastSendErrno = 65;
    stage.packetsReceived = 9;
    // Inserted before ttl on purpose of the check below, which expects ttl=3 ahead of hmac=1: the
    // output follows the declared order, not the order of arrival.
    stage.rejections[LocalProbeRejection::hmac] = 1;
    stage.rejections[LocalProbeRejection::ttl] = 3;
    stage.lastTTL = 64;
    // Searches for the middle part only, as the rest still has its starting values. The errno now
    // follows the error count in brackets.
    EXPECT_NE(stage.summary().find("; challenges=12 sendErrors=2(errno 65); received=9 early=0 rejected=[ttl=3 hmac=1] "
                                   "lastTTL=64; "),
              std::string::npos);
    stage.monitorReady = true;
    stage.monitorVerdict = "safe";
    stage.peerSet = true;
    stage.routeState = "ready";
    stage.routeReady = true;
    stage.routePathSeen = true;
    stage.routeVerdict = "safe";
    stage.proven = true;
    stage.responsesSent = 4;
    stage.invalidatedBy = "monitor-uses-cellular";
    stage.localNetworkDenied = true;
    // With both values set, the invalidation reason and the denied local network are appended at
    // the end, in that order. A proven stage keeps proven=yes beside the reason that ended it.
    EXPECT_EQ(stage.summary(),
              "monitor=ready(safe); peer=set; route=ready ready=yes path=yes(safe); challenges=12 sendErrors=2(errno 65); "
              "received=9 early=0 rejected=[ttl=3 hmac=1] lastTTL=64; responses=4 proven=yes; "
              "invalidated=monitor-uses-cellular; localNetwork=denied");
}

}  // namespace
}  // namespace morlane
