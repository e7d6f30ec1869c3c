#pragma once

// Diriziv::Private::BasicCall: the signalling-neutral half of a call of the glue layer. It owns the
// call's RTP session and runs one state machine over the progress of the signalling call and the
// offer/answer state of the session. A SIP or XMPP call derives from it and supplies the signalling
// half through the eight virtual operations below; the SDK's call object owns the derived call and
// hears of it through one-shot messages.
//
// Failures are never raised: whatever cannot go on ends the call with a termination reason, and every
// error reason leaves the call in "Error" with an error stack (GENERIC 2 for a logic error, GENERIC 3
// for a failed subcomponent, or the signalling's or the session's own entries). The first error is
// kept: later errors change nothing, so the SDK reads the one that ended the call.
//
// Notifications follow the one-shot rule: each installed message is posted at most once, always later
// on the loop and never as a direct call; a change while no message is installed is not queued, and
// the SDK reads the current state when its message runs.
//
// Every log statement of the call is at Debug level, with the call's log tag as origin and the fields
// "State", "Rtp State" and "Call State".
//
// Thread: the engine's message loop (the RTP session's dispatcher), one message at a time, no locks.
// Not copyable. Destroying the call cancels everything it and its session queued; no notification is
// posted on the way.

#include <cstdint>
#include <memory>

#include "Diriziv_CallGroup.h"
#include "Diriziv_SignallingChannel.h"
#include "Rtp_Session.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace Diriziv::Private {

class BasicCall : private SignallingChannel::Owner {
protected:
    // Debug builds: the thread that first calls an entry point owns the object (the SIP call of the
    // derived class checks its own entry points against the same owner).
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The names are the log texts. 3 to 7 and 11 to 15 are final: only a further termination leaves
    // them. "Trying" is the negotiating state.
    enum class State : std::int32_t {
        IncomingActive = 0,
        IncomingActiveStartingEarlySession = 1,
        IncomingActiveWithEarlySession = 2,
        IncomingRejected = 3,
        IncomingMissed = 4,
        IncomingIgnored = 5,
        IncomingForwarded = 6,
        IncomingReplacedAnotherCall = 7,
        Trying = 8,
        Ringing = 9,
        Established = 10,
        Terminated = 11,
        Unauthorized = 12,
        CalledPartyBusy = 13,
        RedirectedToAlternativeService = 14,
        Error = 15,
    };
    // "IncomingActive" ... "Error"; "!!!" for any other value.
    static const char* stateName(State state) noexcept;
    static bool isFinal(State state) noexcept;

    // 0 to 8 end the call in the state of the same name; 9 to 15 in "Error" (see terminate).
    enum class TerminationReason : std::int32_t {
        Terminated = 0,
        Unauthorized = 1,
        CalledPartyBusy = 2,
        RedirectedToAlternativeService = 3,
        IncomingRejected = 4,
        IncomingMissed = 5,
        IncomingIgnored = 6,
        IncomingForwarded = 7,
        IncomingReplacedAnotherCall = 8,
        ReplacedByAnotherCall = 9,
        SignalingError = 10,
        LogicError = 11,
        RtpError = 12,
        BadRtpState = 13,
        RtpStartFailed = 14,
        RtpUpdateFailed = 15,
    };
    // "Terminated.", ...; "!!!" for any other value.
    static const char* terminationReasonText(TerminationReason reason) noexcept;

    BasicCall(const BasicCall&) = delete;
    BasicCall& operator=(const BasicCall&) = delete;

    // ---- what the SDK reads
    State state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const krel::error_stack& errors() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _errors;
    }
    // Null after termination.
    Rtp::Session* rtpSession() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _session.get();
    }
    std::uint32_t sessionNumber() const noexcept { return _sessionNumber; }
    const krel::string& logTag() const noexcept { return _logTag; }
    // The copy of our description last handed to the signalling as our offer; null when none.
    const krel::sdp::session_description* ourOffer() const noexcept { return _ourOffer.get(); }

    // ---- one-shot notifications of the SDK. Each cancels what the previous message queued and holds
    // the new one (stamped with this place when it carries no origin).
    // Posted by the next state change.
    void notifyStateChanged(krel::auto_ptr<krel::message> message);
    // Posted when the session's hold state changes, and when the session is replaced. Installs the
    // session's hold relay when no message was held before.
    void notifyHoldChanged(krel::auto_ptr<krel::message> message);

    // ---- per-call media settings; the session operations are skipped when there is no session.
    void hold();
    void unhold();
    // A new offer even when nothing changed (the session's forceOurOffer); nothing without a session.
    void forceOffer();
    // Our requested hold state in the low half, the far end's in the high half; (1, 0) without a
    // session.
    std::uint64_t holdState() const;
    // Passes the set to the session and keeps the session's pending desired media (the set itself
    // without a session).
    void setDesiredMedia(std::uint32_t media);
    std::uint32_t desiredMedia() const noexcept { return _desiredMedia; }
    // Kept here, so that a later session starts with them, and passed to the current session.
    void setIncomingAudioEnergyUpdatePeriod(double seconds);
    void setOutgoingAudioEnergyUpdatePeriod(double seconds);
    // The session's last measured audio energy in that direction (Rtp::Session::incomingAudioEnergy);
    // 0 without a session.
    double incomingAudioEnergy() const;
    double outgoingAudioEnergy() const;
    double incomingAudioEnergyUpdatePeriod() const noexcept { return _incomingEnergyPeriod; }
    double outgoingAudioEnergyUpdatePeriod() const noexcept { return _outgoingEnergyPeriod; }
    static constexpr double defaultAudioEnergyUpdatePeriod() noexcept { return 0.25; }
    // For each rate of 48000, 16000 and 8000 Hz, floor(seconds x rate) x 500 / rate in integers; the
    // smallest of the three.
    static std::int32_t audioEnergyReportGranularity(double seconds) noexcept;
    // Without a session, `fallback`. Otherwise true when a key exchange is required, false when all
    // three are disabled; in between the negotiation has not told yet, and `fallback` holds.
    bool isMediaEncrypted(bool fallback) const;

    // ---- network changes: the user agent's walk over its calls ends here.
    void networkParametersChanged();
    // Asked once a network change has settled: the RTP session restarts its networks only when the
    // veto is empty or returns true. Replaces the previous one; an empty veto lets every change through.
    void setNetworkChangeVeto(NetworkChangeVeto veto);
    SignallingChannel& signallingChannel() noexcept { return _channel; }

    // The conference this call is in (CallGroup::join), or null.
    const std::shared_ptr<CallGroup>& callGroup() const noexcept { return _callGroup; }

protected:
    // `session` is required; the call takes it over and listens on its dispatcher. Outgoing sessions
    // start the call in "Trying", incoming ones in "IncomingActive".
    BasicCall(std::unique_ptr<Rtp::Session> session, krel::string logTag);
    ~BasicCall() override;

    // Stores and posts the state-changed message; nothing when unchanged.
    void setState(State next);
    // Ends the call with the reason (see the table of the reason type); runs again on an ended call.
    void terminate(TerminationReason reason);
    // The first error wins: nothing when the call is already in "Error".
    void setError(krel::error_stack errors);
    void setError(krel::error_value error, const krel::location& where, krel::string_ref message);
    void addStateFields(krel::incident::custom& statement) const;

    // The handler of the session's state notification; also called at once after each step below.
    void rtpStateChanged();
    // The four offer/answer drivers. Called in a state where they cannot act, they end the call with
    // "Logic error." or "Bad RTP state.".
    void startOurOffer();
    void takeTheirOffer(const krel::sdp::session_description& theirs);
    // `theirs` may be null (a provisional response without SDP).
    void takeTheirEarlyAnswer(const krel::sdp::session_description* theirs, bool final);
    void takeTheirAnswer(const krel::sdp::session_description& theirs);
    // Replaces the session: "Trying" with `negotiating`, else "IncomingActive". The hold message the
    // SDK holds is posted, so that its next notifyHoldChanged listens on the new session.
    void setRtpSession(std::unique_ptr<Rtp::Session> session, bool negotiating);

    krel::message::source& messages() noexcept { return _messages; }

    // ---- the signalling half, in this order
    // Starts the query of the signalling channel's addresses. Default: none (empty handle, the
    // completion dropped).
    [[nodiscard]] krel::handle2 doSignallingChannelAddresses(SignallingChannelCompletion completion) override;
    // The signalling call's state name; "nullptr" when there is none.
    virtual void signallingStateName(krel::string& out) const = 0;
    // Appends the signalling call's error entries.
    virtual void collectSignallingErrors(krel::error_stack& out) const = 0;
    // Hands our offer to the signalling; false when it cannot take one now.
    virtual bool signallingMakeOffer(const krel::sdp::session_description& ourOffer) = 0;
    // Our answer in an early session (provisionally); may be null.
    virtual void signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) = 0;
    // Our final answer; null when there is none to give.
    virtual void signallingAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) = 0;
    virtual void signallingTerminate(TerminationReason reason) = 0;
    // Asks the far end for a new video key frame. Default: nothing.
    virtual void signallingPictureFastUpdate();

private:
    // SignallingChannel::Owner
    void signallingChannelAddressesChanged(const SignallingChannelAddresses& addresses) override;
    void networkParametersChangedWithUpdatedHintAddresses() override;
    SignallingChannel::StateFields stateFields() const override;

    bool checkSession(); // terminates with "Logic error." without one
    void installRtpStateRelay();
    void installHoldRelay();
    void copyChannelAddressesInto(Rtp::Session& session) const;

    // Members in the order they are needed; destroyed from the last up, so the session and the
    // channel (which call back into this object) go before the holders they post to.
    NetworkChangeVeto _networkChangeVeto;
    std::uint32_t _sessionNumber;
    krel::string _logTag;
    State _state;
    krel::error_stack _errors;
    std::uint32_t _desiredMedia;
    double _incomingEnergyPeriod = defaultAudioEnergyUpdatePeriod();
    double _outgoingEnergyPeriod = defaultAudioEnergyUpdatePeriod();
    krel::message::holder _stateChanged;
    krel::message::holder _holdChanged;
    // For the "Call State" field: filled by each stateFields.
    mutable krel::string _signallingStateScratch;
    std::unique_ptr<Rtp::Session> _session;
    std::unique_ptr<krel::sdp::session_description> _ourOffer;
    SignallingChannel _channel;
    krel::message::source _messages;
    // Maintained by CallGroup, which keeps the invariant that the group lists this call.
    friend class Diriziv::CallGroup;
    std::shared_ptr<CallGroup> _callGroup;
};

} // namespace Diriziv::Private
