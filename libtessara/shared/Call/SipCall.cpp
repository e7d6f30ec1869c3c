/*
 * Drives one SIP call through its engine call: forwarding, transfers, DTMF, INFO and the
 * identifiers copied from the SIP headers to the history event. Requests check the engine call
 * first, since a call may exist before it has one, and then hand over addresses converted between
 * ForwardAddress and the engine's Uri. Results come back as messages and completions that capture
 * the call object; they update the event and the transfer state before observers are told. A
 * transfer offer is stored when it arrives and is later either rejected or turned into a sibling
 * call that takes over the new engine call.
 */
#include "shared/Call/SipCall.h"

#include <string_view>
#include <utility>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "krel_exception.h"
#include "krel_time.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DirizivCallGroup.h"
#include "shared/Call/DtmfProgram.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/Account.h"

namespace Call {

namespace {

using Rurezizer::callsLogScope;
using Rurezizer::EventHistory::CallEvent;
namespace Rules = EngineCallRules;

krel::string kstr(std::string_view s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

ForwardAddress addressOf(const ::Sip::Uri& uri) {
    ForwardAddress a;
    a.displayName = krel::string(uri.displayName.view());
    a.scheme = krel::string(uri.scheme.view());
    a.user = krel::string(uri.user.view());
    a.host = krel::string(uri.host.view());
    a.port = krel::string(uri.port.view());
    return a;
}

::Sip::Uri uriOf(const ForwardAddress& a) {
    ::Sip::Uri uri;
    uri.displayName = krel::stable_array<char>(a.displayName.view());
    // An address without a scheme is taken as SIP, so user "100" at host "example.org" becomes a
    // sip URI; the other parts are passed on even when empty.
    uri.scheme = krel::stable_array<char>(a.scheme.empty() ? krel::string_ref("sip") : a.scheme.view());
    uri.user = krel::stable_array<char>(a.user.view());
    uri.host = krel::stable_array<char>(a.host.view());
    uri.port = krel::stable_array<char>(a.port.view());
    return uri;
}

krel::string userAtHost(const ForwardAddress& a) {
    krel::string out(a.user.view());
    out.append(krel::string_ref("@"));
    out.append(a.host.view());
    return out;
}

} // namespace

Sip::Sip(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
         krel::string_ref agentAccountId, krel::string_ref accountId)
    : DirizivSip(std::move(event), creatorContext, initialState, incoming, agentAccountId, accountId) {
    if (auto s = callsLogScope.log_debug(KREL_LOCATION))
        s.message("Sip call created").add_field("this", static_cast<const void*>(this));
}

Sip::Sip(EngineCallPointer engineCall, EventPointer event, void* creatorContext, bool incoming)
    : DirizivSip(std::move(engineCall), std::move(event), creatorContext, incoming) {
    // The template registered before this object was a Sip; the transfer notice is ours to add.
    attachEngineCallbacks();
    if (auto s = callsLogScope.log_debug(KREL_LOCATION))
        s.message("Sip call created from siplib call").add_field("this", static_cast<const void*>(this));
    // An incoming call already has its INVITE, so its identifiers can be written at once; a call
    // built here as outgoing gets them with its state changes.
    if (incoming)
        updatePushIdentifiers();
}

Sip::~Sip() = default;

void Sip::attachEngineCallbacks() {
    DirizivSip::attachEngineCallbacks();
    // The message marks its notice as arrived before it handles the offer. That order matters
    // because fireTransferOffered ends by attaching again, and armNotice decides there whether a
    // message for the next offer is registered.
    if (mEngineCall && armNotice(NoticeTransfer))
        mEngineCall->notifyTransferOffered(krel::make_message([this] {
            noticeArrived(NoticeTransfer);
            fireTransferOffered();
        }));
}

void Sip::fireStateChanged(krel::location where) {
    // Before the step's save, so that the event is written with them: set after it, they would be
    // written again by the next release of a handle (the incoming-call screening's, before the 180).
    updatePushIdentifiers();
    DirizivSip::fireStateChanged(where);
}

// ---- headers and push identifiers

krel::optional<krel::string> Sip::headerValue(krel::string_ref name) const {
    // The text is copied, so the result stays valid after the engine call changes, unlike the
    // pointer findHeader returns.
    if (const krel::xml::tree* header = findHeader(name))
        return krel::string(header->data.view());
    return {};
}

const krel::xml::tree* Sip::findHeader(krel::string_ref name) const {
    return mEngineCall ? mEngineCall->findSipHeader(name) : nullptr;
}

const krel::xml::tree* Sip::sipHeaders() const { return mEngineCall ? &mEngineCall->sipHeaders() : nullptr; }

void Sip::updatePushIdentifiers() {
    if (!mEvent || !mEngineCall)
        return;
    if (const krel::optional<krel::string> id = headerValue("Call-ID"); id && !id->empty())
        if (mEvent->attribute(CallEvent::callIdKey).value != id->view())
            mEvent->setAttribute(CallEvent::callIdKey, id->view());
    const Registrator::Account* account = registratorAccount(accountId().view());
    // The account's useDialogId flag is needed for the push identifier alone, so without an
    // account the Call-ID above has still been recorded.
    if (!account)
        return;
    const krel::optional<krel::string> header = headerValue("X-Push-ID");
    // A header that is present wins even when its value is empty; the dialog id is used only when
    // there is no header at all.
    const krel::string value = header ? *header : dialogId();
    if (const krel::optional<krel::string> push = Rules::pushCallIdFor(value.view(), account->useDialogId))
        if (mEvent->attribute(CallEvent::pushCallIdKey).value != push->view())
            mEvent->setAttribute(CallEvent::pushCallIdKey, push->view());
}

const ::Sip::CallerIds& Sip::remoteContact() const {
    // The function returns a reference, so the empty record must outlive the call; a local one
    // would dangle.
    static const ::Sip::CallerIds none;
    return mEngineCall ? mEngineCall->remoteIdentities() : none;
}

krel::string Sip::dialActionHeader() const {
    if (const krel::optional<krel::string> action = headerValue("X-Tarv-DialAction"))
        return *action;
    return kstr("off");
}

krel::string Sip::remoteNumber() const {
    if (!mEngineCall)
        return {};
    return krel::string(mEngineCall->remoteUri().user.view());
}

// ---- forwarding

bool Sip::applyForward(const ForwardAddress& address) {
    // The 302 answers an INVITE that has no final answer yet, so the engine's state is tested
    // here, for direct and parsed targets alike.
    if (!mEngineCall || !Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())))
        return false;
    mEngineCall->forward(uriOf(address));
    // Set before fireStateChanged, whose step saves the event, so that the forwarding target is
    // written with it.
    if (mEvent)
        mEvent->setAttribute(CallEvent::forwardedToKey, userAtHost(address).view());
    fireStateChanged(KREL_LOCATION);
    return true;
}

bool Sip::forwardIncoming(const ForwardAddress& address) { return applyForward(address); }

bool Sip::forwardIncomingToText(krel::string_ref target) {
    if (!mEngineCall || target.empty())
        return false;
    ::Sip::Uri uri;
    // The engine does the parsing, which is why this form needs an engine call even before the
    // offered state is tested.
    if (!mEngineCall->core().engine().parseDestination(uri, krel::string(target)))
        return false;
    return applyForward(addressOf(uri));
}

bool Sip::forwardIncomingDeferred(const ForwardAddress& address) {
    if (!mWaitingForEngineCall)
        return applyForward(address);
    // True here means the target was stored, not that a 302 was sent. A second request while still
    // waiting replaces the first target.
    mForwardPending = true;
    mForwardTarget = address;
    return true;
}

bool Sip::forwardIncomingToEvent(const EventPointer& event) {
    const krel::optional<ForwardAddress> target = buildTransferTarget(event);
    if (!target)
        return false;
    return forwardIncomingDeferred(*target);
}

krel::optional<ForwardAddress> Sip::buildTransferTarget(const EventPointer& event) {
    if (!event || !mEngineCall)
        return {};
    const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*event);
    // The transport URI is preferred, and the generic one is read only when it is empty. The
    // "__dummy__" text marks a party that names nobody and must not be parsed as a destination.
    const krel::string& text = party.transportUri.empty() ? party.genericUri : party.transportUri;
    if (text.empty() || text == krel::string_ref("__dummy__"))
        return {};
    ::Sip::Uri uri;
    if (!mEngineCall->core().engine().parseDestination(uri, krel::string(text.view())))
        return {};
    return addressOf(uri);
}

// ---- DTMF and INFO

bool Sip::sendDtmf(char digit, std::int32_t durationMs) {
    // Only the sixteen DTMF events: a character such as CR or LF would end up inside the body's lines.
    if (!Rules::isDtmfInfoDigit(digit) || durationMs < 0)
        return false;
    if (!mEngineCall || !mEngineCall->canSendDtmfInfo())
        return false;
    mEngineCall->sendDtmfInfo(digit, durationMs);
    return true;
}

void Sip::sendLocationUpdate() {
    if (!mEngineCall)
        return;
    // An INFO needs a dialog that can write one. Failing that, a call still being offered sends
    // its ringing again, and in other states nothing is done.
    if (::Sip::Call* dialog = mEngineCall->sipCall(); dialog && dialog->canWriteINFO()) {
        dialog->writeINFO("application/x-location-update", krel::string_ref());
        return;
    }
    if (Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())))
        mEngineCall->ring();
}

// ---- transfer

void Sip::transferToAddress(const EventPointer& target) {
    if (!mEngineCall || !mEngineCall->sipCall() || state() != State::Established)
        return;
    ::Sip::Call& dialog = *mEngineCall->sipCall();
    // A blind transfer has no second dialog, so the dialog is tested against itself.
    if (!dialog.canTransferTo(dialog))
        return;
    if (mEvent)
        Rurezizer::EventHistory::setCallDurationUntil(*mEvent, nowSince2001());
    const krel::optional<ForwardAddress> to = buildTransferTarget(target);
    if (!to)
        return;
    // Stored before the request starts, because onTransferResult reads it to record where the call
    // went.
    mTransferTarget = *to;
    mEngineCall->transferTo(uriOf(*to), ::Diriziv::Call<::Diriziv::Sip>::TransferCompletion(
                                            [this](bool success) { onTransferResult(success); }));
}

// Both calls need a SIP dialog, but only this one is required to be established here; whether the
// two dialogs fit together is left to the engine's own test. A call cannot be transferred to
// itself.
bool Sip::canTransferTo(const Base& other) const {
    const Sip* peer = other.asSip();
    if (!peer || peer == this || state() != State::Established || !mEngineCall || !mEngineCall->sipCall())
        return false;
    if (!peer->mEngineCall || !peer->mEngineCall->sipCall())
        return false;
    return mEngineCall->sipCall()->canTransferTo(*peer->mEngineCall->sipCall());
}

bool Sip::transferTo(Base& other) {
    if (!canTransferTo(other))
        return false;
    // canTransferTo has shown that the other call is a Sip with an engine call, so neither pointer
    // is tested again.
    Sip& peer = *other.asSip();
    // This address serves the history record and transferTarget(); the engine is given the peer's
    // engine call itself, not the address.
    if (const krel::optional<ForwardAddress> to = buildTransferTarget(peer.event()))
        mTransferTarget = *to;
    mEngineCall->transferTo(*peer.mEngineCall, ::Diriziv::Call<::Diriziv::Sip>::TransferCompletion(
                                                    [this](bool success) { onTransferResult(success); }));
    return true;
}

void Sip::onTransferResult(bool success) {
    if (auto s = callsLogScope.log_debug(KREL_LOCATION))
        s.message("Transfer result").add_field("success", success ? 1 : 0);
    if (success) {
        // The event is completed before fireTransferResult, so observers of the result find the
        // outcome and the target on it.
        if (mEvent) {
            Rurezizer::EventHistory::setCallResult(*mEvent, 2048);
            mEvent->setAttribute(CallEvent::xfrKey, userAtHost(mTransferTarget).view());
        }
    } else {
        // The call was put on hold for the transfer; it goes on.
        unhold();
    }
    fireTransferResult(success);
    if (!success)
        return;
    const Registrator::Account* account = registratorAccount(accountId().view());
    // The hangup comes last, after observers have been told. A missing account counts as wanting
    // it; only an account whose autoHangupOnSuccessfulTransfer is false keeps the call up.
    if (!account || account->autoHangupOnSuccessfulTransfer)
        (void)hangupCall("Transfer successful");
}

Sip::EventPointer Sip::createTransferTargetEvent(const ForwardAddress& target) {
    EventPointer event(new CallEvent());
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    event->accountId = accountId();
    Rurezizer::EventHistory::RemoteUser party;
    party.transportUri = uriOf(target).toText("sip");
    party.genericUri = party.transportUri;
    party.displayName = target.displayName;
    event->remoteUsers.push_back(std::move(party));
    return event;
}

void Sip::fireTransferOffered() {
    // The flag and the target event are set before the state change, so observers that react to it
    // can already read isTransferOffered and secondaryEvent.
    mTransferOffered = true;
    if (mEngineCall)
        if (const std::optional<::Sip::Uri> offered = mEngineCall->transferOffer(); offered && !offered->isEmpty())
            mTransferOfferEvent = createTransferTargetEvent(addressOf(*offered));
    fireStateChanged(KREL_LOCATION);
    DirizivSip::fireTransferOffered();
    // Attaches again so that a further offer from the far end can be noticed once this one has
    // been handled.
    attachEngineCallbacks();
}

bool Sip::rejectTransferOffer() {
    // Cleared before the engine call is tested, so the offer is gone for readers even when the
    // result is false.
    mTransferOffered = false;
    if (!mEngineCall)
        return false;
    mEngineCall->rejectTransferOffer();
    return true;
}

std::unique_ptr<Base> Sip::createSiblingCall(std::int32_t mode, const DesiredMedia& media) {
    // The engine makes every transfer call the same way: the mode is the repository's and not read.
    (void)mode;
    mTransferOffered = false;
    mEndedLocally = true;
    if (!mEngineCall)
        return nullptr;
    // The mask tells the engine which media to open. The engine call it returns passes to the new
    // Sip, and the caller owns that object; null means there is no sibling call.
    EngineCallPointer engine = mEngineCall->acceptTransferOffer(Rtp::HoldState::Active, engineMediaMask(media));
    if (!engine)
        return nullptr;
    // Reusing the offer's event keeps the new call on the record that secondaryEvent already
    // showed; a blank target is used only when no such event was made.
    EventPointer event = mTransferOfferEvent ? mTransferOfferEvent : createTransferTargetEvent(ForwardAddress{});
    auto call = std::make_unique<Sip>(std::move(engine), std::move(event), creatorContext(), false);
    call->recordDesiredMedia(media);
    return call;
}

krel::shared_ptr<Group::Base> Sip::createGroup() { return Group::makeSipGroup(); }

void Sip::startDtmfProgram() {
    krel::shared_ptr<Repository> repository;
    try {
        // The holder may raise and its reference may have expired. Both leave `repository` null,
        // and then no digits are sent.
        repository = Rurezizer::SdkServiceHolder::get<Repository>().lock();
    } catch (const krel::exception&) {
        // No registry running: no repository, no stored plan.
    }
    if (repository)
        if (Group::Base::DtmfProgram* program = repository->getDtmfProgram(event()))
            (void)program->startIfIdle();
}

} // namespace Call
