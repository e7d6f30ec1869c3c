// Keypad digits during calls: the methods each call's account prefers, the SIP INFO sent to the calls
// that can carry it, and the mode the media bridge gets, over the real repository with calls of the
// test's own.

#include "call_repository_test_support.h"

#include "shared/DtmfHelper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace call_repository_test;
using Rurezizer::DtmfHelper::Methods;

// A call with the DTMF capabilities, hold state and state the test sets, recording its INFO digits.
class DtmfCall final : public Call::Base {
public:
    // Every call shares the same account and key, so the name, given out as the dialog ID, is what
    // tells them apart. The list of digits belongs to the test and must outlive the call.
    DtmfCall(std::string name, std::uint32_t caps, std::vector<std::string>& infos)
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key"),
          mName(std::move(name)), mCaps(caps), mInfos(infos) {}

    Call::State::Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }
    krel::string dialogId() const override { return krel::string(krel::string_ref(mName.c_str())); }
    std::uint32_t capabilityFlags() const override { return mCaps; }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<TestGroup>(); }
    // Writes down the call, the digit and the duration, such as "a 5 250", and always reports
    // success.
    bool sendDtmf(char digit, std::int32_t durationMs) override {
        mInfos.push_back(mName + " " + std::string(1, digit) + " " + std::to_string(durationMs));
        return true;
    }

    std::string mName;
    std::uint32_t mCaps;
    // Established and active on both sides is the state in which INFO can be sent, so a test
    // changes only what should prevent it.
    Call::State::Type mState = Call::State::Established;
    Call::HoldState mHold{Call::HoldState::active, Call::HoldState::active};
    std::vector<std::string>& mInfos;
};

// Holds a repository, the method order for each call and everything that was sent. The callbacks
// it hands out point back to it, so they may be used only while it lives.
struct Bench {
    Trace trace;
    krel::message_pump pump;
    Repo repo{trace};
    std::map<std::string, Methods> methods; // by call name
    std::vector<std::string> infos;
    std::vector<std::string> bridge; // "mode digit route"

    // The reference does not own the call; it stays valid because the repository keeps it. Tests
    // use it to change the state after the call has been placed.
    DtmfCall& add(const std::string& name, std::uint32_t caps, const std::string& group) {
        auto call = krel::make_shared<DtmfCall>(name, caps, infos);
        DtmfCall& made = *call;
        repo.place(call, group);
        return made;
    }
    Rurezizer::DtmfHelper::Collaborators with() {
        Rurezizer::DtmfHelper::Collaborators c;
        c.repository = &repo;
        // A call without an entry gets an empty method list, which is how the tests represent an
        // unknown account.
        c.methodsForCall = [this](const Call::Base& call) {
            const auto found = methods.find(log_test::str(call.dialogId()));
            return found == methods.end() ? Methods() : found->second;
        };
        c.bridge = [this](std::int32_t mode, char digit, const krel::string& route) {
            bridge.push_back(std::to_string(mode) + " " + std::string(1, digit) + " " + log_test::str(route));
        };
        return c;
    }
};

// With all false the walk ends at the first method that can be used; with true it goes on and
// combines the modes of those that follow.
Methods methods(std::vector<const char*> names, bool all) {
    Methods m;
    for (const char* n : names)
        m.names.push_back(krel::string(n));
    m.all = all;
    return m;
}

// These are capability bits of a call, not bridge modes: rfc2833 is 2 here, yet the bridge gets 4
// for it.
constexpr std::uint32_t rfc2833 = 2;
constexpr std::uint32_t info = 4;

TEST(DtmfHelper, MethodsPerCallGiveTheBridgeItsModeAndInfoGoesToTheCall) {
    // The bridge mode is 4 for rfc2833, 2 for audio and 6 for both. It is 1 when neither applies,
    // whether INFO was sent or nothing could be used. A method that is not possible is passed
    // over: on a held or ringing call INFO is skipped and rfc2833 gives 4, while with no
    // capabilities rfc2833 is skipped and audio gives 2.
    const struct {
        const char* what;
        std::vector<const char*> order;
        bool all;
        std::uint32_t caps;
        bool held;
        Call::State::Type state;
        const char* bridge;
        std::vector<std::string> infos;
    } cases[] = {
        {"rfc2833 first, available", {"rfc2833", "audio"}, false, rfc2833, false, Call::State::Established, "4 5 g", {}},
        {"rfc2833 first, unavailable", {"rfc2833", "audio"}, false, 0, false, Call::State::Established, "2 5 g", {}},
        {"every method", {"rfc2833", "audio"}, true, rfc2833, false, Call::State::Established, "6 5 g", {}},
        {"info on an established active call", {"info", "rfc2833"}, false, info | rfc2833, false,
         Call::State::Established, "1 5 g", {"a 5 250"}},
        {"info on a held call", {"info", "rfc2833"}, false, info | rfc2833, true, Call::State::Established, "4 5 g", {}},
        {"info while ringing", {"info", "rfc2833"}, false, info | rfc2833, false, Call::State::Ringing, "4 5 g", {}},
        {"info without the capability", {"info"}, false, rfc2833, false, Call::State::Established, "1 5 g", {}},
        {"unknown names and an empty order", {"", "tones"}, false, info | rfc2833, false, Call::State::Established,
         "1 5 g", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bench for each row keeps the recorded lists down to that row's own digit.
        Bench b;
        DtmfCall& a = b.add("a", c.caps, "g");
        a.mState = c.state;
        // Holding the local side alone is enough to rule out INFO.
        if (c.held)
            a.mHold.local = Call::HoldState::held;
        b.methods["a"] = methods(c.order, c.all);
        EXPECT_TRUE(Rurezizer::DtmfHelper::sendDtmf(b.with(), krel::string("g"), '5', false));
        // One digit makes exactly one call to the bridge, and sending reports success even in rows
        // where no INFO goes out.
        EXPECT_EQ(b.bridge, std::vector<std::string>{c.bridge});
        EXPECT_EQ(b.infos, c.infos);
    }
}

TEST(DtmfHelper, AConferenceGathersOneModeAndRecordsTheDigitOnce) {
    Bench b;
    b.add("a", rfc2833 | info, "conf");
    b.add("b", rfc2833 | info, "conf");
    b.methods["a"] = methods({"rfc2833", "info"}, false);
    b.methods["b"] = methods({"rfc2833", "info"}, false);
    EXPECT_TRUE(Rurezizer::DtmfHelper::sendDtmf(b.with(), krel::string("conf"), '#', true));
    // The first call's rfc2833 sets the mode; the walk stops there for the second too: no INFO.
    EXPECT_EQ(b.bridge, std::vector<std::string>{"4 # conf"});
    EXPECT_TRUE(b.infos.empty());
    // Recorded for each call, the digit would read "##"; it is kept once for the group.
    EXPECT_EQ(log_test::str(b.repo.getDtmfDigits(krel::string("conf"))), "#");

    // One call whose account is unknown adds nothing; the other still gets its INFO.
    Bench c;
    // Both calls can carry INFO, so the missing method list is the only reason why x gets none.
    c.add("x", info, "g");
    c.add("y", info, "g");
    c.methods["y"] = methods({"info"}, false);
    EXPECT_TRUE(Rurezizer::DtmfHelper::sendDtmf(c.with(), krel::string("g"), '7', false));
    EXPECT_EQ(c.infos, std::vector<std::string>{"y 7 250"});
    // INFO adds nothing to the media mode, so the bridge still gets 1.
    EXPECT_EQ(c.bridge, std::vector<std::string>{"1 7 g"});
}

TEST(DtmfHelper, WithoutAGroupOnlyTheLocalToneSoundsAndNothingIsRecorded) {
    Bench b;
    b.add("a", rfc2833, "g");
    b.methods["a"] = methods({"rfc2833"}, false);
    EXPECT_TRUE(Rurezizer::DtmfHelper::sendDtmf(b.with(), krel::string(), '1', true));
    EXPECT_TRUE(Rurezizer::DtmfHelper::sendDtmf(b.with(), krel::string("nobody"), '2', false));
    // The route is passed on as given, even when it is empty or names no group; the first entry
    // ends in a space because its route is empty. The extra parentheses keep the macro from
    // splitting the list at its comma.
    EXPECT_EQ(b.bridge, (std::vector<std::string>{"1 1 ", "1 2 nobody"}));
    // Group g has a call able to take the digit, but a digit sent elsewhere leaves its record
    // empty.
    EXPECT_TRUE(b.repo.getDtmfDigits(krel::string("g")).empty());
    // Without a running SDK there is no active group to send to.
    EXPECT_FALSE(Rurezizer::DtmfHelper::sendDtmfToActiveGroup('3', false));
}

} // namespace
