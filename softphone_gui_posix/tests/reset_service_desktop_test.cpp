// The desktop's reset service: the modes it offers by "resetModes" and the cloud user, and where a
// reset the user asked for goes (the restart service's log-out or reset).
#include "Services/Reset/Impl/ResetServiceImpl_Desktop.h"

#include "source_log_test_support.h"

#include "shared/WeakCallbackList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Reset::ResetMode;
using Rurezizer::Reset::ResetServiceImpl_Desktop;
using Strings = std::vector<std::string>;

// Stands in for the restart service and keeps a log of the two calls a reset can end in. The other
// overrides do nothing, so a test sees only what the reset service asked for, in the order it
// asked.
class RecordingNecromancer final : public Rurezizer::Lifecycle::Necromancer {
public:
    void softQuit() override {}
    void installUpdate() override {}
    void restart() override {}
    // The flag is part of the recorded text, so one comparison of the list checks both the route
    // taken and whether the user is to be asked.
    void logoutAndRestart(bool ask) override { calls.push_back(std::string("logout ask=") + (ask ? "1" : "0")); }
    void resetAndRestart(bool ask) override { calls.push_back(std::string("reset ask=") + (ask ? "1" : "0")); }
    void resetAndReprovision(const Rurezizer::Provisioning::CloudAccount&) override {}
    krel::handle2 observeTerminationIntents(krel::callback<void(Rurezizer::Termination::Intent)>) override { return {}; }
    Strings calls;
};

Strings names(const krel::array<ResetMode>& modes) {
    Strings out;
    for (const ResetMode& mode : modes)
        out.emplace_back(mode.to_string().data(), mode.to_string().size());
    return out;
}

// The key functions hold the raw pointers they are given, so both strings must outlive the
// service; the tests pass literals. A null user is not allowed for, while null modes have a
// meaning of their own.
krel::shared_ptr<ResetServiceImpl_Desktop> make(const char* modes, const char* user,
                                                const krel::shared_ptr<RecordingNecromancer>& necromancer) {
    ResetServiceImpl_Desktop::Keys keys;
    // With null modes the key function stays as Keys sets it up, which is how a test reaches the
    // default.
    if (modes != nullptr)
        keys.resetModes = [modes] { return krel::string(modes); };
    keys.globalUsername = [user] { return krel::string(user); };
    return krel::make_shared<ResetServiceImpl_Desktop>(std::move(keys), necromancer);
}

TEST(ResetServiceDesktopTest, TheOfferedModesFollowResetModesAndTheCloudUser) {
    struct Case {
        const char* modes; // null: the key's default
        const char* user;
        Strings offered;
        bool error;
    };
    // "LOGOUT,reset,logout" for alice shows that case is ignored while order and repeats are kept.
    // Without a user "logout" drops out silently, but one unknown word such as "bogus" empties the
    // whole list and logs a line.
    const Case cases[] = {
        {nullptr, "", {"reset"}, false},
        {"reset, logout", "", {"reset"}, false},
        {"reset, logout", "alice", {"reset", "logout"}, false},
        {"logout", "", {}, false},
        {"LOGOUT,reset,logout", "alice", {"logout", "reset", "logout"}, false},
        {"", "alice", {}, false},
        {"reset, bogus", "alice", {}, true},
    };
    const auto necromancer = krel::make_shared<RecordingNecromancer>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modes ? c.modes : "(default)") + " / " + c.user);
        // Each case has its own log, opened before the service is made, so a line from an earlier
        // case cannot be counted here.
        desktop_test::SourceLog log("ResetServiceImpl_Desktop.cpp");
        EXPECT_EQ(names(make(c.modes, c.user, necromancer)->getAvailableResetModes()), c.offered);
        EXPECT_EQ(log.lines().size(), c.error ? 1u : 0u);
    }
}

// An interactive reset is confirmed by the restart service; an unattended one is the SDK's.
TEST(ResetServiceDesktopTest, AnInteractiveResetGoesToTheRestartService) {
    const auto necromancer = krel::make_shared<RecordingNecromancer>();
    const auto service = make(nullptr, "", necromancer);
    // With these keys only "reset" is offered, as the first case above shows, yet a log-out is
    // still passed on: reset() does not check the mode against the offered list.
    service->reset(ResetMode::logout(), true);
    service->reset(ResetMode::reset(), true);
    EXPECT_EQ(necromancer->calls, (Strings{"logout ask=1", "reset ask=1"}));
    // The count stays at two because an unattended reset must not reach the restart service at
    // all.
    service->reset(ResetMode::reset(), false);
    EXPECT_EQ(necromancer->calls.size(), 2u);
}

} // namespace
