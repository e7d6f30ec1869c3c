/*
 * Judges a call from its state, hold, connected time and packet counters, and posts its account
 * and event to the callback when audio went out but none came in. checkOneWayAudio() stops at the
 * first condition that fails and asks for the counters last, through the SIP call's RTP session.
 * No report is remembered, so a second check under the same conditions posts again.
 */
#include "shared/Call/CallWithOneWayAudio.h"

#include "Diriziv_Call.h"
#include "Rtp_Session.h"
#include "krel_message_loop.h"
#include "krel_message.h"
#include "krel_time.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/DirizivCall.h"

namespace Call {

CallWithOneWayAudio::~CallWithOneWayAudio() = default;

Base* CallWithOneWayAudio::oneWayAudioOwner() const {
    // A cross-cast within the same object; null when that object is no Base, and then nothing is
    // judged.
    return mOwner ? mOwner : dynamic_cast<Base*>(const_cast<CallWithOneWayAudio*>(this));
}

void CallWithOneWayAudio::checkOneWayAudio() {
    if (!mCallback)
        return;
    Base* call = oneWayAudioOwner();
    if (!call || !call->event())
        return;
    if (call->state() != State::Established || call->holdState().remote != HoldState::active)
        return;
    // Must share its epoch with oneWayAudioClock(), as the two are subtracted: connected at 100.0,
    // a call is passed over at 104.0 and judged at 104.5.
    const double connectedAt = Rurezizer::EventHistory::getRemoteUser(*call->event()).timeDelivered;
    // A call never connected has no connection time: not judged.
    if (connectedAt <= 0 || !(oneWayAudioClock() - connectedAt > minimumConnectedSeconds))
        return;
    const std::optional<std::array<std::uint32_t, 4>> counters = audioPacketCounters();
    // Counters of 0 received and 250 sent go on to the report; a single received packet ends the
    // check.
    if (!counters || (*counters)[0] != 0 || (*counters)[2] == 0)
        return;
    krel::message_loop::post(
        krel::make_message([callback = mCallback, account = call->accountId(), event = call->event()] {
            callback(account, event);
        }),
        0, krel::message::mode::immediate, nullptr, nullptr, KREL_LOCATION);
}

std::optional<std::array<std::uint32_t, 4>> CallWithOneWayAudio::audioPacketCounters() {
    Base* call = oneWayAudioOwner();
    DirizivSip* sip = call ? call->asDirizivSip() : nullptr;
    Rtp::Session* session = sip && sip->engineCall() ? sip->engineCall()->rtpSession() : nullptr;
    if (!session)
        return std::nullopt;
    Rtp::Private::StreamStatistics record;
    session->updateStats(record);
    return std::array<std::uint32_t, 4>{record.Counters[0], record.Counters[1], record.Counters[2], record.Counters[3]};
}

double CallWithOneWayAudio::oneWayAudioClock() const { return krel::time::now_seconds_since_2001().value; }

} // namespace Call
