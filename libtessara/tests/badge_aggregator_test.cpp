// The badge aggregator's counting over scripted sources: missed calls counted once per push call id,
// one recount of unread messages per burst of changes, voicemail counters that follow the accounts'
// summaries, and switches that clear their channel when turned off.

#include "shared/Account/Impl/AccountServiceImpl_Empty.h"
#include "shared/Badges/Impl/BadgeAggregatorImpl.h"
#include "shared/Badges/Impl/BadgeManagerImpl.h"

#include "lifecycle_test_support.h"
#include "orm_test_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "krel_time.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Rurezizer::BadgeKey;
using Rurezizer::BadgeManagerImpl;
using Rurezizer::BadgeValue;
using Rurezizer::Badges::BadgeAggregatorImpl;
using Rurezizer::Badges::BadgeAggregatorSources;
using storage_test::str;

// Answers the aggregator's questions from plain fields that a test edits between steps. Changing a
// field notifies nobody, so the test must also call the matching aggregator method or flip a
// switch before the new value can show up in a badge.
class ScriptedSources final : public BadgeAggregatorSources {
public:
    krel::optional<unsigned> unreadMessageCount() override {
        // Counted even when no total is set, so a test can tell how many recounts ran, not just
        // what the last one gave.
        ++unreadQueries;
        return unread;
    }
    krel::array<krel::stable_array<char>> accountIds() override {
        krel::array<krel::stable_array<char>> out;
        for (const auto& [id, account] : accounts)
            out.push_back(krel::stable_array<char>(krel::string_ref(id.c_str())));
        return out;
    }
    bool accountEnabled(krel::array_const_ref<char> id) override {
        // The id comes as a pointer with a length, so the key is built from both and needs no
        // terminating zero.
        const auto found = accounts.find(std::string(id.data(), id.size()));
        return found != accounts.end() && found->second.enabled;
    }
    // The two optional levels carry different answers. An empty outer one means that no summary
    // has arrived or the account is unknown; a filled outer one around an empty inner one means
    // that a summary came without a count.
    krel::optional<krel::optional<unsigned>> voicemailSummary(krel::array_const_ref<char> id) override {
        const auto found = accounts.find(std::string(id.data(), id.size()));
        return found == accounts.end() ? krel::optional<krel::optional<unsigned>>() : found->second.summary;
    }

    struct Account {
        bool enabled = true;
        krel::optional<krel::optional<unsigned>> summary; // nothing: not received yet
    };
    std::map<std::string, Account> accounts;
    krel::optional<unsigned> unread;
    int unreadQueries = 0;
};

// Writes one "channel/subchannel=count" line per entry. Comparing the whole text also catches
// entries that should not exist, and it shows a counter kept at 0 as different from a removed one.
std::string dump(const BadgeManagerImpl& m) {
    std::string out;
    for (const auto& e : m.entries())
        out += str(e.key.channel) + "/" + str(e.key.subchannel) + "=" + std::to_string(e.value.count) + "\n";
    return out;
}

class BadgeAggregatorTest : public ::testing::Test {
protected:
    BadgeAggregatorTest()
        : manager(krel::make_shared<BadgeManagerImpl>()), sources(krel::make_shared<ScriptedSources>()),
          aggregator(manager, sources) {}

    // Hands over the voicemail switch as a belt that can change later, while the other two
    // switches are fixed to on. The voicemail value is sent after the aggregator has received the
    // belt, and the pump then runs whatever was queued.
    void start(bool voicemail = true) {
        aggregator.contextInitialized(voicemailSwitch.as_belt(), krel::belts::just(true), krel::belts::just(true));
        voicemailSwitch.next(voicemail);
        pump.run_until_idle();
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    krel::shared_ptr<BadgeManagerImpl> manager;
    krel::shared_ptr<ScriptedSources> sources;
    krel::belts::stateful_producer<bool> voicemailSwitch;
    // Declared last because it is built from manager and sources. Members are destroyed in reverse
    // order, so it also goes first, while the switch, the pump and the clock still exist.
    BadgeAggregatorImpl aggregator;
};

TEST_F(BadgeAggregatorTest, MissedCallsCountOncePerPushCallId) {
    // Nothing is counted before the context is initialized.
    aggregator.onPushCallEvent("acc", "p0");
    EXPECT_EQ(dump(*manager), "");
    start();
    const struct {
        const char* name;
        krel::optional<bool> rejectedByUser;
        const char* pushCallId;
        // The running total after the row, not the row's own increment.
        unsigned expected;
    } rejected[] = {
        {"rejected by the user", true, "p1", 0},
        {"no record of who rejected it", {}, "p1", 0},
        {"rejected without the user", false, "p1", 1},
        {"the same call again", false, "p1", 1},
        {"a call without push id", false, "", 2},
        {"another without push id", false, "", 3},
    };
    // The first two rows leave p1 uncounted and must not mark it as seen, or the third row could
    // not raise the total to 1. Empty push ids are not matched with each other, so the last two
    // rows add one each, giving 3.
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        aggregator.onIncomingRejected("acc", c.pushCallId, c.rejectedByUser);
        EXPECT_EQ(manager->getSubchannelBadgeCount("calls", "acc"), c.expected);
    }
    // Reported by push first, then by its state change: once.
    aggregator.onPushCallEvent("acc", "p2");
    // The push event already raised the total from 3 to 4, so this rejection of p2 adds nothing.
    aggregator.onIncomingRejected("acc", "p2", false);
    EXPECT_EQ(manager->getSubchannelBadgeCount("calls", "acc"), 4u);
}

TEST_F(BadgeAggregatorTest, ABurstOfUnreadChangesGivesOneRecountAfterTheQuietTime) {
    start();
    ASSERT_TRUE(manager->setBadge(BadgeKey{krel::string("messages"), krel::string()}, BadgeValue{9, {}}, false));
    sources->unread = 4u;
    // Each change restarts the quiet time. The loop covers 10 * 50 = 500 ms without a recount,
    // because no gap between two changes reaches 200 ms.
    for (int i = 0; i < 10; ++i) {
        aggregator.onUnreadCountChanged();
        clock.advance_ms(50);
        pump.run_until_idle();
    }
    EXPECT_EQ(sources->unreadQueries, 0);
    EXPECT_EQ(manager->getChannelBadgeCount("messages"), 9u) << "the loaded counter stays until the recount";
    // The loop already advanced 50 ms after the last change, so this makes 199 ms, and the single
    // millisecond further down completes the 200.
    clock.advance_ms(149);
    pump.run_until_idle();
    EXPECT_EQ(sources->unreadQueries, 0);
    clock.advance_ms(1);
    pump.run_until_idle();
    EXPECT_EQ(sources->unreadQueries, 1);
    EXPECT_EQ(manager->getChannelBadgeCount("messages"), 4u);
    // A total of 0 removes the counter.
    sources->unread = 0u;
    aggregator.onUnreadCountChanged();
    clock.advance_ms(200);
    pump.run_until_idle();
    // Checks for the entry itself, since a count of 0 could also come from a counter that was
    // kept.
    EXPECT_FALSE(manager->findChannelBadgeCount("messages").has_value());
}

TEST_F(BadgeAggregatorTest, VoicemailFollowsSummariesAccountsAndTheSwitch) {
    sources->accounts["a"].summary = krel::optional<unsigned>(3u);
    sources->accounts["b"].summary = krel::optional<unsigned>(); // a summary without a count
    // Indexing the map creates the account with its defaults: enabled, and without a summary.
    sources->accounts["c"];                                        // nothing received yet
    sources->accounts["d"].enabled = false;
    sources->accounts["d"].summary = krel::optional<unsigned>(5u);
    // Counters present before the start. Account c has no summary to replace its 7, and "gone" is
    // not among the accounts at all, so both values survive the start.
    ASSERT_TRUE(manager->setBadge(BadgeKey{krel::string("voicemail"), krel::string("c")}, BadgeValue{7, {}}, false));
    ASSERT_TRUE(manager->setBadge(BadgeKey{krel::string("voicemail"), krel::string("gone")}, BadgeValue{2, {}}, false));
    start();
    // A summary without a count gives 0 for b, and the disabled d gets 0 although its summary says
    // 5.
    EXPECT_EQ(dump(*manager), "voicemail/a=3\nvoicemail/b=0\nvoicemail/c=7\nvoicemail/d=0\nvoicemail/gone=2\n");

    // An account that left the list gets its counter set to 0, the entry kept.
    krel::array<krel::stable_array<char>> enabled;
    for (const char* id : {"a", "b", "c"})
        enabled.push_back(krel::stable_array<char>(krel::string_ref(id)));
    aggregator.onEnabledAccounts(enabled);
    EXPECT_EQ(manager->getSubchannelBadgeCount("voicemail", "gone"), 0u);
    // a, b, c, d and gone: zeroed counters still count as subchannels.
    EXPECT_EQ(manager->getSubchannels("voicemail").size(), 5);

    // The pump is not run after this or the later switch change, so the test relies on both taking
    // effect within the call.
    voicemailSwitch.next(false);
    EXPECT_FALSE(manager->findChannelBadgeCount("voicemail").has_value());
    sources->accounts["a"].summary = krel::optional<unsigned>(1u);
    aggregator.refreshVoicemail("a");
    EXPECT_EQ(manager->getSubchannelBadgeCount("voicemail", "a"), 0u) << "switched off, a refresh writes 0";
    // Turning the switch on reads the summaries again, so a shows the 1 set while it was off, not
    // the earlier 3.
    voicemailSwitch.next(true);
    EXPECT_EQ(manager->getSubchannelBadgeCount("voicemail", "a"), 1u);
}

TEST_F(BadgeAggregatorTest, SwitchedOffAtStartClearsTheChannel) {
    ASSERT_TRUE(manager->setBadge(BadgeKey{krel::string("voicemail"), krel::string("a")}, BadgeValue{2, {}}, false));
    start(false);
    EXPECT_EQ(dump(*manager), "");
    EXPECT_FALSE(aggregator.voicemailOn());
    EXPECT_TRUE(aggregator.callsOn());
    EXPECT_TRUE(aggregator.messagesOn());
}

// Runs the aggregator as a registered service, started by the lifecycle callback instead of a
// direct contextInitialized call.
class BadgeAggregatorService : public lifecycle_test::LifecycleFixture {};

// Shared keys that never finish loading.
class UnloadedKeys final
    : public Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys> {
public:
    // Raises instead of returning a reference, so callers have to ask isLoaded() or keysPointer()
    // first.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override {
        krel::raise(krel::runtime_exception("Trying to access keys before they are loaded"), KREL_LOCATION);
    }
    bool isLoaded() const override { return false; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override { return nullptr; }
};

TEST_F(BadgeAggregatorService, StartsCountingWhenTheContextIsInitialized) {
    // Declared before build because the path service factory captures it by reference.
    storage_test::TempFolder folder;
    build([&](krel::service_collection& bundle) {
        bundle.register_service(krel::service_definition::make<orm_test::FolderPathService, Rurezizer::Filesystem::PathService>(
            [&] { return krel::shared_ptr<krel::service_base>(krel::make_shared<orm_test::FolderPathService>(folder.text())); }));
        Rurezizer::Account::AccountServiceImpl_Empty::registerService(bundle);
        bundle.register_service(krel::service_definition::make<
                                UnloadedKeys, Rurezizer::PreferenceKeys::PreferenceKeysService<
                                                  Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<UnloadedKeys>()); }));
        BadgeManagerImpl::registerService(bundle);
        Rurezizer::Badges::BadgeAggregatorImpl::registerService(bundle);
    });
    const auto manager = krel::dynamic_pointer_cast<BadgeManagerImpl>(locator->resolve<Rurezizer::BadgeManager>().lock());
    const auto aggregator = krel::dynamic_pointer_cast<BadgeAggregatorImpl>(
        locator->resolve<Rurezizer::Badges::BadgeAggregator>().lock());
    ASSERT_TRUE(manager && aggregator);
    ASSERT_TRUE(manager->setBadge(BadgeKey{krel::string("voicemail"), krel::string("a")}, BadgeValue{2, {}}, false));
    aggregator->onPushCallEvent("acc", "p1");
    EXPECT_FALSE(manager->findChannelBadgeCount("calls").has_value()) << "not before the context is initialized";

    callbacks->onSoftphoneContextInitialized();
    pump.run_until_idle();
    // Without loaded preference keys voicemail checking counts as off: its channel is cleared.
    EXPECT_FALSE(manager->findChannelBadgeCount("voicemail").has_value());
    // The same id as the event sent too early. It counts now, so the dropped event did not leave
    // p1 marked as seen.
    aggregator->onPushCallEvent("acc", "p1");
    EXPECT_EQ(manager->getSubchannelBadgeCount("calls", "acc"), 1u);
}

} // namespace
