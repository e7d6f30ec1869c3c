#include "shared/Call/IncomingCallPolicy.h"

#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/RejectReason.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace Call {

namespace {

using Rurezizer::EventHistory::CallEvent;

constexpr char rejectCall[] = "rejectCall";
constexpr char forwardCall[] = "forwardCall";
constexpr char answerImmediately[] = "answerImmediately";

// A stored whole number; empty or anything else reads as 0, as the interval setting is defined.
std::int32_t wholeNumber(krel::string_ref text) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end ? value : 0;
}

// A forward target is a telephone number or an address with a "sip:", "sips:" or "tel:" scheme. The
// peer-address parser files any other non-empty text (a bare name such as "reception") as a uri too,
// but such a text names nobody a call can be forwarded to, so it counts as no forwarding.
bool isAddress(const krel::generic_peer_address& target) {
    if (target.kind == krel::generic_peer_address::phone_number)
        return true;
    if (target.kind != krel::generic_peer_address::uri)
        return false;
    const krel::string_ref text = target.text.view();
    for (const char* scheme : {"sip:", "sips:", "tel:"}) {
        const krel::string_ref prefix(scheme);
        if (text.size() >= prefix.size() && krel::string_ref(text.data(), prefix.size()) == prefix)
            return true;
    }
    return false;
}

// Runs on every way out of onIncomingCall, exactly once: the event's custom alert, then the answer.
class CompletionGuard {
public:
    CompletionGuard(krel::callback<void(bool)> done, const bool& notifyUser, IncomingCallPolicy::EventPointer event,
                    const IncomingCallPolicy::Environment& environment)
        : _done(std::move(done)), _notifyUser(notifyUser), _event(std::move(event)), _environment(environment) {}
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;

    ~CompletionGuard() {
        // A throwing alert or completion must not leave a destructor; the caller's answer is still
        // given when the alert fails.
        try {
            if (_event && _environment.showCustomAlert) {
                const krel::json::object* alert = _event->transientData.find(krel::string_ref(CallEvent::customAlertKey));
                const krel::string* text = alert ? alert->string_if() : nullptr;
                if (text && !text->empty())
                    _environment.showCustomAlert(*text);
            }
        } catch (...) {
        }
        try {
            if (_done)
                _done(_notifyUser);
        } catch (...) {
        }
        _event = nullptr;
    }

private:
    krel::callback<void(bool)> _done;
    const bool& _notifyUser;
    IncomingCallPolicy::EventPointer _event;
    const IncomingCallPolicy::Environment& _environment;
};

} // namespace

IncomingCallPolicy::IncomingCallPolicy(const void* key, Environment environment)
    : _key(key), _environment(std::move(environment)) {}

IncomingCallPolicy::Environment IncomingCallPolicy::sdkEnvironment() {
    using Keys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    Environment environment;
    environment.settings = [] {
        Settings settings;
        const auto service = Rurezizer::SdkServiceHolder::get<Keys>().lock();
        if (!service)
            return settings;
        const auto& keys = service->keys();
        settings.locationPolicy = keys.locationPolicy.getStringValue();
        settings.locationPolicyIntervalSeconds = keys.locationPolicyIntervalSeconds.getStringValue();
        settings.forwardingEnabled = keys.forwardingEnabled.getCurrentValue();
        settings.forwardingNumber = keys.forwardingNumber.getStringValue();
        settings.smartContactsVideoFilter = keys.smartContactsVideoFilter.getStringValue();
        return settings;
    };
    environment.locationEngine = []() -> Rurezizer::LocationEngine* {
        Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        return context ? context->locationEngine() : nullptr;
    };
    environment.account = [](krel::string_ref accountId) -> const Registrator::Account* {
        Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
        return agents ? agents->accountById(accountId) : nullptr;
    };
    environment.hasNetworkConstraint = [](const Registrator::Account& account) {
        Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
        return agents && agents->hasNetworkConstraint(account);
    };
    environment.isCommunicationAllowed = [](const Registrator::Account& account) {
        Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
        return !agents || agents->isCommunicationAllowed(account);
    };
    environment.defaultAccountId = []() -> krel::optional<krel::string> {
        const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        if (!accounts)
            return {};
        const auto id = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
        if (!id)
            return {};
        return krel::string(id->view());
    };
    environment.redirection = []() -> Redirection::Manager* {
        // The service outlives this turn: the registry holds it for the context's life.
        return Rurezizer::SdkServiceHolder::get<Redirection::Manager>().lock().get();
    };
    environment.createEvent = [](krel::string_ref accountId, const Rurezizer::EventHistory::StreamParty& party) {
        return createOutgoingCallEvent(accountId, party);
    };
    environment.showCustomAlert = [](const krel::string& text) {
        Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        if (SoftphoneAppInterface* application = context ? context->appInterface() : nullptr)
            application->showCustomAlert(text);
    };
    return environment;
}

void IncomingCallPolicy::onIncomingCall(Base& call, krel::callback<void(bool)> done) {
    const EventPointer event = call.event();
    bool notifyUser = false;
    const CompletionGuard guard(std::move(done), notifyUser, event, _environment);

    const Settings settings = _environment.settings ? _environment.settings() : Settings{};
    if (settings.locationPolicy.view() != krel::string_ref("none")) {
        if (Rurezizer::LocationEngine* engine = _environment.locationEngine ? _environment.locationEngine() : nullptr) {
            Rurezizer::LocationEngine::SubscriptionOptions options;
            options.minimumIntervalSeconds = wholeNumber(settings.locationPolicyIntervalSeconds.view());
            options.option = 0;
            // The subscription outlives this policy object (the handler makes one per call): it keeps
            // its own copy of the update, never a reference back into the policy.
            options.callback = [update = _environment.locationUpdate](
                                   const krel::optional<Rurezizer::Location>& location) mutable {
                if (update)
                    update(location);
            };
            // One subscription per key: a second call while the first still wants positions shares it.
            (void)engine->subscribeForLocationChanges(_key, std::move(options));
        }
    }

    const State::Type state = call.state();
    if (state == State::IncomingIgnored || state == State::IncomingRejected)
        return;

    const Registrator::Account* account = _environment.account ? _environment.account(call.accountId().view()) : nullptr;
    if (account && _environment.hasNetworkConstraint && _environment.hasNetworkConstraint(*account) &&
        _environment.isCommunicationAllowed && !_environment.isCommunicationAllowed(*account)) {
        (void)call.rejectIncoming(
            RejectReason(krel::string(krel::string_ref("Communication on current network not allowed")),
                         RejectReason::Type::Network()));
        return;
    }

    if (!event) {
        notifyUser = true;
        return;
    }
    event->setAttribute(krel::string_ref(CallEvent::locationPolicyKey), settings.locationPolicy.view());

    const krel::string_ref action = event->attribute(krel::string_ref(CallEvent::incomingCallActionKey)).value.view();
    if (action == krel::string_ref(rejectCall)) {
        (void)call.rejectIncoming(RejectReason(krel::string(krel::string_ref("Rejected via Incoming Call Rewriter")),
                                               RejectReason::Type::Rewriter()));
        return;
    }
    if (action == krel::string_ref(forwardCall)) {
        const krel::string target(event->attribute(krel::string_ref(CallEvent::incomingCallActionParamKey)).value.view());
        if (forward(event, target.view()))
            return;
    } else if (action == krel::string_ref(answerImmediately)) {
        call.fireStateChangedAfter(0);
    }

    krel::generic_peer_address target;
    if (account && account->forwardingEnabled)
        target = account->forwardingNumber;
    if (!isAddress(target) && settings.forwardingEnabled)
        target = krel::generic_peer_address::parse(krel::string(settings.forwardingNumber.view()));
    if (!isAddress(target)) {
        notifyUser = true;
        return;
    }
    // Forwarding is configured, so the user is not to see the call; but a hidden call nobody forwards
    // would ring unseen until the caller gives up. A pushed call is forwarded by the push agent that
    // attaches its INVITE, and a call already in a forward flow is on its way; any other call is
    // forwarded from here, and when that cannot start the user is told of the call after all.
    if (call.asSipPushed())
        return;
    if (Redirection::Manager* manager = _environment.redirection ? _environment.redirection() : nullptr)
        if (manager->isForwardSource(event))
            return;
    if (forward(event, target.text.view()))
        return;
    notifyUser = true;
}

bool IncomingCallPolicy::forward(const EventPointer& event, krel::string_ref target) {
    if (target.empty())
        return false;
    const krel::optional<krel::string> accountId = _environment.defaultAccountId ? _environment.defaultAccountId()
                                                                                 : krel::optional<krel::string>();
    if (!accountId)
        return false;
    Redirection::Manager* manager = _environment.redirection ? _environment.redirection() : nullptr;
    if (!manager || manager->getState() == Redirection::RedirectState::InProgress())
        return false;
    if (!_environment.createEvent)
        return false;

    manager->setForwardSource(event);
    // The manager refuses a source it cannot forward (not in the repository, no longer offered); the
    // call then goes on as one without a forward rather than being hidden with nobody forwarding it.
    if (!manager->isForwardSource(event))
        return false;
    // A forward left waiting for its destination would take the next number the user dials as one
    // (the handler completes a waiting forward with it), so a forward that cannot go out now is
    // dropped again.
    EventPointer destination = _environment.createEvent(accountId->view(), Rurezizer::EventHistory::StreamParty(target));
    if (!destination) {
        manager->cancelRedirect();
        return false;
    }
    destination->direction = Rurezizer::EventHistory::DirectionOutgoing;
    destination->markModified();
    manager->completeForward(std::move(destination));
    if (!manager->isForwardSource(event))
        return false;
    if (manager->getState() == Redirection::RedirectState::SourceAssigned()) {
        manager->cancelRedirect();
        return false;
    }
    return true;
}

bool IncomingCallPolicy::allowsVideoWithParty(bool smartContactsEnabled, const krel::generic_peer_address& party,
                                              bool remoteIsSmart, const Registrator::Account& account) {
    const Settings settings = _environment.settings ? _environment.settings() : Settings{};
    krel::optional<bool> ignoreDomain;
    krel::optional<std::int32_t> minimum;
    const std::string_view ignoreText =
        Registrator::AccountValues::keyText(account.document(), "ignoreRemoteUserDomain");
    if (!ignoreText.empty())
        ignoreDomain = Registrator::preferenceBoolean(ignoreText);
    const std::string_view minimumText =
        Registrator::AccountValues::keyText(account.document(), "minNumberLengthToIgnoreRemoteUserDomain");
    if (!minimumText.empty()) {
        std::int32_t value = 0;
        const auto [stop, error] = std::from_chars(minimumText.data(), minimumText.data() + minimumText.size(), value);
        if (error == std::errc() && stop == minimumText.data() + minimumText.size())
            minimum = value;
    }
    return videoAllowed(settings.smartContactsVideoFilter.view(), smartContactsEnabled, party, remoteIsSmart,
                        ignoreDomain, minimum);
}

bool IncomingCallPolicy::videoAllowed(krel::string_ref filter, bool smartContactsEnabled,
                                      const krel::generic_peer_address& party, bool remoteIsSmart,
                                      krel::optional<bool> ignoreRemoteUserDomain,
                                      krel::optional<std::int32_t> minNumberLength) {
    if (!smartContactsEnabled)
        return true;
    if (filter == krel::string_ref("smartOnly"))
        return remoteIsSmart;
    if (filter == krel::string_ref("allowAll"))
        return true;
    if (filter != krel::string_ref("excludeLong"))
        return false;
    if (party.kind != krel::generic_peer_address::phone_number)
        return true;
    const std::int32_t length = party.text.size();
    if (!ignoreRemoteUserDomain || !*ignoreRemoteUserDomain)
        return length < 7;
    if (!minNumberLength)
        return length < 1;
    return length <= std::max(*minNumberLength, 0);
}

} // namespace Call
