// The call-state questions over a repository that lists the test's calls.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/Call/CallHelpers.h"

namespace {

namespace State = Call::State;
using Rurezizer::EventHistory::CallEvent;

class TestCall final : public Call::Base {
public:
    // The account goes to the base as a `string_ref` over the caller's characters, and that text
    // is what hasLiveCallOnAccount is later asked about. The agent is the same for each call, so
    // no answer here can turn on it.
    TestCall(State::Type state, const char* account)
        : Base(CallEvent::Pointer(new CallEvent()), nullptr, krel::string_ref(account), krel::string_ref("agent")),
          current(state) {}
    State::Type state() const override { return current; }
    Call::RecordingStatus recordingStatus() const override { return recording; }
    Call::MediaDescriptions mediaDescriptions() const override { return media; }
    void sendLocationUpdate() override { ++locations; }

    // Public and changeable after the call is listed: the tests set a recording state or a media
    // flag between two questions, and the overrides above return whatever stands here at that
    // moment.
    State::Type current;
    Call::RecordingStatus recording;
    Call::MediaDescriptions media;
    int locations = 0;
};

class ListedCalls final : public Call::Repository {
public:
    krel::array<Listed> listCalls() override { return {}; }
    // The list is returned only for `dead` false, and then in full, terminated calls included. A
    // helper that counts live calls therefore has to look at each state itself; asking for dead
    // calls yields nothing.
    Calls getAllCalls(bool dead) override {
        Calls out;
        if (!dead)
            for (auto& [group, call] : calls)
                out.push_back(call.get());
        return out;
    }
    ConstCalls getAllCallsConst(bool dead) override {
        ConstCalls out;
        // Built on getAllCalls so that both views keep the same order and the same rule for
        // `dead`.
        for (Call::Base* call : getAllCalls(dead))
            out.push_back(call);
        return out;
    }
    ConstCalls getAllCallsInGroupConst(const krel::string& groupId) override {
        ConstCalls out;
        // The group must match exactly, compared by length and content. State plays no part, so a
        // terminated call of the group is returned too.
        for (auto& [group, call] : calls)
            if (group == std::string(groupId.view().data(), static_cast<std::size_t>(groupId.size())))
                out.push_back(call.get());
        return out;
    }
    // The returned reference stays good while more calls are added: the vector may move its
    // unique_ptrs when it grows, but not the calls they own. The test below keeps `talking` across
    // a further add.
    TestCall& add(const char* group, State::Type state, const char* account = "other") {
        calls.emplace_back(group, std::make_unique<TestCall>(state, account));
        return *calls.back().second;
    }
    std::vector<std::pair<std::string, std::unique_ptr<TestCall>>> calls;
};

Call::StateSet set(std::initializer_list<int> states) {
    Call::StateSet out;
    for (int s : states)
        out.push_back(s);
    return out;
}

TEST(CallHelpers, AnEmptyRepositoryHasNothingToCount) {
    ListedCalls none;
    EXPECT_EQ(Call::countEstablishedCalls(none), 0);
    EXPECT_EQ(Call::countLiveCalls(none), 0);
    EXPECT_EQ(Call::countCallsInStates(none, set({0, 13})), 0);
    EXPECT_FALSE(Call::hasLiveCall(none));
    EXPECT_FALSE(Call::hasRecordingCall(none));
    EXPECT_FALSE(Call::hasLiveCallInGroup(none, krel::string("g")));
    // This overload takes no repository argument, so the list above cannot influence it.
    EXPECT_FALSE(Call::hasEstablishedCallInGroup(krel::string("g"))) << "no SDK repository";
}

TEST(CallHelpers, CountsAndQuestionsFollowTheCallsStates) {
    ListedCalls calls;
    calls.add("g1", State::IncomingRinging, "acc-12");
    calls.add("g1", State::Terminated);
    TestCall& talking = calls.add("g2", State::Established);
    calls.add("g3", static_cast<State::Type>(42)); // outside the table: counted as alive

    // Three of the four: IncomingRinging, Established and the value 42. Only the Terminated call
    // is left out.
    EXPECT_EQ(Call::countLiveCalls(calls), 3);
    EXPECT_EQ(Call::countEstablishedCalls(calls), 1);
    EXPECT_EQ(Call::countCallsInStates(calls, set({13})), 1);
    // One matching state is enough: 6 is IncomingRinging, held by the first call. No call is in 2
    // or 7, so the next set finds none.
    EXPECT_TRUE(Call::hasCallInStates(calls, set({2, 6})));
    EXPECT_FALSE(Call::hasCallInStates(calls, set({2, 7})));
    // Group g1 holds two calls, but one of them is Terminated, which leaves 1.
    EXPECT_EQ(Call::countLiveCallsInGroup(calls, krel::string("g1")), 1);
    EXPECT_TRUE(Call::hasLiveCallInGroup(calls, krel::string("g1")));
    EXPECT_FALSE(Call::hasLiveCallInGroup(calls, krel::string("none")));

    EXPECT_TRUE(Call::hasLiveCallOnAccount(calls, "acc-12"));
    EXPECT_FALSE(Call::hasLiveCallOnAccount(calls, "acc-1")) << "a prefix of the account is not the account";

    EXPECT_FALSE(Call::hasRecordingCall(calls));
    // A paused recording does not count as recording; only the `recording` state turns the answer
    // to true.
    talking.recording.state = Call::RecordingStatus::paused;
    EXPECT_FALSE(Call::hasRecordingCall(calls));
    talking.recording.state = Call::RecordingStatus::recording;
    EXPECT_TRUE(Call::hasRecordingCall(calls));

    EXPECT_FALSE(Call::hasCallInGroupWithMediaFlag(calls, krel::string("g2")));
    talking.media.first.active = true;
    EXPECT_TRUE(Call::hasCallInGroupWithMediaFlag(calls, krel::string("g2")));

    // Only live calls hear of a new location.
    Call::sendLocationToLiveCalls(calls);
    // Collected in the order the calls were added, so the single 0 below belongs to the Terminated
    // call in second place. The call with state 42 hears the location as well.
    std::vector<int> heard;
    for (auto& [group, call] : calls.calls)
        heard.push_back(call->locations);
    EXPECT_EQ(heard, (std::vector<int>{1, 0, 1, 1}));
}

TEST(CallHelpers, MediaInfoNamesTheCodecsOrAsks) {
    Call::CodecStatus streams;
    // The first stream fills `out.first` and the second `out.second`. The first is active and
    // secure but carries a codec name that no catalogue has, so the name comes out as "?" while
    // both flags are still set.
    streams.media[0] = {true, true, krel::string("no-such-codec"), krel::string("no-such-codec")};
    streams.media[1] = {false, false, krel::string(), krel::string()};
    Call::MediaDescriptions out;
    Call::makeCallMediaInfo(out, streams);
    EXPECT_TRUE(out.first.active);
    EXPECT_TRUE(out.first.secure);
    EXPECT_EQ(std::string(out.first.sendCodecName.view().data(), out.first.sendCodecName.size()), "?");
    EXPECT_FALSE(out.second.active);
}

} // namespace
