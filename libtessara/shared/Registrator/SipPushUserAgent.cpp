/*
 * Puts a SIP user agent that it may or may not have behind the calls that push handling makes,
 * answering null, empty or zero while none is attached. Waiting INVITEs are wrapped in one class
 * with two roles: a peek gives a view of the queue's head, kept in _peeked, and a pop gives an
 * object that owns the call. The view is dropped before the queue is read again or the user agent
 * is exchanged, since it points at a call it does not own.
 */
#include "shared/Registrator/SipPushUserAgent.h"

#include <vector>

#include "Diriziv_Call.h"
#include "Sip_Shared_Uri.h"
#include "shared/Call/DirizivCall.h"
#include "sip/sip_transaction.h"

namespace Registrator {

namespace {

using SipCall = ::Diriziv::Call<::Diriziv::Sip>;

Rurezizer::EventHistory::SipPartyAddress partyOf(const Sip::Uri& uri) {
    Rurezizer::EventHistory::SipPartyAddress party;
    party.displayName = krel::string(uri.displayName.view());
    party.scheme = krel::string(uri.scheme.view());
    party.user = krel::string(uri.user.view());
    party.hostPort = krel::string(uri.host.view());
    // The colon is written only with a port: host "h" and port "5070" give "h:5070", an empty port
    // gives "h".
    if (!uri.port.empty()) {
        party.hostPort.append(":");
        party.hostPort.append(uri.port.view());
    }
    return party;
}

// A waiting INVITE of the glue layer: owning (taken out of the queue) or a view of the queue's head.
class WaitingInvite final : public Call::IncomingSip {
public:
    // _call is read from _owned, not from the parameter, which has been moved from by then. This
    // relies on _owned being declared before _call.
    explicit WaitingInvite(std::unique_ptr<SipCall> owned) : _owned(std::move(owned)), _call(_owned.get()) {}
    explicit WaitingInvite(SipCall* viewed) : _call(viewed) {}
    ~WaitingInvite() override {
        // Taken out of the queue and never handed on: the caller is not left waiting.
        if (_owned)
            SipCall::hangup(std::move(_owned), Sip::Warning());
    }

    // Once the engine call has been taken, _call is null and the saved copy answers. That copy
    // must therefore be stored before _call is cleared.
    Sip::DialogId dialogId() const override { return _dialog ? *_dialog : _call->dialogId(); }
    krel::optional<krel::string> header(krel::string_ref name) const override {
        if (!_call)
            return {};
        if (const Sip::tree* found = _call->findSipHeader(name))
            return krel::string(found->data.view());
        return {};
    }
    Rurezizer::EventHistory::IncomingSipCall caller() const override {
        Rurezizer::EventHistory::IncomingSipCall call;
        if (!_call)
            return call;
        call.remoteParty = partyOf(_call->remoteIdentities().fromTo);
        // The parsed list only: a Diversion line that could not be read whole names no party.
        if (const Sip::tree* list = _call->findSipHeader("Diversion-List")) {
            for (const Sip::tree& entry : list->nodes) {
                Sip::Uri uri;
                // Each entry is read into a fresh Uri, so no part of one diversion carries over
                // into the next.
                uri.readNameAddr(entry, "sip");
                call.diversions.push_back(Rurezizer::EventHistory::DiversionEntry{
                    krel::string(uri.displayName.view()), uri.toText("sip")});
            }
        }
        if (auto label = header("X-CalledLabel"))
            call.calledLabel = std::move(*label);
        return call;
    }
    // Read as the SIP call object reads it once it owns the dialog: the parsed entries' parameters.
    krel::optional<std::int32_t> answerAfter() const override {
        if (!_call)
            return {};
        return Call::EngineCallRules::answerAfterSeconds(
            Call::EngineCallRules::answerAfterValues(_call->findSipHeader("Call-Info-List")));
    }
    void reject(krel::string_ref reason) override {
        // Answers 486 with the reason as its Warning. After takeEngineCall() this does nothing, as
        // the call then belongs to someone else.
        if (_call)
            _call->reject("486", "Busy Here", Sip::Warning(reason), {});
    }
    std::unique_ptr<SipCall> takeEngineCall() override {
        // A peeked view owns nothing and gives null, as does a second take.
        if (!_owned)
            return nullptr;
        // The dialog's identity stays readable for the records that name the call by it.
        _dialog = _owned->dialogId();
        // Cleared along with the handover, so that header(), caller(), answerAfter() and reject()
        // stop using a call whose new owner may destroy it at any time.
        _call = nullptr;
        return std::move(_owned);
    }

private:
    std::unique_ptr<SipCall> _owned;
    SipCall* _call;
    krel::optional<Sip::DialogId> _dialog;
};

} // namespace

SipPushUserAgent::~SipPushUserAgent() {
    // The peeked view must not outlive the queue it looks into.
    _peeked.reset();
}

void SipPushUserAgent::attach(SipUserAgent* userAgent) noexcept {
    // Attaching the same user agent again keeps the current peeked view valid. A set _owned
    // refuses the change altogether.
    if (userAgent == _userAgent || _owned)
        return;
    // The view points into the old user agent's queue, so it goes before the pointer is replaced.
    _peeked.reset();
    _userAgent = userAgent;
}

// The result belongs to this object and lasts until the next peek, pop or change of user agent.
// Callers must not keep or delete it.
Call::IncomingSip* SipPushUserAgent::peekIncomingCall() {
    _peeked.reset();
    SipCall* head = _userAgent ? _userAgent->peekIncomingCall() : nullptr;
    if (!head)
        return nullptr;
    _peeked = std::make_unique<WaitingInvite>(head);
    return _peeked.get();
}

std::unique_ptr<Call::IncomingSip> SipPushUserAgent::popIncomingCall() {
    // Popping moves the head out of the queue, and that is the very call a view may point at.
    _peeked.reset();
    std::unique_ptr<SipCall> call = _userAgent ? _userAgent->popIncomingCall() : nullptr;
    if (!call)
        return nullptr;
    // From here the wrapper is responsible for the call: unless takeEngineCall() is used,
    // destroying the wrapper hangs it up.
    return std::make_unique<WaitingInvite>(std::move(call));
}

void SipPushUserAgent::notifyIncomingCall(krel::auto_ptr<krel::message> message) {
    // Without a user agent the message is not passed on or remembered, so a caller that attaches
    // one later has to ask for the notice again.
    if (_userAgent)
        _userAgent->notifyIncomingCall(std::move(message));
}

krel::optional<Rurezizer::EventHistory::SipPartyAddress> SipPushUserAgent::parseAddress(krel::string_ref text) {
    if (!_userAgent)
        return {};
    std::unique_ptr<Sip::Uri> uri = _userAgent->parseUri(krel::string(text));
    // Text that does not parse and a missing user agent give the same empty result, so the caller
    // cannot tell them apart.
    if (!uri)
        return {};
    return partyOf(*uri);
}

std::int32_t SipPushUserAgent::clientTransactionCount() const {
    // Zero also stands for no user agent, so it does not prove that one is attached and idle.
    return _userAgent ? _userAgent->core().engine().transactionLayer().client_count() : 0;
}

std::int32_t SipPushUserAgent::serverTransactionCount() const {
    return _userAgent ? _userAgent->core().engine().transactionLayer().server_count() : 0;
}

krel::optional<krel::string> SipPushUserAgent::makeUri(krel::string_ref target) {
    if (!_userAgent)
        return {};
    std::unique_ptr<Sip::Uri> uri = _userAgent->parseUri(krel::string(target));
    if (!uri)
        return {};
    // Returns the text of the parsed address and not the input, so the two may differ in form.
    return uri->toText("sip");
}

std::unique_ptr<Call::Base> SipPushUserAgent::createCall(krel::string_ref, Rurezizer::EventHistory::CallEvent::Pointer,
                                                         std::uint32_t, krel::string_ref) {
    return nullptr;
}

void SipPushUserAgent::networkParametersChanged(const krel::network::interface_snapshot& snapshot, krel::string_ref) {
    // The text argument is not used, and the kind of change is passed on as Unspecified.
    if (_userAgent)
        _userAgent->networkParametersChanged(snapshot, SipUserAgent::NetworkChange::Unspecified);
}

void SipPushUserAgent::logSettings() {
    if (_userAgent)
        _userAgent->logSettings();
}

} // namespace Registrator
