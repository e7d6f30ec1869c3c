// The SIP event subscriptions (SUBSCRIBE/NOTIFY dialogs) that SDK features ask for, one per request:
// each is started only while its account is registered, restarted when it ends, retried with a
// randomised back-off after an error, and dropped or paused when the account loses its diriziv or
// its registration. At most a configured number of SUBSCRIBE transactions run at once; a heart beat
// lets one more through each time, so a stuck transaction cannot hold the others back for ever.
//
// Ownership: the requester holds its record (`addSubscription`'s result); releasing the last
// reference ends the subscription, its SIP dialog and any state notification not yet delivered. The
// manager never keeps a record alive. The owner releases the records it holds before it destroys
// the manager; a record that outlives the manager keeps its SIP subscription but nothing restarts it.
//
// Every re-evaluation is posted (merged while one waits) and every state notification is posted
// through the record's own source, so no requester is called inside a manager operation. Only the
// heart beat runs `subscriptionsChanged` directly.
//
// Thread: the thread of the message loop that carries the SIP stack and the diriziv repository's
// belt (the given dispatcher; the default loop without one); nothing is locked.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_random_fortuna.h"
#include "krel_shared_ptr.h"
#include "krel_string_enum.h"
#include "shared/Diriziv/SubscribableAccounts.h"
#include "shared/Subscription/SubscriptionManagerTypes.h"

namespace Rurezizer::Subscription {

class Manager {
public:
    // The manager's view of a record: Active records want to be subscribed and take part in the
    // transaction count; Inactive ones wait until their account registers again.
    KREL_STRING_ENUM(SubscriptionState, (Initial, 0, "Initial"), (Active, 1, "Active"), (Inactive, 2, "Inactive"));
    // Hard throws the SIP subscription away; Soft keeps it, reset, for a later restart.
    KREL_STRING_ENUM(ResetType, (Hard, 0, "Hard"), (Soft, 1, "Soft"));

    class SubscriptionInfo {
    public:
        SubscriptionInfo(Request request, NotifyCallback notify, StateCallback stateCallback,
                         krel::shared_ptr<krel::message::dispatcher> dispatcher);
        ~SubscriptionInfo();
        SubscriptionInfo(const SubscriptionInfo&) = delete;
        SubscriptionInfo& operator=(const SubscriptionInfo&) = delete;

        const Request& request() const noexcept { return _request; }
        SubscriptionState state() const noexcept { return _state; }
        // Null until the first transaction and after a Hard reset.
        const ::Sip::Subscription* sipSubscription() const noexcept { return _sip.get(); }
        // The back-off after the latest error and the earliest restart (monotonic milliseconds); 0
        // when none.
        std::int32_t retryDelayMs() const noexcept { return _retryDelayMs; }
        std::int64_t retryTimeMs() const noexcept { return _retryTimeMs; }

    private:
        friend class Manager;

        krel::auto_ptr<::Sip::Subscription> _sip;
        std::int32_t _retryDelayMs = 0;
        std::int64_t _retryTimeMs = 0;
        Request _request;
        NotifyCallback _notify;
        StateCallback _stateCallback;
        // Destroyed with the record, which drops the notifications not yet delivered.
        krel::message::source _notifier;
        SubscriptionState _state = SubscriptionState::Initial();
    };

    // Limit 15. `random` draws the back-off jitter and must outlive the manager.
    explicit Manager(krel::random::uniform::generator& random,
                     krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Values below 1 count as 1.
    void setMaxActiveTransactions(std::int32_t limit) noexcept;
    std::int32_t maxActiveTransactions() const noexcept { return _maxActiveTransactions; }

    // A new Active record, or null (Error log entry) when `notify` is empty.
    [[nodiscard]] krel::shared_ptr<SubscriptionInfo> addSubscription(Request request, NotifyCallback notify,
                                                                     StateCallback stateCallback);

    // Follows the repository's account states from now on (the previous repository's subscription
    // ends); the repository also answers which accounts are usable.
    void setSubscribableAccounts(krel::weak_ptr<Diriziv::SubscribableAccounts> repository);

    // Re-evaluates every record: starts new and pending transactions within the limit.
    void subscriptionsChanged(bool heartBeat);

    // Live records (entries whose record is gone are left out).
    std::int32_t subscriptionCount() const noexcept;

private:
    using Record = krel::shared_ptr<SubscriptionInfo>;

    struct Entry {
        const void* key;
        krel::weak_ptr<SubscriptionInfo> record;
    };

    void onAccountState(const Diriziv::SubscribableAccount& account);
    void reset(SubscriptionInfo& record, ResetType type);
    void subscribe(SubscriptionInfo& record);
    void subscriptionStateChanged(const Record& record);
    void fail(SubscriptionInfo& record, const char* reason);
    void postState(SubscriptionInfo& record, State state);
    void postReevaluation();
    void prepareReevaluation();
    void purge();
    Diriziv::SubscribableAccount lookup(const krel::string& accountId) const;
    static bool usable(const Diriziv::SubscribableAccount& account) noexcept;
    krel::array<Record> liveRecords() const;
    static std::int64_t nowMs() noexcept;

    // Sorted by key (the record's address).
    krel::array<Entry> _subscriptions;
    krel::random::uniform::generator& _random;
    std::int32_t _maxActiveTransactions = 15;
    krel::shared_ptr<krel::message::dispatcher> _dispatcher;
    // Posting takes the message out: re-evaluations asked for before it runs are merged into one.
    krel::message::holder _reevaluation;
    krel::weak_ptr<Diriziv::SubscribableAccounts> _repository;
    // Lets the SIP subscriptions' state messages tell whether the manager still lives.
    krel::shared_ptr<Manager*> _self;
    // Declared last: the account-state subscription ends first.
    krel::handle2 _accountStates;
};

} // namespace Rurezizer::Subscription
