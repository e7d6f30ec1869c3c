// Call::Sip: the call object of a SIP call, the engine-call template over SIP plus what only SIP
// has: forwarding (302), blind and attended transfer (REFER, REFER with Replaces) and the far end's
// transfer requests, DTMF by INFO, the location-update INFO, the dial action the INVITE names, and
// the push identifiers recorded on the history event.
//
// The registration agents make one for every incoming SIP engine call and every outgoing SIP call;
// the call repository owns it.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Call/DirizivCall.h"

namespace Sip {
class Uri;
class CallerIds;
} // namespace Sip

namespace Call {

class Sip : public DirizivSip {
public:
    // Waiting: an outgoing call made before its INVITE (or a call whose engine call comes later).
    Sip(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
        krel::string_ref agentAccountId, krel::string_ref accountId);
    // Around an engine call: incoming calls, and the call an accepted transfer request makes.
    Sip(EngineCallPointer engineCall, EventPointer event, void* creatorContext, bool incoming);
    ~Sip() override;

    const DirizivSip* asDirizivSip() const noexcept override { return this; }
    DirizivSip* asDirizivSip() noexcept override { return this; }
    const Sip* asSip() const noexcept override { return this; }
    Sip* asSip() noexcept override { return this; }

    // ---- forwarding
    // 302 "Moved Temporarily" to the address; false without an engine call or once the INVITE is
    // no longer offered.
    bool forwardIncoming(const ForwardAddress& address) override;
    // The same, kept for later while the engine call has not arrived.
    bool forwardIncomingDeferred(const ForwardAddress& address) override;
    bool forwardIncomingToEvent(const EventPointer& event) override;
    // The same to a dialled text ("sip:", "sips:", "tel:" or a number) as the engine reads it; false
    // without an engine call or when the text names no destination.
    bool forwardIncomingToText(krel::string_ref target);

    // ---- groups
    // SIP calls group through one engine call group, in which the engine mixes their audio.
    krel::shared_ptr<Group::Base> createGroup() override;

    // ---- DTMF and INFO
    // Only 0-9, *, #, A-D; false for any other character or when the dialog takes no INFO.
    bool sendDtmf(char digit, std::int32_t durationMs) override;
    // The digits of the group's stored plan, once the call is established.
    void startDtmfProgram() override;
    void sendLocationUpdate() override;
    // The INVITE's "X-Tarv-DialAction"; "off" when it has none.
    krel::string dialActionHeader() const override;

    // ---- transfer
    // Blind transfer (REFER) of an established call to the party of the event.
    void transferToAddress(const EventPointer& target);
    bool canTransferTo(const Base& other) const override;
    // Attended transfer (REFER with Replaces naming the other call's dialog).
    bool transferTo(Base& other) override;
    // The far end asked us to call a target.
    void fireTransferOffered() override;
    bool rejectTransferOffer() override;
    EventPointer secondaryEvent() const override { return mTransferOfferEvent; }
    bool isTransferOffered() const override { return mTransferOffered; }
    std::unique_ptr<Base> createSiblingCall(std::int32_t mode, const DesiredMedia& media) override;
    const ForwardAddress& transferTarget() const noexcept { return mTransferTarget; }

    // ---- headers
    // The value of the initial request's header; none without an engine call or header.
    krel::optional<krel::string> headerValue(krel::string_ref name) const;
    // The header itself (the dialog's, else the INVITE's, else the ones kept once the SIP side went);
    // null without an engine call or header. Valid until the engine call changes.
    const krel::xml::tree* findHeader(krel::string_ref name) const;
    // Every header the engine call keeps, one element each (a list header as "<Name>-List"); null
    // without an engine call.
    const krel::xml::tree* sipHeaders() const;
    // The caller identities the engine call holds (From and To, asserted, preferred, Remote-Party-ID
    // and those of an INFO body); an empty record without an engine call.
    const ::Sip::CallerIds& remoteContact() const;
    // Writes "callId" and "pushCallId" on the history event from the initial request.
    void updatePushIdentifiers();

    krel::string remoteNumber() const override;
    // Also refreshes the push identifiers.
    void fireStateChanged(krel::location where = krel::location::current()) override;

protected:
    void attachEngineCallbacks() override;
    // The address of the event's remote party, as the call's account dials it; none when there is
    // no engine call to parse it or the event names nobody.
    virtual krel::optional<ForwardAddress> buildTransferTarget(const EventPointer& event);
    // A new outgoing history event for the target of a transfer request.
    virtual EventPointer createTransferTargetEvent(const ForwardAddress& target);
    void onTransferResult(bool success);

private:
    bool applyForward(const ForwardAddress& address);

    ForwardAddress mTransferTarget;
    bool mTransferOffered = false;
    EventPointer mTransferOfferEvent;
};

} // namespace Call
