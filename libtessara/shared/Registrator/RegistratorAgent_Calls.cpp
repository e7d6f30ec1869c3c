// Outgoing SIP calls of the account: the dialled party turned into the SIP target (smart dialling,
// "tel" numbers, the account's number rewriting, post-dial digits), the call's options (custom
// headers, an attended transfer's caller identity, the emergency address), and the choice between
// placing the call now and letting it wait for the registration. The calls that wait are settled
// from the registration's state changes.

#include <string_view>
#include <utility>

#include "Diriziv_Call.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallSipDelayed.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/Call/SipCall.h"
#include "shared/Emergency/EmergencyLocationService.h"
#include "shared/EventHistory/EventHistoryUtils.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/Registrator/DialledTarget.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace Registrator {
namespace {

using Rurezizer::EventHistory::CallEvent;

// The custom headers the event carries for its INVITE.
std::vector<Sip::tree> customHeadersOf(const CallEvent::Pointer& event) {
    std::vector<Sip::tree> out;
    const krel::xml::node_list headers =
        Rurezizer::EventHistory::addCustomHeaders(Rurezizer::EventHistory::Event::Pointer(event.get()));
    for (const Sip::tree& header : headers)
        out.push_back(header);
    return out;
}

void logCall(const char* what, const krel::string& target) {
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("%{}", what);
        s.add_field("Target", target);
    }
}

} // namespace

void Agent::setCustomHeader(krel::json::dict& data, krel::string_ref name, krel::string_ref value) {
    krel::json::object& headers = data[krel::string(krel::string_ref("customHeaders"))];
    // as_dict makes any other kind of value an empty object; the agents read only an object of texts.
    headers.as_dict().insert_or_assign(name, krel::json::object(value));
}

std::unique_ptr<Sip::Uri> Agent::makeRemoteUri(const krel::generic_peer_address& target) {
    if (!_userAgent)
        return nullptr;
    const krel::string rewritten =
        rewriteNumber(target.text, ::NumberRewriting::ContextFactoryService::contextFor(accountId().view()));
    return _userAgent->parseUri(rewritten);
}

std::unique_ptr<Call::Base> Agent::call(CallEventPointer event, CallOptions options) {
    if (!_userAgent || !event)
        return nullptr;
    const Account& account = getAccount();
    const DialledTarget text = dialledTarget(*event, account, [this](const krel::string& number) {
        return rewriteNumber(number, ::NumberRewriting::ContextFactoryService::contextFor(accountId().view()));
    });

    std::unique_ptr<Sip::Uri> uri = _userAgent->parseUri(text.dial);
    if (!uri || uri->user.empty()) {
        logCall("Agent::call: the dialled text gives no SIP address", text.dial);
        return nullptr;
    }
    if (text.forceOffnet) {
        uri->params.set(krel::stable_array<char>("offnet"), krel::stable_array<char>());
    } else if (text.smart) {
        uri->params.set(krel::stable_array<char>("smart"), krel::stable_array<char>());
        event->setAttribute(CallEvent::smartKey, "1");
    }

    std::optional<Sip::CallerIds> identities;
    if (account.passAttTransferSourceCallerId)
        if (const krel::shared_ptr<Call::Redirection::Manager> redirections = _host.redirections()) {
            using Call::Redirection::RedirectState;
            using Call::Redirection::RedirectType;
            // This call is the consultation call of the attended transfer whose source is on hold: the
            // far end is shown who is to be handed over.
            if (redirections->getState() == RedirectState::SourceAssigned() &&
                redirections->getFlowType() == RedirectType::AttendedTransfer())
                if (const krel::optional<krel::string> callerIds = redirections->getSourceCallerIds();
                    callerIds && !callerIds->empty()) {
                    Sip::CallerIds source;
                    if (source.fromXmlText(callerIds->view()) && !source.fromTo.isEmpty()) {
                        identities.emplace();
                        identities->fromTo = source.fromTo;
                        setCustomHeader(event->transientData, "X-Tarv-Transfer-CID", "1");
                    }
                }
        }

    std::unique_ptr<Call::Sip> call;
    const State::Type state = getCurrentState();
    if (account.requiresRegistrationForOutgoingCalls && state != State::Type::Registered) {
        auto delayed = std::make_unique<Call::SipDelayed>(event, static_cast<AgentBase*>(this), Call::State::Trying,
                                                          getAgentId().view(), accountId().view());
        if (state == State::Type::Unauthorized) {
            logCall("Agent::call: the account is refused, the delayed call ends", text.dial);
            delayed->setDelayedState(Call::State::Unauthorized);
            return delayed;
        }
        logCall("Agent::call: the call waits for the registration", text.dial);
        _pendingDelayedCalls.push_back(PendingDelayedCall{event, std::move(uri), options, std::move(identities)});
        // Posted: the delayed call joins the call repository first, and the collection's decision,
        // which the refresh asks, counts it then as a reason to register.
        krel::message_loop::post(krel::make_message([this] { preferencesChanged(); }), 0,
                                 krel::message::mode::immediate, this, nullptr, KREL_LOCATION);
        call = std::move(delayed);
    } else {
        std::unique_ptr<Diriziv::Call<Diriziv::Sip>> engineCall = createEngineCall(event, *uri, options, identities);
        call = std::make_unique<Call::Sip>(std::move(engineCall), event, static_cast<AgentBase*>(this), false);
    }

    if (!text.postDial.empty())
        call->setPendingDtmfPlan(text.postDial);
    if (Call::CallWithRateCheck* rate = call->asCallWithRateCheck())
        (void)rate->checkRate(account, event);
    return call;
}

std::unique_ptr<Diriziv::Call<Diriziv::Sip>> Agent::createEngineCall(const CallEventPointer& event,
                                                                     const Sip::Uri& target, CallOptions media,
                                                                     const std::optional<Sip::CallerIds>& identities) {
    Sip::Call::Parameters parameters;
    parameters.target = target;
    parameters.extraHeaders = customHeadersOf(event);
    parameters.identities = identities;
    if (const krel::shared_ptr<Rurezizer::Emergency::EmergencyLocationService> emergency = _host.emergencyLocations())
        if (emergency->emergencyAddressForNumber(Rurezizer::EventHistory::getRemoteUser(*event).transportUri.view())) {
            // The service's address record carries no civic fields yet, so there is nothing to write
            // as a location; an empty PIDF-LO would tell the server a location that is not there.
            if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
                s.message("Agent::createEngineCall: the emergency address has no civic fields to send\n");
        }
    return _userAgent->createCall(target, Rtp::HoldState::Active, media.bits(), std::move(parameters));
}

void Agent::settlePendingDelayedCalls(State::Type state) {
    using S = State::Type;
    if (state != S::None && state != S::NotRegistered && state != S::Registered && state != S::Unauthorized &&
        state != S::Error)
        return;
    // Taken out first: placing or ending a call may come back into the agent.
    std::vector<PendingDelayedCall> pending = std::move(_pendingDelayedCalls);
    _pendingDelayedCalls.clear();
    while (!pending.empty()) {
        PendingDelayedCall entry = std::move(pending.back());
        pending.pop_back();
        Call::Base* found = entry.event ? _host.callForEvent(*entry.event) : nullptr;
        Call::SipDelayed* delayed = found ? found->asSipDelayed() : nullptr;
        // A call hung up while it waited is over: placing it now would ring a party nobody calls.
        if (!delayed || !delayed->isWaitingForEngineCall() || Call::isTerminalState(delayed->state()))
            continue;
        if (state == S::Registered && _userAgent) {
            delayed->setCall(createEngineCall(entry.event, *entry.target, entry.media, entry.identities));
            continue;
        }
        delayed->setDelayedState(state == S::Unauthorized ? Call::State::Unauthorized : Call::State::Error);
    }
}

void Agent::failPendingDelayedCalls() {
    std::vector<PendingDelayedCall> pending = std::move(_pendingDelayedCalls);
    _pendingDelayedCalls.clear();
    for (PendingDelayedCall& entry : pending) {
        Call::Base* found = entry.event ? _host.callForEvent(*entry.event) : nullptr;
        Call::SipDelayed* delayed = found ? found->asSipDelayed() : nullptr;
        if (delayed && delayed->isWaitingForEngineCall() && !Call::isTerminalState(delayed->state()))
            delayed->setDelayedState(Call::State::Error);
    }
}

} // namespace Registrator
