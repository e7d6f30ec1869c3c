// The decorators every call over an engine call carries: the peer's ZRTP marks and name (against a
// store of our own and against a real cache file that is opened again), the rate check and its
// one-shot notice, and the one-way-audio report.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Posix/RTP/ZrtpPeerStore_Posix.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallWithOneWayAudio.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Registrator/Account.h"
#include "storage_test_support.h"

namespace {

namespace State = Call::State;
using Call::HoldState;
using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::Zid;

// Copies by length, so text that holds a zero byte or has no terminator comes over whole.
std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string str(const krel::string& t) { return std::string(t.view()); }

// Persistent entries and those a key exchange left pending, as the cache keeps them.
class FakeStore final : public Call::ZrtpPeerStore {
public:
    // Sees persistent entries only. A peer whose entry is still pending gets false, and `out` is
    // left as it was.
    bool lookUp(const Zid& peer, CacheEntry& out) override {
        auto it = persistent.find(peer);
        if (it == persistent.end())
            return false;
        out = it->second;
        return true;
    }
    void store(const Zid& peer, const CacheEntry& entry) override {
        // Replaces the whole entry, so a caller that changes one mark has to hand back the flags,
        // secrets and name it read before.
        persistent[peer] = entry;
        ++stores;
    }
    void commit(const Zid& peer) override {
        // Counted before the search, so a commit with nothing pending counts too, and a count of
        // zero proves that no commit was even asked for.
        ++commits;
        auto it = pending.find(peer);
        if (it == pending.end())
            return;
        // The pending entry takes the place of the persistent one as a whole and then goes, so
        // committing again changes nothing.
        persistent[peer] = it->second;
        pending.erase(it);
    }
    std::map<Zid, CacheEntry> persistent;
    std::map<Zid, CacheEntry> pending;
    int stores = 0;
    int commits = 0;
};

// A checker that never answers by itself: `lookup` keeps the callback and the test calls `answer`
// when it likes, even twice for one lookup. It enters itself in the shared list while it lives, so
// the list's size tells how many checkers a call still holds.
class FakeChecker final : public Rate::Checker {
public:
    // The list outlives the call's members: the checker goes with the call's decorator, last.
    FakeChecker(std::shared_ptr<Rate::Cache> cache, std::shared_ptr<std::vector<FakeChecker*>> live)
        : Checker(std::move(cache), 0), live(std::move(live)) {
        // `this->` is needed: the parameter of the same name hides the member and is empty once
        // the member has been moved from it.
        this->live->push_back(this);
    }
    ~FakeChecker() override { std::erase(*live, this); }
    void answer(const Rate::Record& record) { done(record); }

    Result done;
    std::shared_ptr<std::vector<FakeChecker*>> live;

protected:
    bool lookup(krel::string_ref, Result result) override {
        // Returning true without calling `result` leaves the lookup under way, as a request that
        // is still waiting for its reply would be.
        done = std::move(result);
        return true;
    }
};

// One call with all three decorators over the plain base. Everything they ask for (state, hold,
// store, checker, packet counters, clock) comes from public fields, so a test can change the
// conditions between two steps on the same call.
class DecoratedCall final : public Call::Base,
                            public Call::CallWithSecurity,
                            public Call::CallWithRateCheck,
                            public Call::CallWithOneWayAudio {
public:
    DecoratedCall() : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "acc-1", "key") {
        // The one-way-audio tests write the connection time into `remoteUsers[0]`, so the event
        // needs one remote user from the start.
        mEvent->remoteUsers.push_back(Rurezizer::EventHistory::RemoteUser());
    }
    State::Type state() const override { return current; }
    HoldState holdState() const override { return hold; }
    void fireStateChanged(krel::location) override { ++fired; }
    void fireMediaStateChanged() override { ++mediaFired; }

    using CallWithRateCheck::onRate;

    State::Type current = State::Established;
    HoldState hold{HoldState::active, HoldState::active};
    int fired = 0;
    int mediaFired = 0;
    FakeStore* fakeStore = nullptr;
    Call::ZrtpPeerStore* realStore = nullptr;
    std::shared_ptr<Rate::Cache> rateCache = std::make_shared<Rate::Cache>();
    // Shared with each checker rather than owned by the call alone: a checker takes itself off the
    // list in its destructor, which runs after these members are gone.
    std::shared_ptr<std::vector<FakeChecker*>> live = std::make_shared<std::vector<FakeChecker*>>();
    // Refers into the list above, so it must stay declared after `live`; members are initialised
    // in the order of their declaration.
    std::vector<FakeChecker*>& liveCheckers = *live;
    bool hasChecker = true;
    // The first number counts packets received and the third packets sent, as the one-way-audio
    // cases show, so the default is a call that sent 50 and heard nothing.
    std::optional<std::array<std::uint32_t, 4>> counters = std::array<std::uint32_t, 4>{0, 0, 50, 0};
    double now = 1000;

protected:
    Call::ZrtpPeerStore& peerStore() const override {
        // The real store wins when both are set. With neither set this dereferences null, so a
        // test must set one before it marks or names the peer.
        return realStore ? *realStore : static_cast<Call::ZrtpPeerStore&>(*fakeStore);
    }
    std::unique_ptr<Rate::Checker> makeChecker(const Registrator::Account&) override {
        if (!hasChecker)
            return nullptr;
        return std::make_unique<FakeChecker>(rateCache, live);
    }
    krel::string rateNumber(const Registrator::Account&, const Rurezizer::EventHistory::CallEvent&) override {
        // The same number that `RateTest::record` puts into its records, so that a record stored
        // in the cache answers this call's check.
        return krel::string(krel::string_ref("4930123456"));
    }
    std::optional<std::array<std::uint32_t, 4>> audioPacketCounters() override { return counters; }
    double oneWayAudioClock() const override { return now; }
};

Zid peerZid() {
    Zid zid{};
    // Bytes 0x10, 0x11, 0x12 and so on: none is zero, so the id differs from the all-zero one of a
    // description that names no peer.
    for (std::size_t i = 0; i < zid.size(); ++i)
        zid[i] = static_cast<unsigned char>(0x10 + i);
    return zid;
}

// Only the first stream's description names the peer; the second keeps its default id.
Call::CallSecurityInfo infoFor(const Zid& zid) {
    Call::CallSecurityInfo info;
    std::copy(zid.begin(), zid.end(), info.first.PeerZid.begin());
    return info;
}

CacheEntry entryWith(std::uint32_t flags, std::string name = {}) {
    CacheEntry e;
    e.flags = flags;
    e.name = std::move(name);
    return e;
}

// The two marks are separate bits above the secrets: with all four secret bits (0x0f), a verified
// peer reads 0x2f and one both verified and trusted 0x3f.
constexpr std::uint32_t verified = 0x20;
constexpr std::uint32_t trusted = 0x10;
// The retained-secret bits the marks must never touch.
constexpr std::uint32_t secrets = 0x01 | 0x02 | 0x04 | 0x08;

class SecurityTest : public ::testing::Test {
protected:
    SecurityTest() {
        call.fakeStore = &store;
        call.setSecurityInfo(infoFor(peerZid()));
    }
    // `at` throws when the peer has no persistent entry, so a missing entry fails the test instead
    // of being created with zero flags.
    std::uint32_t flags() { return store.persistent.at(peerZid()).flags; }

    // Declared before the call, which keeps a plain pointer to it, so the store is destroyed after
    // the call.
    FakeStore store;
    DecoratedCall call;
};

// Two separate rules are checked: whether a mark may change (established or ended) and whether the
// change is announced (established only). An ended call still stores the marks but fires nothing.
TEST_F(SecurityTest, MarksChangeOnlyWhileEstablishedOrEnded) {
    struct Case {
        State::Type state;
        bool changes;
        bool notifies;
    };
    const Case cases[] = {
        {State::Established, true, true},     {State::Terminated, true, false}, {State::Trying, false, false},
        {State::IncomingRinging, false, false}, {State::Ringing, false, false}, {State::Error, false, false},
        {State::Unauthorized, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(State::toString(c.state)));
        // The store is shared by all cases, so the marks and name left by the previous one are
        // overwritten here.
        store.persistent[peerZid()] = entryWith(secrets);
        // A new call for each case, because the fired count and the two "changed" answers would
        // otherwise carry over.
        DecoratedCall fresh;
        fresh.fakeStore = &store;
        fresh.setSecurityInfo(infoFor(peerZid()));
        fresh.current = c.state;
        EXPECT_EQ(fresh.setPeerVerified(true), c.changes);
        EXPECT_EQ(flags(), c.changes ? (secrets | verified) : secrets);
        EXPECT_EQ(fresh.togglePeerTrusted(), c.changes);
        EXPECT_EQ(fresh.trustToggled(), c.changes);
        EXPECT_EQ(flags(), c.changes ? (secrets | verified | trusted) : secrets);
        EXPECT_EQ(fresh.securityChanged(), c.notifies);
        // Two announcements, one for verifying and one for trusting. This is read before the peer
        // is named, as naming also tries to verify.
        EXPECT_EQ(fresh.fired, c.notifies ? 2 : 0);
        // The name is stored whatever the state, once the peer has an entry; the marks stay.
        EXPECT_TRUE(fresh.setPeerName(krel::string(krel::string_ref("Alice"))));
        EXPECT_EQ(str(fresh.peerName()), "Alice");
        // Naming verifies as well, but in a state where marks may not change only the name is
        // stored and the flags stay 0x0f.
        EXPECT_EQ(flags(), c.changes ? (secrets | verified | trusted) : secrets);
    }
}

TEST_F(SecurityTest, TrustToggleClearsBothMarksAndNeverTheSecrets) {
    store.persistent[peerZid()] = entryWith(secrets);
    EXPECT_TRUE(call.togglePeerTrusted());
    // Trusting an unmarked peer verifies it too: 0x0f becomes 0x3f, and the next toggle takes both
    // bits away again.
    EXPECT_EQ(flags(), secrets | trusted | verified);
    EXPECT_TRUE(call.togglePeerTrusted());
    EXPECT_EQ(flags(), secrets);

    // Verified but not trusted, then trusted and cleared: the verified mark goes with the trust.
    EXPECT_TRUE(call.setPeerVerified(true));
    // Here the toggle starts from 0x2f: it adds trust (0x3f), then clears both marks (0x0f) rather
    // than going back to merely verified.
    EXPECT_TRUE(call.togglePeerTrusted());
    EXPECT_TRUE(call.togglePeerTrusted());
    EXPECT_EQ(flags(), secrets);
    EXPECT_TRUE(call.setPeerVerified(true));
    EXPECT_TRUE(call.setPeerVerified(false));
    EXPECT_EQ(flags(), secrets);
}

TEST_F(SecurityTest, PendingEntryIsCommittedOnlyByVerifyingOrTrusting) {
    store.pending[peerZid()] = entryWith(0x01, "from exchange");
    // Withdrawing a mark the peer never had is accepted, yet must not commit: the exchange's entry
    // stays pending.
    EXPECT_TRUE(call.setPeerVerified(false));
    EXPECT_EQ(store.commits, 0);
    EXPECT_TRUE(store.persistent.empty());
    // The name is read from the persistent entry, so the pending "from exchange" does not show.
    EXPECT_EQ(str(call.peerName()), "");
    // Naming verifies, which commits what the exchange left.
    EXPECT_TRUE(call.setPeerName(krel::string(krel::string_ref("Dave"))));
    // The committed 0x01 gains the verified bit and becomes 0x21; the given name replaces the one
    // the exchange left.
    EXPECT_EQ(store.persistent.at(peerZid()).flags, 0x01u | verified);
    EXPECT_EQ(str(call.peerName()), "Dave");

    // The same with a second store and no naming, which shows that verifying alone commits the
    // pending entry.
    FakeStore other;
    other.pending[peerZid()] = entryWith(0x01);
    call.fakeStore = &other;
    EXPECT_TRUE(call.setPeerVerified(true));
    EXPECT_EQ(other.persistent.at(peerZid()).flags, 0x01u | verified);
}

// The key exchange read the peer's entry before the user marked the peer: the descriptions show the
// marks from then on, also over descriptions the media hand in later, and each change that shows is
// announced as the media's (the notice the security listeners read on). The stream naming no peer
// keeps its flags.
TEST_F(SecurityTest, MarksShowInTheDescriptionsAndAreAnnounced) {
    store.persistent[peerZid()] = entryWith(secrets);
    Call::CallSecurityInfo asRead = infoFor(peerZid());
    asRead.first.CacheFlags = secrets;
    asRead.second.CacheFlags = 0x04;
    call.setSecurityInfo(asRead);
    // The steps run in order on one call, each starting from what the last one left. The flags
    // shown go 0x0f, 0x2f, 0x2f, 0x3f, 0x3f, 0x0f, 0x0f, 0x2f, and a notice is due only where the
    // number changes.
    const struct {
        const char* step;
        std::function<void()> action;
        std::uint32_t shown;
        int notices;
    } steps[] = {
        {"verified", [&] { EXPECT_TRUE(call.setPeerVerified(true)); }, secrets | verified, 1},
        {"verified again", [&] { EXPECT_TRUE(call.setPeerVerified(true)); }, secrets | verified, 0},
        {"trusted", [&] { EXPECT_TRUE(call.togglePeerTrusted()); }, secrets | verified | trusted, 1},
        {"the media hand in what the exchange read", [&] { call.setSecurityInfo(asRead); },
         secrets | verified | trusted, 0},
        {"trust withdrawn", [&] { EXPECT_TRUE(call.togglePeerTrusted()); }, secrets, 1},
        {"not verified", [&] { EXPECT_TRUE(call.setPeerVerified(false)); }, secrets, 0},
        {"named", [&] { EXPECT_TRUE(call.setPeerName(krel::string(krel::string_ref("Eve")))); },
         secrets | verified, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        // The counter runs through all steps, so each step is judged by the difference.
        const int before = call.mediaFired;
        s.action();
        EXPECT_EQ(call.securityInfo().first.CacheFlags, s.shown);
        EXPECT_EQ(call.securityInfo().second.CacheFlags, 0x04u);
        EXPECT_EQ(call.mediaFired - before, s.notices);
    }
}

TEST_F(SecurityTest, NoEntryNoChangeButStillAnswersTrue) {
    // True says that the call's state allows the change, not that anything was written. Naming is
    // stricter: with no entry to hold the name it answers false.
    EXPECT_TRUE(call.setPeerVerified(true));
    EXPECT_TRUE(call.togglePeerTrusted());
    EXPECT_TRUE(store.persistent.empty());
    EXPECT_EQ(call.mediaFired, 0) << "nothing to show";
    EXPECT_FALSE(call.setPeerName(krel::string(krel::string_ref("Bob"))));
    EXPECT_EQ(str(call.peerName()), "");
}

TEST_F(SecurityTest, MediaThatNeverStartedGiveEmptyDescriptions) {
    DecoratedCall fresh;
    const Call::CallSecurityInfo info = fresh.securityInfo();
    for (const auto* d : {&info.first, &info.second}) {
        EXPECT_EQ(d->PeerZid, (std::array<std::uint8_t, 12>{}));
        EXPECT_TRUE(d->IncomingDescription.empty());
        EXPECT_EQ(d->Matches, (std::array<std::uint32_t, 4>{2, 2, 2, 2}));
    }
    // A ringing call refuses the announcement, and the refusal must not leave the "changed" answer
    // set.
    fresh.current = State::Ringing;
    EXPECT_FALSE(fresh.notifySecurityChanged());
    EXPECT_FALSE(fresh.securityChanged());
}

// The marks and the name live in the cache file: a cache opened again later (the next run) sees them.
TEST(SecurityCacheFile, MarksAndNameSurviveReopening) {
    storage_test::TempFolder folder;
    const std::string path = (folder.path() / "zrtpCache.sxml").string();
    Rtp::Bridge::Zrtp::Platform::FileKey key{};
    // Every `open` hands out this same key, without which the second cache could not read what the
    // first one wrote.
    key.fill(0x5a);
    auto open = [&] {
        return std::make_shared<Rtp::Bridge::Zrtp::Platform::Cache>(
            krel::string(krel::string_ref(path.c_str())), [key](Rtp::Bridge::Zrtp::Platform::FileKey& out) {
                out = key;
                return true;
            }, [] { return std::int64_t{1'700'000'000}; });
    };
    std::shared_ptr<Rtp::Bridge::Zrtp::Platform::Cache> cache = open();
    CacheEntry exchanged = entryWith(0x01);
    // 100 million seconds after the fixed clock above, so the entry has not expired in either
    // cache.
    exchanged.expires = 1'800'000'000;
    exchanged.rs1.fill(7);
    cache->putEntry(exchanged, peerZid(), true);

    // The lambda holds `cache` by reference, so when the variable is given the reopened cache
    // below, the store and the call move over to it.
    Call::CacheZrtpPeerStore store([&cache] { return cache; });
    DecoratedCall call;
    call.realStore = &store;
    call.setSecurityInfo(infoFor(peerZid()));
    EXPECT_TRUE(call.setPeerName(krel::string(krel::string_ref("Carol"))));
    // Naming has already verified the peer (0x01 to 0x21), so this toggle adds trust and gives
    // 0x31.
    EXPECT_TRUE(call.togglePeerTrusted());

    cache = open();
    CacheEntry read;
    ASSERT_TRUE(cache->getEntry(read, peerZid()));
    EXPECT_EQ(read.name, "Carol");
    EXPECT_EQ(read.flags, 0x01u | verified | trusted);
    // Writing the name and the marks must carry the retained secret along unchanged.
    EXPECT_EQ(read.rs1, exchanged.rs1);
    EXPECT_EQ(str(call.peerName()), "Carol");
}

class RateTest : public ::testing::Test {
protected:
    // A null text makes an invalid record with an empty rate, the answer for a number whose rate
    // is not known.
    Rate::Record record(const char* text) {
        Rate::Record r;
        r.number = krel::string(krel::string_ref("4930123456"));
        r.valid = text != nullptr;
        if (text)
            r.rateString = krel::string(krel::string_ref(text));
        return r;
    }
    void installNotice() {
        call->setRateNotification(krel::make_message([this] { ++notices; }));
    }

    // Declared before the call, so the pump is still there when the call and its checker are
    // destroyed.
    krel::message_pump pump;
    Registrator::Account account{krel::string(krel::string_ref("acc-1"))};
    std::unique_ptr<DecoratedCall> call = std::make_unique<DecoratedCall>();
    int notices = 0;
};

TEST_F(RateTest, NoCheckerKindLeavesTheRateAsItWas) {
    call->onRate(record("0.02"));
    call->hasChecker = false;
    // With no checker made there is nothing to wait for: the check answers false and the rate
    // already known stays.
    EXPECT_FALSE(call->checkRate(account, call->event()));
    // The earlier answer is superseded by the check, which has nothing to tell.
    installNotice();
    pump.run_until_idle();
    EXPECT_EQ(str(call->rate().rateString), "0.02");
    EXPECT_EQ(notices, 0);
}

TEST_F(RateTest, TwoAnswersPostOneNoticeAndTheSecondReplacesTheFirst) {
    installNotice();
    ASSERT_TRUE(call->checkRate(account, call->event()));
    ASSERT_EQ(call->liveCheckers.size(), 1u);
    call->liveCheckers[0]->answer(record("0.05"));
    // The second answer is invalid and replaces the first as a whole, so "0.05" must not linger in
    // the rate string. The installed notice can be spent once, which is why two answers give one.
    call->liveCheckers[0]->answer(record(nullptr));
    EXPECT_EQ(notices, 0) << "the notice is posted, never run inside the answer";
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(call->rate().valid);
    EXPECT_TRUE(call->rate().rateString.empty());
    EXPECT_FALSE(call->hasRateNotification());
}

TEST_F(RateTest, AnAnswerBeforeTheNoticeIsInstalledIsAnnouncedOnceItIs) {
    // The checker may answer before the call joins its repository, which installs the notice.
    ASSERT_TRUE(call->checkRate(account, call->event()));
    call->liveCheckers[0]->answer(record("0.03"));
    pump.run_until_idle();
    EXPECT_EQ(notices, 0);
    installNotice();
    EXPECT_FALSE(call->hasRateNotification()) << "posted at once";
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    // A notice installed after the answer was announced stays waiting for the next answer.
    installNotice();
    pump.run_until_idle();
    EXPECT_EQ(notices, 1) << "an answer is announced once";
    EXPECT_TRUE(call->hasRateNotification());
}

TEST_F(RateTest, ANewCheckAbandonsTheEarlierOne) {
    ASSERT_TRUE(call->checkRate(account, call->event()));
    ASSERT_TRUE(call->checkRate(account, call->event()));
    // Starting the second check destroys the first checker, which takes itself off the list, so
    // index 0 below is the new one.
    ASSERT_EQ(call->liveCheckers.size(), 1u) << "the first checker (and its pending lookup) is gone";
    call->liveCheckers[0]->answer(record("0.07"));
    EXPECT_EQ(str(call->rate().rateString), "0.07");
}

TEST_F(RateTest, AnAnswerFromTheCacheNeverReachesADestroyedCall) {
    // Stored with the present time so that it counts as fresh. Nobody calls `answer` in this test,
    // so a rate that arrives can only come from the cache.
    call->rateCache->store(record("0.01"), krel::time::now_seconds64().value);
    installNotice();
    ASSERT_TRUE(call->checkRate(account, call->event()));
    // The cached answer is already on its way when the call goes; running the pump afterwards must
    // neither touch the call nor spend its notice.
    call.reset();
    pump.run_until_idle();
    EXPECT_EQ(notices, 0);

    // And with the call alive the cached answer arrives as a posted message.
    call = std::make_unique<DecoratedCall>();
    // Each call has a cache of its own, so the record has to be stored again for the new one.
    call->rateCache->store(record("0.01"), krel::time::now_seconds64().value);
    installNotice();
    ASSERT_TRUE(call->checkRate(account, call->event()));
    EXPECT_FALSE(call->rate().valid);
    pump.run_until_idle();
    EXPECT_EQ(str(call->rate().rateString), "0.01");
    EXPECT_EQ(notices, 1);
}

class OneWayAudioTest : public ::testing::Test {
protected:
    OneWayAudioTest() {
        // The connection time the clock is measured against: `now` at 1010 means ten seconds of
        // talk.
        call->event()->remoteUsers[0].timeDelivered = 1000;
        call->setOneWayAudioCallback(Call::CallWithOneWayAudio::Callback(
            [this](const krel::string& account, const Rurezizer::EventHistory::CallEvent::Pointer& event) {
                reports.push_back(str(account));
                reportedEvent = event;
            }));
    }

    krel::message_pump pump;
    std::unique_ptr<DecoratedCall> call = std::make_unique<DecoratedCall>();
    std::vector<std::string> reports;
    Rurezizer::EventHistory::CallEvent::Pointer reportedEvent;
};

// A report needs all of these together: established, not held by the far end, more than 4 seconds
// since connection, no packet received and at least one sent. Most cases break one condition and
// keep the others.
TEST_F(OneWayAudioTest, ReportedOnlyForALongEnoughUnheldCallThatReceivedNothing) {
    using Counters = std::optional<std::array<std::uint32_t, 4>>;
    struct Case {
        const char* name;
        State::Type state;
        std::int32_t remoteHold;
        double elapsed;
        Counters counters;
        bool reported;
    };
    const Counters oneWay = std::array<std::uint32_t, 4>{0, 0, 50, 0};
    const Case cases[] = {
        {"one way, 4.01 s", State::Established, HoldState::active, 4.01, oneWay, true},
        {"exactly 4 s", State::Established, HoldState::active, 4.0, oneWay, false},
        {"3 s", State::Established, HoldState::active, 3.0, oneWay, false},
        {"held by the far end", State::Established, HoldState::held, 60, oneWay, false},
        {"hold unknown", State::Established, HoldState::unknown, 60, oneWay, false},
        {"never established", State::Trying, HoldState::active, 60, oneWay, false},
        {"ended already", State::Terminated, HoldState::active, 60, oneWay, false},
        {"packets received", State::Established, HoldState::active, 60, std::array<std::uint32_t, 4>{3, 0, 50, 0}, false},
        {"nothing sent either", State::Established, HoldState::active, 60, std::array<std::uint32_t, 4>{0, 9, 0, 9}, false},
        {"no media", State::Established, HoldState::active, 60, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        // One call serves all cases, so each case sets all four inputs and nothing is left from
        // the one before.
        call->current = c.state;
        call->hold.remote = c.remoteHold;
        call->now = 1000 + c.elapsed;
        call->counters = c.counters;
        call->checkOneWayAudio();
        EXPECT_TRUE(reports.empty()) << "never reported inside the hang-up";
        pump.run_until_idle();
        EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    }
}

TEST_F(OneWayAudioTest, ACallNeverConnectedHasNoConnectionTimeAndIsNotJudged) {
    call->event()->remoteUsers[0].timeDelivered = 0;
    // Measured from zero this would be a billion seconds, far over the limit, and every other
    // condition holds, so only the missing connection time keeps the report back.
    call->now = 1e9;
    call->checkOneWayAudio();
    pump.run_until_idle();
    EXPECT_TRUE(reports.empty());
}

TEST_F(OneWayAudioTest, TheReportOutlivesTheCallButNotARemovalBeforeHangUp) {
    call->now = 1010;
    call->checkOneWayAudio();
    // Kept just to compare addresses after the call is gone; it is not read through.
    const Rurezizer::EventHistory::CallEvent* event = call->event().get();
    // Comes after the check, so it must not take back the report already posted, which arrives
    // even though both callback and call are gone.
    call->setOneWayAudioCallback({});
    call.reset();
    pump.run_until_idle();
    ASSERT_EQ(reports, std::vector<std::string>{"acc-1"});
    EXPECT_EQ(reportedEvent.get(), event);

    reports.clear();
    // The fixture installs its callback on its own call only, so this one meets every condition
    // for a report but has nobody to tell.
    auto other = std::make_unique<DecoratedCall>();
    other->event()->remoteUsers[0].timeDelivered = 1000;
    other->now = 1010;
    other->checkOneWayAudio();
    pump.run_until_idle();
    EXPECT_TRUE(reports.empty()) << "no callback installed";
}

} // namespace
