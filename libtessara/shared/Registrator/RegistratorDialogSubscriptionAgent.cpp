#include "shared/Registrator/RegistratorDialogSubscriptionAgent.h"

#include <algorithm>

#include "Diriziv_UserAgent.h"
#include "Sip_Subscription.h"
#include "Sip_UserAgent.h"
#include "krel_incident.h"
#include "krel_network_address.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/Account.h"

namespace Registrator {

bool HeartbeatBackoff::due() noexcept {
    if (_wait <= 0)
        return true;
    --_wait;
    return false;
}

void HeartbeatBackoff::failed() noexcept {
    if (_failures < 7)
        ++_failures;
    _wait = std::min((1 << (_failures - 1)) - 1, maxWait);
}

struct DialogSubscriptionAgent::Watched {
    krel::string target;
    krel::auto_ptr<Sip::Subscription> subscription;
    // The state last handled, so that one change is reported once.
    Sip::Subscription::State seen = Sip::Subscription::State::NotSubscribed;
    // Carried over to the subscription made again after a failure.
    HeartbeatBackoff backoff;
    // Ended by a soft reset: kept, and started again by the next heartbeat.
    bool resting = false;
};

DialogSubscriptionAgent::AgentBridge::~AgentBridge() = default;

DialogSubscriptionAgent::DialogSubscriptionAgent(std::unique_ptr<AgentBridge> bridge)
    : _bridge(std::move(bridge)) {}

DialogSubscriptionAgent::~DialogSubscriptionAgent() = default;

void DialogSubscriptionAgent::subscribeForDialogEvents() {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("DialogSubscriptionAgent::subscribeForDialogEvents");
    heartBeatDialogEvents();
}

void DialogSubscriptionAgent::heartBeatDialogEvents() {
    const char* reason = nullptr;
    Diriziv::UserAgent<Diriziv::Sip>* ua = _bridge->diriziv();
    if (!_bridge->hasDiriziv() || !ua)
        reason = "there is no SIP user agent";
    else if (_bridge->getCurrentState() != State::Type::Registered)
        reason = "the account is not registered";
    if (reason) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("DialogSubscriptionAgent::heartBeatDialogEvents\nSkipping because %{}.", reason);
        return;
    }
    // A rebuilt user agent has a new engine: the subscriptions of the old one are dropped and made
    // again on the new one.
    if (ua != _userAgent) {
        if (_userAgent)
            resetDialogEvents(ResetType::Hard());
        _userAgent = ua;
    }
    startMissing(*ua);
}

bool DialogSubscriptionAgent::needsRestart(const Watched& watched) {
    const auto state =
        watched.subscription ? watched.subscription->state() : Sip::Subscription::State::NotSubscribed;
    return !watched.subscription || state == Sip::Subscription::State::Terminated ||
           state == Sip::Subscription::State::Error;
}

bool DialogSubscriptionAgent::inFlight(const Watched& watched) {
    if (!watched.subscription)
        return false;
    const auto state = watched.subscription->state();
    return state == Sip::Subscription::State::Subscribing || state == Sip::Subscription::State::Refreshing;
}

std::unique_ptr<DialogSubscriptionAgent::Watched>
DialogSubscriptionAgent::watch(Diriziv::UserAgent<Diriziv::Sip>& ua, const krel::string& target, bool list) {
    std::unique_ptr<Sip::Uri> uri = ua.parseUri(target);
    if (!uri) {
        if (auto s = Rurezizer::sdkLogScope.log_warning(KREL_LOCATION)) {
            s.message("DialogSubscriptionAgent::watch: not a SIP URI, not subscribed");
            s.add_field("Entity", target);
        }
        return nullptr;
    }
    // An entity of the account's own domain lives on the account's server, which may listen on a port
    // of its own; the entity URI itself carries none.
    const Account& account = _bridge->getAccount();
    if (uri->port.empty() && account.host.port != 0 &&
        uri->host.view() == krel::network::address::host_to_string(account.host, "").view())
        uri->port = krel::stable_array<char>(std::string_view(std::to_string(account.host.port)));
    auto watched = std::make_unique<Watched>();
    watched->target = target;
    krel::auto_ptr<Sip::Subscription::Parameters> parameters(new Sip::Subscription::Parameters());
    parameters->uri = *uri;
    parameters->to = *uri;
    parameters->package = krel::string("dialog");
    parameters->accept.push_back(krel::string("application/dialog-info+xml"));
    if (list) {
        // RFC 4662: the list server answers with multipart/related bodies of RLMI and dialog-info parts.
        parameters->accept.push_back(krel::string("application/rlmi+xml"));
        parameters->accept.push_back(krel::string("multipart/related"));
        parameters->supported.push_back(krel::string("eventlist"));
    }
    Watched* raw = watched.get();
    watched->subscription = ua.core().sipUserAgent().newSubscription(
        std::move(parameters), Sip::Subscription::HeaderCallback(
                                   [this](krel::auto_ptr<krel::xml::tree> contentType, krel::string body) {
                                       _bridge->onDialogNotify(std::move(contentType), std::move(body));
                                   }));
    if (!watched->subscription)
        return nullptr;
    watched->subscription->notifyStateChanged(krel::make_message([this, raw] { onSubscriptionState(*raw); }));
    return watched;
}

void DialogSubscriptionAgent::rest(Watched& watched) {
    if (!watched.subscription)
        return;
    // Withdraws the armed state message and whatever the subscription still had queued.
    watched.subscription->reset();
    watched.seen = Sip::Subscription::State::NotSubscribed;
    watched.backoff.succeeded();
    watched.resting = true;
}

void DialogSubscriptionAgent::silence(Watched& watched) {
    if (watched.subscription)
        watched.subscription->resetSilently();
    watched.resting = true;
}

bool DialogSubscriptionAgent::wake(Watched& watched) {
    if (!watched.resting || !watched.subscription)
        return false;
    watched.resting = false;
    // Armed first: the SUBSCRIBE that leaves now is a state change of its own.
    watched.subscription->notifyStateChanged(
        krel::make_message([this, raw = &watched] { onSubscriptionState(*raw); }));
    watched.subscription->subscribe();
    return true;
}

void DialogSubscriptionAgent::reportWaiting(const krel::string& entity) {
    Rurezizer::BusyLampField::DialogInfo info;
    info.updateType = Rurezizer::BusyLampField::UpdateType::WaitingForFirstStatusUpdate;
    info.accountId = krel::stable_array<char>(_bridge->getAccount().id().view());
    info.entity = krel::stable_array<char>(entity.view());
    _bridge->handleIncomingDialogInfo(info);
}

void DialogSubscriptionAgent::onSubscriptionState(Watched& watched) {
    Sip::Subscription& subscription = *watched.subscription;
    subscription.notifyStateChanged(
        krel::make_message([this, raw = &watched] { onSubscriptionState(*raw); }));
    const auto state = subscription.state();
    if (state == watched.seen)
        return;
    watched.seen = state;
    if (state == Sip::Subscription::State::Subscribed)
        watched.backoff.succeeded();
    if (state == Sip::Subscription::State::Terminated) {
        reportWaiting(watched.target);
    } else if (state == Sip::Subscription::State::Error) {
        watched.backoff.failed();
        const bool notFound = subscription.lastResponseCode().view() == krel::string_ref("404");
        _bridge->onEntityError(watched.target.view(),
                               notFound ? EntityErrorCode::NotFound() : EntityErrorCode::GeneralError());
    }
}

// ---- one subscription to a server-side list

DialogSubscriptionAgentAggregate::DialogSubscriptionAgentAggregate(krel::string listUri,
                                                                   std::unique_ptr<AgentBridge> bridge)
    : DialogSubscriptionAgent(std::move(bridge)), _listUri(std::move(listUri)) {}

DialogSubscriptionAgentAggregate::~DialogSubscriptionAgentAggregate() = default;

void DialogSubscriptionAgentAggregate::resetDialogEvents(ResetType type) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("DialogSubscriptionAgentAggregate::resetDialogEvents");
        s.add_field("Reset Type", type.to_string());
        s.add_field("Subscription State", _subscription && _subscription->subscription
                                              ? Sip::Subscription::stateName(_subscription->subscription->state())
                                              : "nullptr");
    }
    if (_subscription)
        rest(*_subscription);
    if (type.get() == ResetType::id::Hard)
        _subscription.reset();
}

void DialogSubscriptionAgentAggregate::dropSilently() {
    if (_subscription)
        silence(*_subscription);
    _subscription.reset();
}

void DialogSubscriptionAgentAggregate::startMissing(Diriziv::UserAgent<Diriziv::Sip>& ua) {
    if (_subscription && wake(*_subscription))
        return;
    if (_subscription && !needsRestart(*_subscription))
        return;
    HeartbeatBackoff backoff;
    if (_subscription) {
        if (!_subscription->backoff.due())
            return;
        backoff = _subscription->backoff;
    }
    _subscription.reset();
    _subscription = watch(ua, bridge().fullEntityUri(_listUri.view()), true);
    if (_subscription)
        _subscription->backoff = backoff;
}

// ---- one subscription per monitored entry

DialogSubscriptionAgentSeparate::DialogSubscriptionAgentSeparate(std::unique_ptr<AgentBridge> bridge)
    : DialogSubscriptionAgent(std::move(bridge)) {}

DialogSubscriptionAgentSeparate::~DialogSubscriptionAgentSeparate() = default;

void DialogSubscriptionAgentSeparate::resetDialogEvents(ResetType type) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("DialogSubscriptionAgentSeparate::resetDialogEvents");
        s.add_field("Reset Type", type.to_string());
        s.add_field("Active Subscription Count", static_cast<std::int64_t>(_subscriptions.size()));
    }
    // The reports go out after the walk: the owner may act on them.
    std::vector<krel::string> waiting;
    waiting.reserve(_subscriptions.size());
    for (auto& [entry, watched] : _subscriptions) {
        if (!watched)
            continue;
        rest(*watched);
        waiting.push_back(watched->target);
    }
    if (type.get() == ResetType::id::Hard)
        _subscriptions.clear();
    for (const krel::string& entity : waiting)
        reportWaiting(entity);
}

void DialogSubscriptionAgentSeparate::dropSilently() {
    for (auto& [entry, watched] : _subscriptions)
        if (watched)
            silence(*watched);
    _subscriptions.clear();
}

void DialogSubscriptionAgentSeparate::updateMonitoredList(
    const std::vector<krel::stable_array<char>>& entries) {
    _entries = entries;
    // Entries that left the list lose their subscription now; new ones wait for the next heartbeat.
    for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
        const bool kept =
            std::any_of(_entries.begin(), _entries.end(), [&](const krel::stable_array<char>& e) {
                return std::string_view(e.view()) == it->first;
            });
        it = kept ? std::next(it) : _subscriptions.erase(it);
    }
}

void DialogSubscriptionAgentSeparate::startMissing(Diriziv::UserAgent<Diriziv::Sip>& ua) {
    const std::int64_t limit = bridge().maxActiveSubscribeTransactions();
    std::int64_t active = 0;
    for (const auto& [entry, watched] : _subscriptions)
        if (watched && inFlight(*watched))
            ++active;
    for (const krel::stable_array<char>& entry : _entries) {
        if (limit > 0 && active >= limit)
            break;
        const std::string key(std::string_view(entry.view()));
        auto found = _subscriptions.find(key);
        if (found != _subscriptions.end() && found->second && wake(*found->second)) {
            ++active;
            continue;
        }
        if (found != _subscriptions.end() && found->second && !needsRestart(*found->second))
            continue;
        HeartbeatBackoff backoff;
        if (found != _subscriptions.end()) {
            if (found->second) {
                if (!found->second->backoff.due())
                    continue;
                backoff = found->second->backoff;
            }
            _subscriptions.erase(found);
        }
        std::unique_ptr<Watched> watched = watch(ua, bridge().fullEntityUri(entry.view()), false);
        if (!watched)
            continue;
        watched->backoff = backoff;
        if (inFlight(*watched))
            ++active;
        _subscriptions.emplace(key, std::move(watched));
    }
}

} // namespace Registrator
