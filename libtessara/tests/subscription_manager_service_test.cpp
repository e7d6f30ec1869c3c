// The subscription-manager service among the services it follows: the shared key set over an
// in-memory store and a data-sync state the test sets, on a fake clock and a real pump. It takes the
// transaction limit from the preference and re-evaluates the subscriptions on its heart beat.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_sync_test_support.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "shared/DataSync/DataSyncStateService.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Subscription/SubscriptionManagerServiceImpl.h"
#include "shared/WeakCallbackList.h"

namespace {

using Rurezizer::DataSync::DataSyncStateService;
using Rurezizer::Subscription::SubscriptionManagerServiceImpl;

std::string str(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Always Resumed: the heart beat runs.
class ResumedSync final : public DataSyncStateService {
public:
    // Spreads the observer's three callbacks over the three lists and puts the resulting list
    // handles into one shared object. The returned handle owns that object, so the caller keeps or
    // drops the three registrations together.
    krel::handle2 addObserver(DataSyncStateObserver&& o) override {
        struct Held {
            Rurezizer::WeakCallbackList<void()>::Handle a, b, c;
        };
        return krel::handle2(krel::make_shared<Held>(
            Held{resumed.add(std::move(o.onResumed)), paused.add(std::move(o.onPaused)), terminated.add(std::move(o.onTerminated))}));
    }
    // The test does not fire the callback lists, so this answer is what tells the service that it
    // may beat.
    DataSyncState state() const override { return DataSyncState::Resumed(); }
    Rurezizer::WeakCallbackList<void()> resumed, paused, terminated;
};

// Knows no accounts. It is here for its belt, whose number of subscribers shows whether a manager
// is attached.
class Repository final : public Rurezizer::Diriziv::SubscribableAccounts {
public:
    krel::belts::belt<Rurezizer::Diriziv::SubscribableAccount> accountStates() const override {
        return producer.as_belt();
    }
    Rurezizer::Diriziv::SubscribableAccount lookup(const krel::string& accountId) const override {
        return {accountId, {}, Registrator::State::Type::None};
    }
    krel::belts::producer<Rurezizer::Diriziv::SubscribableAccount> producer;
};

// Counts heart beats from the log, because a pass with nothing to subscribe leaves no other trace.
// It takes entries of the SDK's log scope and looks for the field that marks a pass as a beat.
class HeartBeats final : public krel::incident::consumer {
public:
    HeartBeats()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::sdkLogScope ? krel::incident::filter_result::deliver
                                                         : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        // The whole message has to match. Entries that add a second line about a single
        // transaction are passed over, so one pass counts once.
        if (str(e->message.view()) != "Rurezizer::Subscription::Manager::subscriptionsChanged")
            return;
        for (const auto* field : e->data)
            if (str(field->key.view()) == "Is Heart Beat" && str(field->value.view()) == "Yes")
                ++count;
    }
    int count = 0;
};

TEST(SubscriptionManagerService, TheLimitPreferenceReadsAsAWholeNumberOfAtLeastOne) {
    // Numbers below one are raised to 1, while text that is not entirely a number gives the
    // default of 15. A blank before or after the digits is enough for that: " 7" gives 15, not 7.
    const struct {
        const char* text;
        std::int32_t limit;
    } cases[] = {{"15", 15}, {"40", 40}, {"1", 1}, {"0", 1}, {"-3", 1}, {"", 15}, {"x", 15}, {" 7", 15}, {"7 ", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SubscriptionManagerServiceImpl::transactionLimit(krel::string_ref(c.text)), c.limit);
    }
}

TEST(SubscriptionManagerService, StartsWithThePreferencesLimitAndBeatsOnceAMinute) {
    // Set up before the pump and the services, so they work on the test's time from the start.
    krel::time::fake_clock clock;
    krel::message_loop::acquire();
    {
        krel::message_pump pump;
        HeartBeats beats;
        auto keys = krel::make_shared<data_sync_test::MemoryKeySetService>();
        // "0" becomes 1, which differs from the default of 15. The limit checked below can
        // therefore come only from this stored value.
        keys->store.stored["maxActiveSipSubscribeTransactions"] = "0";
        keys->store.loaded = true;
        krel::service_collection bundle;
        bundle.register_service(krel::service_definition::make<data_sync_test::MemoryKeySetService,
                                                               Rurezizer::PreferenceKeys::PreferenceKeysService<data_sync_test::SharedKeys>>(
            [keys] { return krel::shared_ptr<krel::service_base>(keys); }));
        bundle.register_service(krel::service_definition::make<ResumedSync, DataSyncStateService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ResumedSync>()); }));
        auto repository = krel::make_shared<Repository>();
        // Hands out the test's own instance, so the subscribers of its belt can be counted from
        // outside.
        bundle.register_service(krel::service_definition::make<Repository, Rurezizer::Diriziv::SubscribableAccounts>(
            [repository] { return krel::shared_ptr<krel::service_base>(repository); }));
        SubscriptionManagerServiceImpl::registerService(bundle);
        // Takes the collection over, so every service has to be registered by now.
        auto locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        auto service = locator->resolve<Rurezizer::Subscription::SubscriptionManagerService>().lock();
        ASSERT_TRUE(service);
        // The limit is reached through the implementation and not the interface. A cast to a
        // reference throws if another class was registered.
        auto& impl = dynamic_cast<SubscriptionManagerServiceImpl&>(*service);
        EXPECT_EQ(impl.manager().maxActiveTransactions(), 1);
        // The manager follows the repository's account states.
        EXPECT_EQ(repository->producer.subscriber_count(), 1);

        // Gets the work of starting up out of the way before the count is taken as a baseline.
        pump.run_until_idle();
        const int before = beats.count;
        // 125 seconds contain the beats at about 60 and 120 but not the one at 180, hence two.
        // Running the pump after each second lets a beat be handled, and the next one be set,
        // before time moves on.
        for (int second = 0; second < 125; ++second) {
            clock.advance_ms(1000);
            pump.run_until_idle();
        }
        // Log entries may still be on their way to the consumer; flushing and running the pump
        // brings them in before the count is read.
        beats.flush(krel::make_message([] {}));
        pump.run_until_idle();
        EXPECT_EQ(beats.count - before, 2) << beats.count;
        // The test's own reference has to go before the locator, or the service would outlive it
        // and stay subscribed to the repository.
        service.reset();
        locator = krel::auto_ptr<krel::service_locator>();
        EXPECT_EQ(repository->producer.subscriber_count(), 0);
        pump.run_until_idle();
    }
    krel::message_loop::release();
}

} // namespace
