// Following the SIP registration's state: the record kept with the account, reconnects, the two
// repairs the agent makes by itself, the forbidden-server report, the timing entries and the
// owner's notices.

#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_net_socket_error.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {
namespace {

constexpr std::int64_t registrationStateSaveDelaySeconds = 60;

double nowSeconds() {
    return static_cast<double>(krel::time::performance_counter()) / krel::time::performance_frequency;
}

} // namespace

void Agent::watchRegistrationState(bool whileUnregistering) {
    if (!_userAgent)
        return;
    _userAgent->registration().notifyStateChanged(krel::make_message([this, whileUnregistering] {
        if (whileUnregistering)
            onRegistrationStateChangedWhileUnregistering();
        else
            onRegistrationStateChanged();
    }));
}

void Agent::onRegistrationStateChanged() {
    const State::Type state = getCurrentState();
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("REGSTATECHANGED agentId=%{}, current=%{}\n", getAgentId(), State::name(state));
        s.add_field("State", State::name(state));
    }
    if (_userAgent)
        storeRegistrationState(_userAgent->registration().registrationState());
    watchRegistrationState(false);
    const bool wanted = registrationWantedNow();

    switch (state) {
    case State::Type::NotRegistered:
        dropMessageSummarySubscription();
        resetDialogEvents(DialogSubscriptionAgent::ResetType::Soft());
        if (wanted)
            scheduleReconnect(State::Type::NotRegistered);
        break;
    case State::Type::Registered:
        cancelReconnect();
        _redirections = 0;
        _hasError = false;
        subscribeForMessageSummary();
        subscribeForDialogEvents();
        if (_startTime > 0)
            if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
                krel::string user;
                krel::format(user, "%{}@%{}", getAccount().username, hostText());
                if (getAccount().host.port != 0)
                    krel::format(user, ":%{}", static_cast<std::int32_t>(getAccount().host.port));
                s.message("accountRegistered");
                s.add_field("event", "accountRegistered");
                s.add_field("username", user);
                s.add_field("State", State::name(state));
            }
        reportRegistrationDuration(true);
        // Once per client: a later Registered (a refresh) finds it started, and start does nothing then.
        if (_dfksClient && _userAgent && _dfksClient->state() == Broadsoft::Dfks::idle)
            _dfksClient->start(*_userAgent);
        if (getCurrentRealState() == State::Type::Registered)
            onLocallyRegistered();
        break;
    case State::Type::Unauthorized:
        dropMessageSummarySubscription();
        resetDialogEvents(DialogSubscriptionAgent::ResetType::Soft());
        _hasError = true;
        reportRegistrationDuration(false);
        // Retried whether or not the registration is wanted now: the collection may want it later.
        scheduleReconnect(State::Type::Unauthorized);
        break;
    case State::Type::Error:
        if (_userAgent) {
            if (repairError(_userAgent->registration().error(), wanted))
                return;
            reportRegistrationDuration(false);
            _hasError = true;
            dropMessageSummarySubscription();
            resetDialogEvents(DialogSubscriptionAgent::ResetType::Soft());
            if (wanted)
                scheduleReconnect(State::Type::Error);
        }
        break;
    default: break;
    }
    stateChangeTail();
}

bool Agent::repairError(const krel::error_stack& errors, bool wanted) {
    if (errors.contains(krel::error_value(krel::network::socket_error::address_in_use,
                                          krel::network::socket_error::domain())) &&
        getAccount().listeningPort.empty() && wanted) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("REGSTATECHANGED, BIND FAILED. Fall back to random bind port\n");
            s.add_field("State", State::name(State::Type::Error));
        }
        Account repaired = getAccount();
        repaired.listeningPort = krel::string("0");
        // The base's update rebuilds the user agent on the new port (in the refresh that follows).
        updateAccount(repaired);
        if (wantsRegistration())
            scheduleReconnect(State::Type::Error);
        return true;
    }
    using RegError = Sip::IRegistration::Error;
    if (errors.contains(RegError::make(RegError::ForbiddenSipServer))) {
        krel::error error;
        error.origin = krel::string("SIP");
        error.code = 3;
        error.summary = krel::string("Registration error");
        error.details = krel::string("Forbidden SIP server");
        raiseRegistrationError(error);
        return false;
    }
    if (errors.contains(RegError::make(RegError::MovedPermanently))) {
        const krel::xml::tree& contact = _userAgent->registration().redirectionContact();
        const std::int32_t uri = contact.find_node_index(krel::string_ref("Uri"));
        krel::stable_array<char> maddr;
        // maddr names a host only; the port is the redirection URI's own (RFC 3261 19.1.1).
        std::uint16_t port = 0;
        if (uri >= 0) {
            std::uint32_t value = 0;
            const krel::stable_array<char>& text = contact.nodes[uri].attributes.value_of(krel::string_ref("port"));
            for (char c : text.view())
                value = c >= '0' && c <= '9' && value <= 65535 ? value * 10 + static_cast<std::uint32_t>(c - '0') : 65536;
            port = value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
        }
        if (uri >= 0)
            for (const krel::xml::tree& params : contact.nodes[uri].nodes)
                if (params.name.view() == krel::string_ref("Params"))
                    if (const krel::xml::attribute* a = params.attributes.find(krel::string_ref("maddr"))) {
                        maddr = a->value;
                        break;
                    }
        if (maddr.empty())
            return false;
        constexpr std::int32_t mostRedirections = 3;
        // The answer that names the new proxy is not authenticated: it redirects this registration
        // only, in memory, and is never written into the stored account where it would outrank
        // provisioning for good.
        const krel::network::address proxy = krel::network::address::parse(maddr.view(), port, true);
        // A redirection to where the registration already goes, or one too many: kept as an error,
        // retried on the back-off.
        if (proxy == getAccount().proxy || ++_redirections > mostRedirections)
            return false;
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("REGSTATECHANGED, MOVED PERMANENTLY: using maddr %{} as proxy for this registration\n", maddr);
            s.add_field("State", State::name(State::Type::Error));
        }
        Account redirected = getAccount();
        redirected.proxy = proxy;
        updateAccount(redirected);
        if (wantsRegistration() && getCurrentRealState() != State::Type::Registering)
            reregister();
        return true;
    }
    return false;
}

void Agent::stateChangeTail() {
    const State::Type real = getCurrentRealState();
    // Before the owner hears of the state: a call waiting for it is placed or ended by then.
    settlePendingDelayedCalls(real);
    raiseRegistrationState();
    // The SIP registration tells every transition, Registering to Registering (a retry after 503,
    // a refresh asked for while one is running) included; listeners hear each state once.
    if (_announced == real)
        return;
    _announced = real;
    notifyRegistrationState(real);
}

void Agent::onRegistrationStateChangedWhileUnregistering() {
    if (!_userAgent)
        return;
    using S = Sip::IRegistration::State;
    const S state = _userAgent->registration().state();
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("REGSTATECHANGED-WHEN-UNREGISTERING agentId=%{}, state = %{}\n", getAgentId(),
                  Sip::IRegistration::stateName(state));
        s.add_field("State", State::name(toAgentState(state)));
    }
    if (state != S::NotRegistered && state != S::Unauthorized && state != S::Error) {
        watchRegistrationState(true);
    } else {
        storeRegistrationState(_userAgent->registration().registrationState());
        if (_reregisterWhenUnregistered) {
            _reregisterWhenUnregistered = false;
            doRegister();
        } else if (wantsRegistration()) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
                s.message("SIP AGENT UNREGISTERED: skipping PELSO stop report, registration is wanted again\n");
                s.add_field("State", State::name(toAgentState(state)));
            }
        } else {
            // The relay takes the registration back.
            reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
        }
    }
    raiseRegistrationState();
}

void Agent::storeRegistrationRecord() {
    if (_userAgent)
        storeRegistrationState(_userAgent->registration().registrationState());
}

void Agent::storeRegistrationState(const Sip::Settings::RegistrationState& record) {
    const krel::xml::tree fragment = registrationStateFragment(record);
    // The agent keeps the record in its own account; nothing it acts on changed.
    replaceOwnAccountChild(fragment.nodes[0]);
    if (!_accounts)
        return;
    // The stored account takes it as the system, above every other writer, and is saved within a
    // minute: a registration changes state at every refresh, and every saved copy of the settings
    // is a whole encrypted, synced file. A record lost to a crash in that minute only costs a fresh
    // Call-ID; the numbering goes on by 100 past the saved one anyway.
    Rurezizer::Account::Xml* stored = _accounts->getAccount(getAgentId());
    if (!stored)
        return;
    if (!Rurezizer::Mergeable::mergeXml(*stored, fragment.nodes[0], Rurezizer::Account::Sources::system(),
                                        Rurezizer::Mergeable::Filter::AllAllowed()))
        return;
    if (const auto settings = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock())
        if (::PreferenceKeys::Settings* file = settings->settings())
            file->scheduleSave(registrationStateSaveDelaySeconds);
}

void Agent::reportRegistrationDuration(bool success) {
    if (_startTime <= 0)
        return;
    const double elapsed = nowSeconds() - _startTime;
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("regDuration");
        s.add_field("timing", "regDuration");
        s.add_field("time", static_cast<std::int64_t>(elapsed * 1000));
        s.add_field("success", success ? "1" : "0");
        s.add_field("State", State::name(success ? State::Type::Registered : State::Type::Error));
    }
    _startTime = 0;
}

} // namespace Registrator
