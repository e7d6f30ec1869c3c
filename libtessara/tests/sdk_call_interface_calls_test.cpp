// The facade's calls area against baresip through kamailio (both started on 127.0.0.1 and stopped
// by their PIDs): bob's call reaches the observer and is answered through the facade, holding and
// resuming show at bob as sendonly and sendrecv offers, a digit reaches him as a telephone event,
// and closing the call sends BYE and removes it.

#include "sdk_observer_test_support.h"
#include "sdk_call_baresip_test_support.h"

#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sdk_call_test;
using Rurezizer::Implementation;
using Rurezizer::Observer;

// Drives one incoming call from bob through the facade's calls and audio interfaces, checking each
// step both on our side and in what bob logs or reports. A recording observer writes state and
// hold callbacks into a shared Seen, which the test reads while runUntil keeps the SDK running.
// The steps build on each other: the call must ring before it is answered, and be established
// before it is held, resumed, keyed and closed. Hold and resume are proved by counting the offers
// that reach bob before and after each request.
struct Seen {
    std::vector<Call::State::Type> states;
    int holdChanges = 0;
};

class RecordingObserver final : public sdk_test::QuietObserver {
public:
    explicit RecordingObserver(Seen& seen) : _seen(seen) {}
    void onCallStateChanged(CallEventPointer, Call::State::Type state) override { _seen.states.push_back(state); }
    void onCallHoldStateChanged(CallEventPointer, const Call::HoldState&) override { ++_seen.holdChanges; }

private:
    // A reference, so what the callbacks append shows up in the test's own Seen.
    Seen& _seen;
};

// Looks through the whole history, so a state the call has already left still counts: after
// IncomingRinging and then Established, both are found.
bool sawState(const Seen& seen, Call::State::Type state) {
    for (Call::State::Type s : seen.states)
        if (s == state)
            return true;
    return false;
}

// How many INVITEs bob received whose offer carries the attribute.
std::size_t invitesWith(const Sip::test::baresip_process& bob, const std::string& attribute) {
    const std::string text = bob.log();
    // The arrow with bob's own port picks messages sent to him, and INVITE straight after it
    // leaves out responses and other requests.
    const std::string head = "-> 127.0.0.1:" + std::to_string(bob.sipPort()) + "\nINVITE ";
    std::size_t n = 0;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        // An entry ends at the terminal's colour reset. Cutting there keeps an attribute in a
        // later message from counting for this INVITE; an entry without the reset runs to the end
        // of the log.
        const std::size_t end = text.find("\x1b[;m", at);
        if (text.substr(at, end == std::string::npos ? std::string::npos : end - at).find(attribute) != std::string::npos)
            ++n;
    }
    return n;
}

TEST(SdkCallInterfaceCalls, AnIncomingCallIsAnsweredHeldResumedKeyedAndClosedThroughTheFacade) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    PeersOptions peers;
    peers.accountSettings = "<dtmfOrder>rfc2833</dtmfOrder>";
    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            Rurezizer::Preferences preferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
            Implementation facade(&preferences);
            Seen seen;
            facade.setObserver(new RecordingObserver(seen));
            Rurezizer::Instance::Calls& calls = *facade.calls;

            const OnlyCall ringing = ringFromBob(sdk, bob);
            // A failed ASSERT leaves only this lambda, skipping the steps below, which all need
            // the event.
            ASSERT_TRUE(ringing.event);
            EXPECT_TRUE(runUntil(sdk, [&] { return sawState(seen, Call::State::IncomingRinging); }));
            EXPECT_TRUE(calls.hasCall(ringing.event));
            EXPECT_EQ(calls.getState(ringing.event), Call::State::IncomingRinging);

            ASSERT_TRUE(calls.answer(ringing.event, 0));
            // The two sides may get there in either order, so both are awaited.
            ASSERT_TRUE(runUntil(sdk, [&] {
                return calls.getState(ringing.event) == Call::State::Established && bob.control().saw("CALL_ESTABLISHED");
            })) << bob.control().messages();
            EXPECT_TRUE(runUntil(sdk, [&] { return sawState(seen, Call::State::Established); }));
            EXPECT_EQ(calls.getActiveCallCount(), 1u);
            EXPECT_EQ(calls.getActiveGroupCalls().count(ringing.event), 1u);

            // The log keeps earlier INVITEs, so only growth proves a new offer: from 0, one
            // sendonly INVITE makes 1 and ends the wait.
            const std::size_t sendonlyBefore = invitesWith(bob, "a=sendonly");
            ASSERT_TRUE(calls.setHold(ringing.event, true));
            EXPECT_TRUE(runUntil(sdk, [&] { return invitesWith(bob, "a=sendonly") > sendonlyBefore; })) << bob.log();
            EXPECT_TRUE(runUntil(sdk, [&] { return calls.getHoldStates(ringing.event).local == Call::HoldState::held; }));
            const std::size_t sendrecvBefore = invitesWith(bob, "a=sendrecv");
            ASSERT_TRUE(calls.setHold(ringing.event, false));
            EXPECT_TRUE(runUntil(sdk, [&] { return invitesWith(bob, "a=sendrecv") > sendrecvBefore; })) << bob.log();
            EXPECT_TRUE(runUntil(sdk, [&] { return calls.getHoldStates(ringing.event).local == Call::HoldState::active; }));
            EXPECT_GT(seen.holdChanges, 0);

            EXPECT_TRUE(facade.audio->dtmfOn('7', true));
            facade.audio->dtmfOff();
            // The whole string is compared, so a digit heard twice, as 77, would fail.
            EXPECT_TRUE(runUntil(sdk, [&] { return Sip::test::dtmf_keys_heard(bob) == "7"; }, 3000)) << bob.control().messages();
            EXPECT_EQ(std::string(calls.getGroupDtmfDigits(ringing.event).view()), "7");

            bob.control().forget();
            // The first close hangs up; once the call is over a close removes it.
            EXPECT_TRUE(runUntil(sdk, [&] { return calls.close(ringing.event); }));
            EXPECT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); })) << bob.control().messages();
            // The event is still held by ringing and reads as Terminated, though the call no
            // longer counts as active.
            EXPECT_EQ(calls.getState(ringing.event), Call::State::Terminated);
            EXPECT_EQ(calls.getActiveCallCount(), 0u);
            EXPECT_TRUE(calls.getActiveGroupCalls().empty());
        },
        peers);
}

} // namespace
