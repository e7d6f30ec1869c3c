// Call::Diriziv<T>: the SDK's call object over one engine call of the signalling-to-media glue
// (`::Diriziv::Call<T>`, which owns the SIP dialog and the RTP session). The call object derives its
// state from the engine's on every read, turns the engine's one-shot notices into the repository's
// notices, keeps the call's history event up to date, and carries the operations on an incoming or
// established call (answer, reject, ring, hold, media, energy, statistics, hang-up).
//
// A call may exist before its engine call ("waiting"): an outgoing call made before its INVITE can
// go, or a call a push announced. While waiting, answer, reject, forward and hold are remembered
// and replayed when the engine call is attached.
//
// The engine call's state numbers and how each maps onto a call state are in `EngineCallRules`,
// which holds every rule of these objects that does not need an engine call, so that each reads as
// a table.
//
// Thread: the main thread (the core message loop), which is also the engine's loop; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "krel_location.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallWithOneWayAudio.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Call/CallWithVideo.h"

namespace Diriziv {
struct Sip;
template <class Signalling> class Call;
} // namespace Diriziv

namespace Rtp {
struct HintAddresses;
} // namespace Rtp

namespace Call {

namespace EngineCallRules {

// The engine call's states as the glue numbers them.
enum EngineState : std::int32_t {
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

// The INVITE is still offered to us (no final answer yet).
constexpr bool isStillOffered(std::int32_t engineState) noexcept { return engineState >= 0 && engineState <= 2; }

// What the call state depends on beside the engine state.
struct StateInputs {
    std::int32_t engineState = Terminated;
    bool ignored = false;
    bool incoming = false;
    bool answered = false;
    // The caller cancelled because another device answered (Reason: SIP;cause=200).
    bool answeredElsewhere = false;
};
State::Type deriveState(const StateInputs& inputs) noexcept;

// What a state change records in the history event.
struct EventUpdate {
    // 0: no result.
    std::int32_t result = 0;
    // The final INVITE response code goes to "callErrorCode".
    bool withResponseCode = false;
    // The call connected now: the answer time is stamped.
    bool stampAnswerTime = false;
    // "rejectedByUser" is written.
    bool recordRejectedByUser = false;
    // A transition the call never makes on its own: logged as a warning.
    bool unexpected = false;
};
EventUpdate eventUpdateFor(State::Type previous, State::Type current, bool endedLocally) noexcept;

// The media session's hold value (0 not held, 1 held) as the call reports it: 1 not held, 3 held,
// 0 for anything else.
std::int32_t holdStateValue(std::int32_t sessionHold) noexcept;

// The Call-ID, then "|local|remote" when either tag is set.
krel::string dialogIdText(krel::string_ref callId, krel::string_ref localTag, krel::string_ref remoteTag);

// The "pushCallId" an "X-Push-ID" value (or, without the header, the dialog id text) gives: one or
// three parts split at "|"; none when nothing may be recorded.
krel::optional<krel::string> pushCallIdFor(krel::string_ref value, bool useDialogId);

// The digits a DTMF INFO may carry: 0-9, *, #, A-D (RFC 4733's events 0 to 15). Anything else would
// travel into the body as it stands and could break its lines.
bool isDtmfInfoDigit(char digit) noexcept;
// "Signal=<digit>\r\nDuration=<ms>\r\n".
krel::string dtmfInfoBody(char digit, std::int32_t durationMs);

// The "answer-after" values of the INVITE's Call-Info entries, in order; the first that is a whole
// signed 32-bit decimal decides: 0 or more is the delay, a negative value ends the search. None when
// no value decides.
krel::optional<std::int32_t> answerAfterSeconds(const std::vector<krel::string>& values);
// The "answer-after" parameters of the entries of an INVITE's parsed "Call-Info-List" (null: none).
std::vector<krel::string> answerAfterValues(const krel::xml::tree* callInfoList);

// Running averages of a call's quality figures, weighted by time: the figures held cover the call's
// duration before this refresh, the new figure the seconds since the last refresh. Nothing is
// averaged before the call has a duration (it is 0 until the call is answered).
struct RunningAverage {
    double value = 0;
    bool started = false;
};
void updateAverage(RunningAverage& average, double current, double secondsSinceLast, double callDuration) noexcept;

// When the engine may restart a call's media after the network changed.
enum class NetworkResetStrategy : std::int32_t { Always = 0, IfDifferent = 1, IfNeeded = 2 };
// "always", "if_different", "if_needed"; any other text IfNeeded.
NetworkResetStrategy networkResetStrategyFrom(std::string_view text) noexcept;

struct NetworkInterfaceInfo {
    krel::string name;
    // 0: unknown.
    std::uint32_t index = 0;
    // Numeric, without port; empty when unknown.
    krel::string address;
};
bool shouldRestartMedia(NetworkResetStrategy strategy, const std::vector<NetworkInterfaceInfo>& usable,
                        const NetworkInterfaceInfo& inUse) noexcept;

// The reject responses: "here" refuses on this device (486 Busy Here by default), "everywhere" on
// every device of the account (603 Decline).
enum class RejectScope : std::int32_t { Here = 0, Everywhere = 1 };

} // namespace EngineCallRules

template <class T>
class Diriziv : public Base,
                public CallWithSecurity,
                public CallWithRateCheck,
                public CallWithOneWayAudio,
                public CallWithVideo {
public:
    using EngineCall = ::Diriziv::Call<T>;
    using EngineCallPointer = std::unique_ptr<EngineCall>;

    ~Diriziv() override;

    // ---- attaching the engine call of a waiting call
    // False (the engine call destroyed) when the call is not waiting.
    bool setCall(EngineCallPointer engineCall);
    // Also replays what was asked while waiting (reject or answer, then forward).
    bool setIncomingCall(EngineCallPointer engineCall);
    bool isWaitingForEngineCall() const noexcept { return mWaitingForEngineCall; }
    EngineCall* engineCall() const noexcept { return mEngineCall.get(); }

    // ---- Base
    State::Type state() const override;
    krel::error_stack& errors(krel::error_stack& out) const override;
    krel::string dialogId() const override;
    krel::string dialogIds() const override { return dialogId(); }
    bool accountMediaSetting(Rurezizer::Network::Type network) const override;
    std::uint32_t capabilityFlags() const override;
    bool acceptIncoming(const DesiredMedia& media, Base* joinWith) override;
    // Refuses on this device.
    bool rejectIncoming(const RejectReason& reason) override;
    // Refuses on every device of the account.
    bool declineIncoming(const RejectReason& reason) override;
    bool ignoreIncoming() override;
    bool silenceRinging() override;
    bool sendRinging() override;
    void setMediaOptions(const DesiredMedia& media) override { (void)setDesiredMedia(media); }
    DesiredMedia mediaOptions() const override;
    void forceOurOffer() override;
    void hangup(krel::string_ref reason) override { (void)hangupCall(reason); }
    QualityStatistics logQualityStatistics() override;
    // Refreshed with the quality figures.
    RtpStatistics rtpStatistics() override;
    NetworkDetails networkDetails() override;
    bool wasEstablished() const override { return mEstablished; }
    bool replacesCheck() const override { return canStartEarlySession(); }
    bool startMediaWithSource(const DesiredMedia& media, AudioSource source) override;
    MediaDescriptions mediaDescriptions() const override;
    double defaultIncomingEnergyPeriod() const override { return 0.25; }
    double incomingEnergyPeriod() const override { return mIncomingEnergyPeriod; }
    void setIncomingEnergyPeriod(double seconds) override;
    double incomingAudioEnergy() const override;
    double defaultOutgoingEnergyPeriod() const override { return 0.25; }
    double outgoingEnergyPeriod() const override { return mOutgoingEnergyPeriod; }
    void setOutgoingEnergyPeriod(double seconds) override;
    double outgoingAudioEnergy() const override;
    HoldState holdState() const override;
    void hold(AudioSource source) override;
    void unhold() override;
    void fireStateChanged(krel::location where = krel::location::current()) override;
    const CallWithSecurity* asCallWithSecurity() const noexcept override { return this; }
    CallWithSecurity* asCallWithSecurity() noexcept override { return this; }
    const CallWithRateCheck* asCallWithRateCheck() const noexcept override { return this; }
    CallWithRateCheck* asCallWithRateCheck() noexcept override { return this; }
    const CallWithOneWayAudio* asCallWithOneWayAudio() const noexcept override { return this; }
    CallWithOneWayAudio* asCallWithOneWayAudio() noexcept override { return this; }
    const CallWithVideo* asCallWithVideo() const noexcept override { return this; }
    CallWithVideo* asCallWithVideo() noexcept override { return this; }

    // ---- CallWithVideo
    void* mediaSessionContext() const override;

    // ---- the call object's own operations
    // The Call-ID of the dialog; empty without an engine call.
    krel::string callId() const;
    // The event's "callId", or "unknown": the form of log lines.
    krel::string callIdText() const;
    // Code and phrase of the final INVITE response; empty texts without an engine call.
    std::pair<krel::string, krel::string> inviteResponseStatus() const;
    // True when the call was ended now; false in Unknown, Busy and the terminal states, or without
    // an engine call.
    bool hangupCall(krel::string_ref reason);
    // Refuses with a response of the caller's own; the reject-reason attributes stay as they are.
    bool rejectWithStatus(bool byUser, krel::string_ref code, krel::string_ref phrase, krel::string_ref cause);
    bool canStartEarlySession() const;
    bool setDesiredMedia(const DesiredMedia& media);
    // The delay of an automatic answer: the INVITE's "answer-after" when `headerAllowed`, else the
    // account's own when it allows app-initiated answers. False when there is none.
    bool autoAnswerDelay(bool headerAllowed, const Registrator::Account* account, std::int32_t& seconds) const;
    bool isVideoOffered(Rurezizer::Network::Type network) const { return offersMedia(network); }
    bool offersMedia(Rurezizer::Network::Type network) const override;
    // The engine's answer to a changed network: whether it may restart the call's media.
    bool decideNetworkRestart(const Rtp::HintAddresses& hints);

protected:
    // Waiting: no engine call yet.
    Diriziv(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
            krel::string_ref agentAccountId, krel::string_ref accountId);
    // Around an existing engine call.
    Diriziv(EngineCallPointer engineCall, EventPointer event, void* creatorContext, bool incoming);

    // Registers for the engine's notices again (they are one-shot); nothing without an engine call.
    virtual void attachEngineCallbacks();
    void fireHoldStateChanged(krel::location where = krel::location::current());
    void fireMediaChanged(krel::location where = krel::location::current());
    // Posts fireStateChanged as a message with this call as its source (cancelled with the call).
    void postStateChanged(krel::location where = krel::location::current());
    void recordDesiredMedia(const DesiredMedia& media);
    void recordRejectReason(const RejectReason& reason);
    bool rejectWithScope(const RejectReason& reason, EngineCallRules::RejectScope scope);
    bool rejectIncomingWith(bool byUser, const RejectResponse& response);
    void logCallError(krel::string_ref text);
    std::uint32_t engineMediaMask(const DesiredMedia& media) const noexcept { return media.bits(); }

    // ---- where the call reaches outside itself; tests replace them
    // Records a result on the history event (the event processor of the history).
    virtual void recordCallResult(std::int32_t result, krel::string_ref errorText);
    // The interfaces the media could use now, best first, and the one the call's media use.
    virtual std::vector<EngineCallRules::NetworkInterfaceInfo> usableNetworkInterfaces(const Rtp::HintAddresses& hints);
    virtual EngineCallRules::NetworkInterfaceInfo networkInterfaceInUse();
    // The group's DTMF program, started once the call is established and not held.
    virtual void startDtmfProgram() {}
    // Seconds since 2001-01-01 (the history's clock) and a monotonic second count for refreshes.
    virtual double nowSince2001() const;
    virtual double monotonicSeconds() const;

    EngineCallPointer mEngineCall;
    bool mIncoming = false;
    bool mIgnored = false;
    bool mEstablished = false;
    bool mAnswered = false;
    bool mWaitingForEngineCall = false;
    State::Type mLastState = State::Unknown;
    State::Type mStoredState = State::Trying;
    std::optional<AudioSource> mPendingHold;
    double mIncomingEnergyPeriod = 0.25;
    double mOutgoingEnergyPeriod = 0.25;
    bool mAcceptPending = false;
    DesiredMedia mAcceptMedia;
    bool mRejectPending = false;
    bool mRejectPendingByUser = false;
    bool mRejectedByUser = false;
    bool mForwardPending = false;
    ForwardAddress mForwardTarget;
    bool mRemoteControlEnabled = false;
    // The engine's notices are one-shot, and registering one again withdraws what the engine has
    // posted and not yet delivered: a kind is registered only while none is armed, so that a REFER
    // or a hold change arriving just before a state change is not lost.
    enum EngineNotice : std::uint32_t {
        NoticeState = 1,
        NoticeHold = 2,
        NoticeRemoteContact = 4,
        NoticeRemoteHold = 8,
        NoticeRemoteUnhold = 16,
        NoticeTalk = 32,
        NoticeTransfer = 64,
    };
    // True when the kind was not armed (it is now).
    bool armNotice(std::uint32_t notice) noexcept {
        if ((mArmedNotices & notice) != 0)
            return false;
        mArmedNotices |= notice;
        return true;
    }
    void noticeArrived(std::uint32_t notice) noexcept { mArmedNotices &= ~notice; }
    void armHoldNotice();
    std::uint32_t mArmedNotices = 0;
    // The media session whose status notice is armed.
    const void* mArmedSession = nullptr;
    // Statistics refresh (monotonic seconds; negative before the first).
    double mLastStatisticsRefresh = -1;
    RtpStatistics mRtpStatistics;
    EngineCallRules::RunningAverage mAverageLoss;
    EngineCallRules::RunningAverage mAverageSecond;

private:
    void attachEngine(EngineCallPointer engineCall, const char* replacingLine);
    void updateCallEventState(State::Type previous, State::Type current, const krel::location& where);
    void applyPendingHold();
    bool engineAnsweredElsewhere() const;
};

// The template over SIP, as the kind queries name it.
class DirizivSip : public Diriziv<::Diriziv::Sip> {
protected:
    using Diriziv<::Diriziv::Sip>::Diriziv;
};

extern template class Diriziv<::Diriziv::Sip>;

} // namespace Call
