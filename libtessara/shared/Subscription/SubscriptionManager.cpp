/*
 * Turns posted changes into SIP transactions: a new record, an account report or a SIP state
 * change only updates a record and posts a pass, and `subscriptionsChanged` then decides what to
 * start. Account reports switch an account's records between Active and Inactive through `reset`
 * and `subscribe`. The pass counts the running transactions, creates SIP subscriptions for Active
 * records without one, then restarts kept ones whose back-off is over. Each start runs
 * `subscriptionStateChanged`, which hooks up the next state message, tells the requester, sets the
 * back-off and posts another pass, closing the loop.
 */
#include "shared/Subscription/SubscriptionManager.h"

#include <algorithm>
#include <utility>

#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer::Subscription {

namespace {

constexpr const char* addSubscriptionName = "Rurezizer::Subscription::Manager::addSubscription";
constexpr const char* resetName = "Rurezizer::Subscription::Manager::reset";
constexpr const char* subscribeName = "Rurezizer::Subscription::Manager::subscribe";
constexpr const char* stateChangedName = "Rurezizer::Subscription::Manager::subscriptionStateChanged";
constexpr const char* subscriptionsChangedName = "Rurezizer::Subscription::Manager::subscriptionsChanged";

// The back-off after an error: about 30 to 60 s after the first, growing by 30 to 60 s with each
// further one, never beyond 300 s.
constexpr std::int32_t backoffStepMs = 30000;
constexpr std::uint32_t backoffJitterMs = 30000;
constexpr std::int32_t backoffCeilingMs = 270000;

// For log fields only: a record has no SIP subscription before its first transaction or after a
// Hard reset, so null gets a text of its own.
const char* sipStateText(const ::Sip::Subscription* sip) noexcept {
    return sip ? ::Sip::Subscription::stateName(sip->state()) : "nullptr";
}

krel::string joinedLines(const krel::array<krel::string>& items) {
    krel::string out;
    for (const krel::string& item : items) {
        if (!out.empty())
            out.append(krel::string_ref("\n"));
        out.append(item.view());
    }
    return out;
}

krel::string contentTypeText(const krel::mime::content_type& type) {
    krel::string out;
    type.append_to(out);
    return out;
}

// `Error` leaves the switch and shares the final return, which also catches a value outside the
// listed states.
State requesterState(::Sip::Subscription::State state) noexcept {
    using S = ::Sip::Subscription::State;
    switch (state) {
    case S::NotSubscribed: return State::NotSubscribed();
    case S::Subscribing: return State::Subscribing();
    case S::Subscribed: return State::Subscribed();
    case S::Refreshing: return State::Refreshing();
    case S::Terminated: return State::Terminated();
    case S::Error: break;
    }
    return State::Error();
}

// These two states are the ones that occupy a place under the transaction limit; an established
// subscription occupies none.
bool inTransaction(const ::Sip::Subscription& sip) noexcept {
    const ::Sip::Subscription::State s = sip.state();
    return s == ::Sip::Subscription::State::Subscribing || s == ::Sip::Subscription::State::Refreshing;
}

} // namespace

Manager::SubscriptionInfo::SubscriptionInfo(Request request, NotifyCallback notify, StateCallback stateCallback,
                                            krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _request(std::move(request)),
      _notify(std::move(notify)),
      _stateCallback(std::move(stateCallback)),
      _notifier(std::move(dispatcher)) {}

Manager::SubscriptionInfo::~SubscriptionInfo() = default;

// `_dispatcher` is declared before `_reevaluation` and so is initialised first: the argument is
// copied there before it is moved here. Swapping the two members would leave `_dispatcher` with a
// moved-from pointer.
Manager::Manager(krel::random::uniform::generator& random, krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _random(random),
      _dispatcher(dispatcher),
      _reevaluation(std::move(dispatcher)),
      _self(krel::make_shared<Manager*>(this)) {
    prepareReevaluation();
}

Manager::~Manager() {
    // Account reports stop first, then the shared pointer is nulled: a state message that has
    // already locked `_self` still finds no manager to call.
    _accountStates = krel::handle2();
    *_self = nullptr;
}

// With a limit of 0 a posted pass would stop even with nothing running, since min(0, 0) already
// reaches the limit.
void Manager::setMaxActiveTransactions(std::int32_t limit) noexcept { _maxActiveTransactions = std::max(limit, 1); }

// The message re-arms the holder before it runs the pass. State changes inside the pass post
// again, and that post needs a fresh message to take out; re-arming afterwards would lose it.
void Manager::prepareReevaluation() {
    _reevaluation = krel::make_message([this] {
        prepareReevaluation();
        subscriptionsChanged(false);
    });
}

void Manager::postReevaluation() { _reevaluation.post(); }

// Compacts in place and keeps the order, so the array stays sorted by key. With live, expired,
// live entries, the third moves to index 1, `kept` ends at 2 and one entry is erased.
void Manager::purge() {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _subscriptions.size(); ++i)
        if (!_subscriptions[i].record.expired()) {
            if (kept != i)
                _subscriptions[kept] = std::move(_subscriptions[i]);
            ++kept;
        }
    _subscriptions.erase(kept, _subscriptions.size() - kept);
}

// The result holds strong references, so a caller can walk it while requesters release records or
// `_subscriptions` changes.
krel::array<Manager::Record> Manager::liveRecords() const {
    krel::array<Record> out;
    for (const Entry& e : _subscriptions)
        if (Record r = e.record.lock())
            out.push_back(std::move(r));
    return out;
}

std::int32_t Manager::subscriptionCount() const noexcept {
    std::int32_t n = 0;
    for (const Entry& e : _subscriptions)
        if (!e.record.expired())
            ++n;
    return n;
}

// The division by a million turns the counter's nanoseconds into the milliseconds that
// `_retryTimeMs` is compared in.
std::int64_t Manager::nowMs() noexcept { return krel::time::performance_counter() / 1'000'000; }

// Nothing is sent from here: the record becomes Active whatever its account's state, and the
// posted pass starts it once the account is usable. The request is logged first because it is
// moved into the record below.
krel::shared_ptr<Manager::SubscriptionInfo> Manager::addSubscription(Request request, NotifyCallback notify,
                                                                     StateCallback stateCallback) {
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message(addSubscriptionName);
        s.add_field("AccountId", request.accountId);
        s.add_field("Request Uri", request.requestUri);
        s.add_field("To ", request.to);
        s.add_field("Package ", request.package);
        krel::array<krel::string> accept;
        for (const krel::mime::content_type& type : request.accept)
            accept.push_back(contentTypeText(type));
        s.add_field("Accept", joinedLines(accept));
        s.add_field("Supported", joinedLines(request.supported));
    }
    if (!notify) {
        if (auto s = sdkLogScope.log_error(KREL_LOCATION)) {
            s.message("%{}\nPrecondition failure.", addSubscriptionName);
            s.add_field("Reason", "notify.is_null()");
        }
        return {};
    }
    // With expired entries gone, the remaining keys are addresses of live records, so the new
    // record's address cannot equal one of them.
    purge();
    Record record = krel::make_shared<SubscriptionInfo>(std::move(request), std::move(notify), std::move(stateCallback),
                                                        _dispatcher);
    record->_state = SubscriptionState::Active();
    const void* key = record.get();
    std::int32_t at = 0;
    // Finds the first entry whose key is not below the new one. `std::less` gives a total order
    // over unrelated pointers, which the plain operator does not promise.
    while (at < _subscriptions.size() && std::less<const void*>()(_subscriptions[at].key, key))
        ++at;
    _subscriptions.insert(at, Entry{key, krel::weak_ptr<SubscriptionInfo>(record)});
    postReevaluation();
    return record;
}

// The old account subscription ends before the repository is replaced. If the new one is already
// gone, no reports arrive and `lookup` answers with a default account.
void Manager::setSubscribableAccounts(krel::weak_ptr<Diriziv::SubscribableAccounts> repository) {
    _accountStates = krel::handle2();
    _repository = std::move(repository);
    if (krel::shared_ptr<Diriziv::SubscribableAccounts> r = _repository.lock())
        _accountStates = r->accountStates().subscribe(
            [this](const Diriziv::SubscribableAccount& account) { onAccountState(account); });
}

Diriziv::SubscribableAccount Manager::lookup(const krel::string& accountId) const {
    if (krel::shared_ptr<Diriziv::SubscribableAccounts> r = _repository.lock())
        return r->lookup(accountId);
    return {};
}

// Both parts matter: the pass calls through `diriziv` without a further check, and a transaction
// may start only while the account is registered.
bool Manager::usable(const Diriziv::SubscribableAccount& account) noexcept {
    return account.diriziv && account.state == Registrator::State::Type::Registered;
}

void Manager::onAccountState(const Diriziv::SubscribableAccount& account) {
    using T = Registrator::State::Type;
    enum class Action { None, Hard, Soft, Subscribe } action = Action::None;
    // A missing `diriziv` outranks the state, because the SIP subscriptions made through it must
    // go. States not named here, such as one between unregistered and registered, leave the
    // records alone.
    if (!account.diriziv)
        action = Action::Hard;
    else if (account.state == T::NotRegistered || account.state == T::Unauthorized || account.state == T::Error)
        action = Action::Soft;
    else if (account.state == T::Registered)
        action = Action::Subscribe;
    if (action == Action::None)
        return;
    bool any = false;
    for (const Record& record : liveRecords()) {
        if (record->_request.accountId.view() != account.accountId.view())
            continue;
        any = true;
        switch (action) {
        case Action::Hard: reset(*record, ResetType::Hard()); break;
        case Action::Soft: reset(*record, ResetType::Soft()); break;
        case Action::Subscribe: subscribe(*record); break;
        case Action::None: break;
        }
    }
    // Records still Active (asked for before the account had a diriziv, or while it was registering)
    // are not touched by `subscribe`; without a pass of their own they would wait for the next heart
    // beat.
    if (any && action == Action::Subscribe)
        postReevaluation();
}

void Manager::reset(SubscriptionInfo& record, ResetType type) {
    if (record._state != SubscriptionState::Active())
        return;
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message(resetName);
        s.add_field("AccountId", record._request.accountId);
        s.add_field("Uri", record._request.requestUri);
        s.add_field("Reset Type", type.to_string());
        s.add_field("Subscription State", sipStateText(record._sip.get()));
    }
    if (record._sip) {
        // The SIP state is read before the reset below changes it, so a requester whose
        // subscription was already NotSubscribed is not told again.
        if (record._stateCallback && record._sip->state() != ::Sip::Subscription::State::NotSubscribed)
            postState(record, State::NotSubscribed());
        record._sip->reset();
        // After a Hard reset the record counts as a new transaction and gets its SIP subscription
        // from the `diriziv` the account has then; after a Soft one it counts as pending and the
        // kept object is restarted.
        if (type == ResetType::Hard())
            record._sip.reset();
        // A retry time of 0 is in the past for the pass, so an earlier error does not delay the
        // restart once the account is back.
        record._retryDelayMs = 0;
        record._retryTimeMs = 0;
    }
    record._state = SubscriptionState::Inactive();
    postReevaluation();
}

// Only marks the record; the posted pass does the starting. This is also the way back for records
// that `fail` made Inactive: the next Registered report of their account tries them again.
void Manager::subscribe(SubscriptionInfo& record) {
    if (record._state == SubscriptionState::Active())
        return;
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message(subscribeName);
        s.add_field("Uri", record._request.requestUri);
        s.add_field("Subscription State", sipStateText(record._sip.get()));
    }
    record._state = SubscriptionState::Active();
    postReevaluation();
}

// Runs directly after each start and later from the SIP subscription's own message. The caller
// must make sure that `_sip` is set.
void Manager::subscriptionStateChanged(const Record& record) {
    ::Sip::Subscription& sip = *record->_sip;
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message(stateChangedName);
        s.add_field("Uri", record->_request.requestUri);
        s.add_field("Subscription State", sipStateText(&sip));
    }
    // The SIP subscription posts this once per change: a new one goes in for the next. It reaches
    // the record and the manager weakly, since either may be gone by the time it runs.
    sip.notifyStateChanged(krel::make_message(
        [weakRecord = krel::weak_ptr<SubscriptionInfo>(record), weakSelf = krel::weak_ptr<Manager*>(_self)] {
            krel::shared_ptr<Manager*> self = weakSelf.lock();
            Record r = weakRecord.lock();
            // A Hard reset may have dropped `_sip` between the posting and the running of this
            // message, so it is checked along with both lifetimes.
            if (self && *self && r && r->_sip)
                (*self)->subscriptionStateChanged(r);
        }));
    // Kept in a local because the `reset` calls below change the SIP state, while the requester
    // and the switch need the one that was reported.
    const ::Sip::Subscription::State state = sip.state();
    if (record->_stateCallback)
        postState(*record, requesterState(state));
    switch (state) {
    case ::Sip::Subscription::State::Subscribed:
        // Success clears the back-off, so the next error starts again from the first step.
        record->_retryDelayMs = 0;
        record->_retryTimeMs = 0;
        break;
    case ::Sip::Subscription::State::Terminated:
        // Restarted on the next pass as a pending transaction.
        sip.reset();
        break;
    case ::Sip::Subscription::State::Error: {
        sip.reset();
        const std::int32_t r1 = static_cast<std::int32_t>(_random(backoffJitterMs));
        const std::int32_t r2 = static_cast<std::int32_t>(_random(backoffJitterMs));
        // With r1 = 10000 and r2 = 5000, a first error gives min(280000, 0 + 35000) = 35 s. From a
        // delay of 260000 the sum is 295000, so the cap of 280 s applies. The cap has its own
        // jitter, which keeps records that have reached it from retrying in step.
        record->_retryDelayMs = std::min(backoffCeilingMs + r1, record->_retryDelayMs + backoffStepMs + r2);
        // No timer is set for this moment: the first pass that runs after it, at the latest a
        // heart beat, finds the record due.
        record->_retryTimeMs = nowMs() + record->_retryDelayMs;
        break;
    }
    default: break;
    }
    // Any change may have freed a place under the limit or made this record ready for a restart.
    postReevaluation();
}

// Inactive rather than backed off: a request that cannot be parsed or created would fail the same
// way on every pass, so it waits for its account's next Registered report.
void Manager::fail(SubscriptionInfo& record, const char* reason) {
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("%{}\n%{}", subscriptionsChangedName, reason);
        s.add_field("Uri", record._request.requestUri);
    }
    record._state = SubscriptionState::Inactive();
    if (record._stateCallback)
        postState(record, State::Error());
}

// The message carries its own copies of the callback and the state and does not refer to the
// record. Callers check first that there is a callback.
void Manager::postState(SubscriptionInfo& record, State state) {
    record._notifier.post(krel::make_message([callback = record._stateCallback, state] { callback(state); }));
}

void Manager::subscriptionsChanged(bool heartBeat) {
    purge();
    const krel::array<Record> records = liveRecords();
    std::int32_t active = 0, activeTransactions = 0, pendingTransactions = 0, newTransactions = 0;
    for (const Record& r : records) {
        if (r->_state != SubscriptionState::Active())
            continue;
        ++active;
        // Counted before the account check: a transaction in progress takes a place even if its
        // account has just become unusable.
        if (r->_sip && inTransaction(*r->_sip)) {
            ++activeTransactions;
            continue;
        }
        if (!usable(lookup(r->_request.accountId)))
            continue;
        // New means no SIP subscription yet, pending means one at rest. Pending includes records
        // still in back-off, as the count only decides whether the second loop is worth running.
        if (!r->_sip)
            ++newTransactions;
        else if (r->_sip->state() == ::Sip::Subscription::State::NotSubscribed)
            ++pendingTransactions;
    }
    const std::int32_t total = records.size();
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message(subscriptionsChangedName);
        s.add_field("Subscriptions", "----");
        s.add_field("Total Subscription Count", total);
        s.add_field("Active Subscription Count", active);
        s.add_field("Inactive Subscription Count", total - active);
        s.add_field("Transactions", "----");
        s.add_field("Active Transaction Count", activeTransactions);
        s.add_field("New Transaction Count", newTransactions);
        s.add_field("Pending Transaction Count", pendingTransactions);
        s.add_field("----", "----");
        s.add_field("Is Heart Beat", heartBeat ? "Yes" : "No");
    }
    const std::int32_t limit = _maxActiveTransactions;
    // With a limit of 15 and 15 running, a posted pass gets 15 and stops, while a heart beat gets
    // min(15, 14) = 14 and may start one more. With 3 running both get 3, so the heart beat gains
    // nothing when places are free.
    std::int32_t running = std::min(activeTransactions, limit - (heartBeat ? 1 : 0));
    if (running >= limit) {
        if (auto s = sdkLogScope.log_debug(KREL_LOCATION))
            s.message("%{}\nMax active transaction count limit reached.", subscriptionsChangedName);
        return;
    }

    // New records come before pending ones and may use up every free place; the pending ones then
    // wait for a later pass.
    if (newTransactions > 0) {
        for (const Record& r : records) {
            if (r->_state != SubscriptionState::Active() || r->_sip)
                continue;
            const Diriziv::SubscribableAccount account = lookup(r->_request.accountId);
            if (!usable(account))
                continue;
            // Both addresses are parsed before anything is created, and a failure moves on without
            // using a place.
            std::unique_ptr<::Sip::Uri> uri = account.diriziv->parseUri(r->_request.requestUri);
            if (!uri) {
                fail(*r, "Failed to parse request URI.");
                continue;
            }
            std::unique_ptr<::Sip::Uri> to = account.diriziv->parseUri(r->_request.to);
            if (!to) {
                fail(*r, "Failed to parse requested To header.");
                continue;
            }
            if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
                s.message("%{}\nInitiating new transaction.", subscriptionsChangedName);
                s.add_field("Uri", r->_request.requestUri);
            }
            Diriziv::Diriziv::SubscriptionRequest request;
            request.uri = std::move(*uri);
            request.to = std::move(*to);
            request.package = r->_request.package;
            for (const krel::mime::content_type& type : r->_request.accept)
                request.accept.push_back(contentTypeText(type));
            for (const krel::string& tag : r->_request.supported)
                request.supported.push_back(tag);
            // Copied, not moved: the record needs its callback again if a Hard reset makes it
            // start anew.
            request.notify = r->_notify;
            r->_sip = account.diriziv->createSubscription(std::move(request));
            if (!r->_sip) {
                fail(*r, "Failed to initiate new transaction.");
                continue;
            }
            ++running;
            // Installs the first state message; without this call later changes of the new
            // subscription would not reach the manager.
            subscriptionStateChanged(r);
            if (running >= limit)
                return;
        }
    }

    if (pendingTransactions > 0 && running < limit) {
        // Read once, so all records are measured against the same moment.
        const std::int64_t now = nowMs();
        krel::array<Record> due;
        for (const Record& r : records)
            if (r->_state == SubscriptionState::Active() && r->_sip &&
                r->_sip->state() == ::Sip::Subscription::State::NotSubscribed && r->_retryTimeMs <= now &&
                usable(lookup(r->_request.accountId)))
                due.push_back(r);
        // The longest overdue go first when places are short; records without a back-off have time
        // 0 and lead. Equal times keep the order of the record list.
        std::stable_sort(due.begin(), due.end(),
                         [](const Record& a, const Record& b) { return a->_retryTimeMs < b->_retryTimeMs; });
        for (const Record& r : due) {
            if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
                s.message("%{}\nInitiating pending transaction.", subscriptionsChangedName);
                s.add_field("Uri", r->_request.requestUri);
            }
            r->_sip->subscribe();
            // Reports the state after the restart at once and puts in a message for the next
            // change.
            subscriptionStateChanged(r);
            if (++running >= limit)
                return;
        }
    }
}

} // namespace Rurezizer::Subscription
