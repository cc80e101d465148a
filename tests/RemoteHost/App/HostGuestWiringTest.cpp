#include <gtest/gtest.h>

#include <ctime>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostGuestWiring.hpp"
#include "RemoteHost/Guest/GuestWiring.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The application's guest service over the model's hooks: invites count in Unix time (the relay
// refuses an invite whose end has passed), and the Settings actions and the model's end reach the
// relay as the controller's frames.
TEST(HostGuestWiring, InvitesCountInUnixTimeAndEndingTellsTheRelay) {
    ManualExecutor main;
    auto guests = makeHostGuests(main, nullptr, false);
    const double unixNow = static_cast<double>(std::time(nullptr));
    std::vector<GuestRelayFrame> sent;
    HostGuests::Hooks hooks;
    hooks.context = [unixNow]() -> std::optional<HostGuestContext> {
        return HostGuestContext{std::string(64, 'a'), std::string(64, 'b'), "https://relay.example", std::string(64, 'c'),
                                "1", "1", "display", unixNow + 3600};
    };
    hooks.send = [&sent](const GuestRelayFrame& frame) {
        sent.push_back(frame);
        return true;
    };
    guests->attach(hooks);

    const auto invite = [&](std::size_t index) -> const GuestRelayFrame& { return sent.at(index); };
    guests->create();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(invite(0).operation, "invite");
    // Two minutes from now, in Unix milliseconds (a second either way for the clock's read).
    EXPECT_NEAR(static_cast<double>(invite(0).expiresAt.value_or(0)), (unixNow + 120) * 1000, 2000);
    ASSERT_EQ(guests->rows().size(), 1u);

    guests->revoke(*invite(0).grantID);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].operation, "revoke");
    EXPECT_EQ(sent[1].grantID, invite(0).grantID);
    EXPECT_TRUE(guests->rows().empty());

    guests->create();
    guests->create();
    EXPECT_EQ(guests->rows().size(), 2u);
    guests->endAll("test");
    EXPECT_TRUE(guests->rows().empty());
    std::size_t revokes = 0;
    for (const auto& frame : sent) revokes += frame.operation == "revoke";
    EXPECT_EQ(revokes, 3u) << "each guest the model ends is revoked at the relay";
}

}  // namespace
}  // namespace morlane
