#include "Sip_Call.h"

#include <cstring>

#include "krel_incident.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

text_ref nameText(const char* name) noexcept { return text_ref(name, static_cast<std::int32_t>(std::strlen(name))); }

// Whether an offer puts the call on hold: its first audio stream that is not disabled sends nothing to
// us any more (RFC 3264 section 8.4). Without such a stream there is nothing to hold.
bool offerHolds(const krel::sdp::session_description& offer) noexcept {
    for (const krel::sdp::media_description& media : offer.media) {
        if (!same_nocase(media.media.view(), text_ref("audio")) || media.port.view() == text_ref("0"))
            continue;
        krel::sdp::direction direction = media.attributes.direction;
        if (direction == krel::sdp::direction::none)
            direction = offer.attributes.direction;
        return direction == krel::sdp::direction::inactive || direction == krel::sdp::direction::sendonly;
    }
    return false;
}

void addCallInfo(tree& message, text_ref uri, text_ref flag = {}) {
    tree& entry = child_add(child_add(message, "Headers"), "Call-Info-List").add_node(shared_name("Call-Info"));
    set_attribute(entry, "uri", uri);
    tree& params = child_add(entry, "Params");
    if (!flag.empty())
        params.attributes.set(shared_name(flag), krel::stable_array<char>());
}

void installNotice(krel::message::holder& holder, krel::auto_ptr<krel::message> notice) {
    holder.reset();
    if (notice) {
        notice->stamp_origin(krel::location::current());
        holder = std::move(notice);
    }
}

} // namespace

void Call::networkParametersChanged() {
    trace("Sip::Call::networkParametersChanged");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::Call::networkParametersChanged");
        s.add_field("Call State", nameText(stateName(_state)));
        s.add_field("Invite State", nameText(inviteStateName(_invite.state)));
    }
    _invite.sessionPersistence = true;
    _invite.resetRetry();

    const bool offering = _invite.state == InviteState::Offering;
    if (!offering && _invite.state != InviteState::ForcingTheirOffer)
        return;
    // Our offer waits in our 2xx (Offering) or their offer in the 2xx of our offerless INVITE
    // (ForcingTheirOffer): that exchange is past the network and goes on.
    const bool answerWaits = offering ? bool(_invite.pending2xx) : bool(_invite.held2xx);

    if (_state == State::Established) {
        if (answerWaits)
            return;
        // The re-INVITE would be answered, if at all, on addresses that are no longer ours: it is
        // given up and the layer above offers again over the new network.
        _invite.reinvite.reset();
        _invite.retrySource.cancel_all();
        _invite.state = InviteState::Idle;
        if (offering) {
            _invite.theirAnswer.reset();
            _invite.ourOfferCompleted.post();
        } else {
            _invite.theirOffer.reset();
            _invite.theirOfferChanged.post();
        }
        return;
    }
    if ((_state != State::Trying && _state != State::Ringing) || answerWaits)
        return;

    if (!_engine->settings().Optional_.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall) {
        fail(sip_error::make(sip_error::general), "Network parameters changed in the middle of INVITE transaction.");
        return;
    }
    if (_dialogCreation) {
        // The CANCEL tells the peer why this INVITE is withdrawn (RFC 3326); the handle sends it as it
        // goes.
        Reason reason;
        reason.protocol = krel::stable_array<char>("SIP");
        reason.cause = krel::stable_array<char>("200");
        reason.text = krel::stable_array<char>("Network parameters changed here. Will try again.");
        _dialogCreation->reason = reason;
        _dialogCreation->warning = Warning();
        _dialogCreation.reset();
    }
    // A Retry-After wait of the old attempt must not start a second INVITE beside the new one.
    _source.cancel_all();
    createDialog();
}

bool Call::usesEncryptedChannel() {
    trace("Sip::Call::usesEncryptedChannel");
    return _engine->usesEncryptedChannel();
}

void Call::notifyRemoteControlHoldRequest(krel::auto_ptr<krel::message> notice) {
    trace("Sip::Call::notifyRemoteControlHoldRequest");
    installNotice(_remoteControlHoldRequest, std::move(notice));
}

void Call::cancelRemoteControlHoldRequest() {
    trace("Sip::Call::cancelRemoteControlHoldRequest");
    _remoteControlHoldRequest.reset();
}

void Call::notifyRemoteControlUnholdRequest(krel::auto_ptr<krel::message> notice) {
    trace("Sip::Call::notifyRemoteControlUnholdRequest");
    installNotice(_remoteControlUnholdRequest, std::move(notice));
}

void Call::cancelRemoteControlUnholdRequest() {
    trace("Sip::Call::cancelRemoteControlUnholdRequest");
    _remoteControlUnholdRequest.reset();
}

void Call::addRemoteControlHoldCallInfo(tree& message, const krel::sdp::session_description& offer) {
    trace("Sip::Call::addRemoteControlHoldCallInfo");
    const bool holds = offerHolds(offer);
    if (_engine->settings().Optional_.Cisco_.EnableFeatureHold && holds != _invite.hold)
        addCallInfo(message, holds ? text_ref("urn:X-cisco-remotecc:hold") : text_ref("urn:X-cisco-remotecc:resume"));
    _invite.hold = holds;
}

void Call::addSessionPersistenceCallInfo(tree& message) {
    trace("Sip::Call::addSessionPersistenceCallInfo");
    if (!_engine->settings().Optional_.Cisco_.EnableSessionPersistency || !_invite.sessionPersistence)
        return;
    addCallInfo(message, "urn:X-cisco-remotecc:callinfo", "sessionpersist");
    _invite.sessionPersistence = false;
}

} // namespace Sip
