#pragma once

// Diriziv::Call<Sip>: a SIP call of the glue layer, the BasicCall over the SIP side of one call. While an
// incoming INVITE waits for the user's decision the SIP side is its `::Sip::IncomingCall`; once a dialog
// exists (our INVITE went out, or the incoming call was accepted) it is the `::Sip::Call`. The call turns
// the states of both into the Diriziv state and termination reason, hands offers and answers between
// the SIP side and the RTP session, relays the SIP side's notifications to the SDK, and offers the SDK
// its call operations (answering, rejecting, forwarding, DTMF over INFO, transfers, headers).
//
// A call replaced by another one through Replaces ends with "Replaced by another call." but keeps its
// `::Sip::Call` (every notification of it cancelled, its dialog up) until the new dialog of the call is
// established or the call goes: the peer that replaces tears the old dialog down itself.
//
// The sources by subject: Diriziv_Call.cpp (construction, the signalling half, the SIP side's
// handlers), Diriziv_Call_Operations.cpp (what the SDK calls), Diriziv_Call_Network.cpp (the
// signalling channel's addresses).
//
// Nothing is raised to the SDK: every outcome is a state with its reason and error stack.
//
// Thread: the engine's message loop; every handler runs there.

#include <cstdint>
#include <memory>
#include <optional>

#include "Diriziv_BasicCall.h"
#include "Diriziv_Shared.h"
#include "Rtp_Audio.h"
#include "Sip_Call.h"
#include "Sip_IncomingCall.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"

namespace Diriziv {

template <> class Call<Sip> final : public Private::BasicCall {
public:
    using TransferCompletion = ::Sip::Call::TransferCompletion;

    // Outgoing: the RTP session is "Outgoing" with the hold state and desired media given; the offer
    // goes out in the INVITE once the signalling channel's addresses are known. `parameters` are the
    // outgoing options (extra headers, identities, location); their target and offer are not read.
    // `origin` is set for a call made to carry out a transfer (Referred-By, Replaces).
    Call(krel::shared_ptr<UserAgentCore<Sip>> core, ::Sip::Uri remote, Rtp::HoldState hold,
         std::uint32_t desiredMedia, ::Sip::Call::Parameters parameters,
         std::optional<::Sip::Call::TransferContext> origin = std::nullopt);
    // Incoming: wraps the incoming call; its state changes are reported through incomingCallStateChanged.
    Call(krel::shared_ptr<UserAgentCore<Sip>> core, krel::auto_ptr<::Sip::IncomingCall> incoming,
         Rtp::HoldState hold = Rtp::HoldState::Active,
         std::uint32_t desiredMedia = Rtp::Session::DesiredAudio);
    // An offered INVITE is answered 486 with the hangup warning (or 399 "Call object destroyed."); a
    // dialog is ended with BYE carrying the hangup warning.
    ~Call() override;

    // ---- what the SDK and the user agent read
    UserAgentCore<Sip>& core() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_core;
    }
    // Present from the incoming constructor until the call is accepted or ended.
    ::Sip::IncomingCall* incomingCall() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _incoming.get();
    }
    // Present once a dialog exists.
    ::Sip::Call* sipCall() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _sipCall.get();
    }
    // The SIP call kept after this call was replaced; null otherwise.
    ::Sip::Call* replacedSipCall() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _replacedSipCall.get();
    }
    // The identity presented as the remote party.
    const ::Sip::Uri& remoteUri() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _remoteContact;
    }
    const ::Sip::Call::RemoteIdentities& remoteIdentities() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _remoteIdentities;
    }
    const ::Sip::StirVerification& callerVerification() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _callerVerification;
    }
    const ::Sip::Call::Parameters& parameters() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _parameters;
    }
    // The status line of the last response to the INVITE, as the last SIP state change saw it.
    const ::Sip::Call::StatusLine& lastInviteResponse() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _lastInviteResponse;
    }
    // The Reason of the CANCEL with which the caller gave up an incoming call; empty otherwise.
    const ::Sip::Reason& missedCallReason() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _missedCallReason;
    }

    // ---- the user agent's hooks
    // Stops hearing the incoming call's state changes (a queued delivery is withdrawn).
    void cancelIncomingCallNotification();
    // The incoming call's state changed: an ended INVITE ends the call with the matching reason.
    void incomingCallStateChanged();
    // Whether the INVITE of `newcomer` names this call's dialog in its Replaces header: this call's
    // `::Sip::Call`, else its incoming call while this call is still incoming-active.
    bool isReplacedBy(const ::Sip::IncomingCall& newcomer);
    // This (new, incoming-active) call's INVITE replaces `target`: the incoming call moves over to
    // `target` (takeOverIncomingCall) and this wrapper ends with "Incoming call replaced another
    // call."; an INVITE that is no longer offered is only reported.
    void replaceInto(Call& target);
    // A new INVITE replaces this call: the current SIP call is kept with its notifications cancelled,
    // a new RTP session answers the new INVITE.
    void takeOverIncomingCall(krel::auto_ptr<::Sip::IncomingCall> incoming, ::Sip::Uri remote);

    // ---- operations of the SDK on an incoming call
    void accept(Rtp::HoldState hold, std::uint32_t desiredMedia,
                const std::vector<::Sip::tree>& extraHeaders);
    // Answers with early media first (183 with our answer); until the call is accepted the caller hears
    // `ringBack` (none: silence), which the session keeps. A source the call cannot start with (not
    // offered, not incoming-active, a session already negotiating) is dropped.
    void startEarlySession(Rtp::HoldState hold, std::uint32_t desiredMedia,
                           std::unique_ptr<Rtp::Bridge::IIndependentAudioDataSource> ringBack = nullptr);
    bool canStartEarlySession() const;
    void ring();
    void reject(::Sip::text_ref code, ::Sip::text_ref phrase, const ::Sip::Warning& warning,
                const std::vector<::Sip::tree>& extraHeaders);
    void rejectBusy(const ::Sip::Warning& warning, const std::vector<::Sip::tree>& extraHeaders);
    void rejectNotAcceptable(const ::Sip::Warning& warning);
    void forward(const ::Sip::Uri& target);

    // ---- DTMF over INFO
    // False without a dialog able to carry INFO; otherwise true unless the digits would go in clear
    // text beside encrypted media over an unencrypted channel the settings do not allow.
    bool canSendDtmfInfo();
    // "application/dtmf-relay": "Signal=<digit>\r\nDuration=<ms>\r\n".
    void sendDtmfInfo(char digit, std::int32_t durationMs);

    // ---- transfers
    // Blind. Without a dialog the completion runs later with false.
    void transferTo(const ::Sip::Uri& target, TransferCompletion completion);
    // Attended: the REFER names the other call's dialog in Replaces. When it cannot go, the completion
    // runs later with false, never inside this call.
    void transferTo(Call& other, TransferCompletion completion);
    // The target offered by the far end's REFER; none without a dialog.
    std::optional<::Sip::Uri> transferOffer();
    // A new outgoing call to the offered target (accepting the REFER); null without a dialog or
    // without a REFER on hold.
    std::unique_ptr<Call> acceptTransferOffer(Rtp::HoldState hold, std::uint32_t desiredMedia);
    void rejectTransferOffer();

    // ---- headers
    // From the dialog, else the incoming INVITE, else the headers saved when the SIP side went; null
    // when absent.
    const ::Sip::tree* findSipHeader(::Sip::text_ref name);
    const ::Sip::tree& sipHeaders();
    // Call-ID, local and remote tag; empty texts when there is no SIP side.
    ::Sip::DialogId dialogId() const;

    // ---- the SDK's notification messages: each replaces (and withdraws) the one held before.
    void notifyRemoteContactChanged(krel::auto_ptr<krel::message> message);
    void notifyRemoteControlHoldRequest(krel::auto_ptr<krel::message> message);
    void notifyRemoteControlUnholdRequest(krel::auto_ptr<krel::message> message);
    // Also starts listening on the dialog for REFERs when no message was held before. Without a
    // message, offered transfers are refused at once.
    void notifyTransferOffered(krel::auto_ptr<krel::message> message);
    // Passed to the incoming call while there is one, else dropped.
    void notifyTalkRequested(krel::auto_ptr<krel::message> message);
    // Posted when the outgoing call next hands an INVITE that makes its dialog to the SIP side (the
    // SIP call that writes it is made, so sipCall() is no longer null); it runs after the step that
    // wrote the request. Never posted for an incoming call.
    void notifyFirstRequestSent(krel::auto_ptr<krel::message> message);

    // The SDK's hang-up: the warning goes with the 486 or the BYE.
    static void hangup(std::unique_ptr<Call> call, const ::Sip::Warning& warning);

private:
    static std::unique_ptr<Rtp::Session> makeSession(UserAgentCore<Sip>& core, Rtp::Direction direction,
                                                     Rtp::Session::HoldPair hold, std::uint32_t desiredMedia,
                                                     std::uint32_t number);
    static krel::string logTagOf(const UserAgentCore<Sip>& core);
    void logConstructed(const char* direction);
    void armIncomingCallNotification();
    bool isIncomingOffered() const noexcept {
        return _incoming && _incoming->state() == ::Sip::IncomingCall::State::Offered;
    }
    bool isWaiting() const noexcept;
    // accept's and startEarlySession's request for the session.
    void applyHoldAndMedia(Rtp::HoldState hold, std::uint32_t desiredMedia);
    // Withdraws the incoming call's state notification, then reports its state (which installs it
    // again): how reject, forward and the like tell the call what they did.
    template <class Action> void decideIncomingCall(Action&& action);
    // Takes the SIP call the incoming call's accept made.
    void adoptAcceptedCall(krel::auto_ptr<::Sip::Call> call);

    // ---- the SIP side's handlers (Diriziv_Call.cpp)
    void continueAfterAddresses();
    void continueEarlySession();
    void subscribeSipCall();
    void callStateChanged();
    void theirOfferChanged();
    void callOurOfferAnswered();
    void installTheirOfferRelay();
    void installTransferRelay();
    void remoteContactChanged();
    void remoteControlHoldRequested();
    void remoteControlUnholdRequested();
    void transferOffered();
    void copyRemoteParty();
    static void cancelAllNotifications(::Sip::Call& call);

    // ---- addresses (Diriziv_Call_Network.cpp)
    // Starts the channel query; `next` runs when it ends.
    void queryAddressesThen(void (Call::*next)());

    // BasicCall
    [[nodiscard]] krel::handle2
    doSignallingChannelAddresses(Private::SignallingChannelCompletion completion) override;
    void signallingStateName(krel::string& out) const override;
    void collectSignallingErrors(krel::error_stack& out) const override;
    bool signallingMakeOffer(const krel::sdp::session_description& ourOffer) override;
    void signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) override;
    void signallingAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) override;
    void signallingTerminate(TerminationReason reason) override;
    void signallingPictureFastUpdate() override;

    // Members in dependency order: everything below uses the core's engine.
    krel::shared_ptr<UserAgentCore<Sip>> _core;
    ::Sip::Call::RemoteIdentities _remoteIdentities;
    ::Sip::Uri _remoteContact;
    krel::message::holder _remoteContactChanged;
    krel::message::holder _remoteControlHold;
    krel::message::holder _remoteControlUnhold;
    ::Sip::StirVerification _callerVerification;
    ::Sip::Call::Parameters _parameters;
    ::Sip::tree _savedHeaders;
    krel::auto_ptr<::Sip::IncomingCall> _incoming;
    // Kept after this call was replaced until the next SIP call is established.
    krel::auto_ptr<::Sip::Call> _replacedSipCall;
    krel::auto_ptr<::Sip::Call> _sipCall;
    krel::message::holder _transferOffered;
    krel::message::holder _firstRequestSent;
    ::Sip::Call::StatusLine _lastInviteResponse;
    std::optional<::Sip::Call::TransferContext> _transferOrigin;
    ::Sip::Reason _missedCallReason;
    ::Sip::Warning _hangupWarning;
    krel::message::source _retry;
    krel::message::source _transferFailure;
    // Last: the shared list forgets this call first.
    krel::handle2 _registration;
    bool _theirOfferConsumed = false;
    bool _dialogCreatedByUs = false;
};

} // namespace Diriziv
