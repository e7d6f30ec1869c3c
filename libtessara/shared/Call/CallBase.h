// The SDK's call object: one per call, whatever carries its signalling. The call kinds (SIP, pushed,
// delayed, XMPP) build on it; the repository, the call handler and the screens use it through this
// interface.
//
// The base publishes the call's state (a belt fed once per loop turn, read when the message runs),
// carries the one-shot notices a call posts to its repository, builds reject responses, puts the
// call on hold with the configured music, records the call, and saves its history event.
//
// The operations a call kind supplies answer inert values here (false, empty, null, nothing done),
// so that a kind overrides only what it supports.
//
// The SDK services a call reads (shared preferences, registration agents, recording storage) are
// looked up when first needed and kept as weak references, so that a call made before the SDK's
// services start still finds them later, and a call outliving a stage finds them gone.
//
// Thread: the main thread's message loop, except the two recording taps, which the media path calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
#include "shared/NetworkType.h"
#include "shared/Recorder/RecorderController.h"
#include "shared/Recorder/RecordingStorageDefinitions.h"

namespace Rtp::Bridge {
class IIndependentAudioDataSource;
}

namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
template <class Keys> class PreferenceKeysService;
} // namespace Rurezizer::PreferenceKeys

namespace Rurezizer::Recorder {
class RecorderStorageService;
}

namespace Registrator {
class Account;
class RegistratorAgentService;
} // namespace Registrator

namespace Call {

class SipPushed;
class DirizivSip;
class Sip;
class SipDelayed;
class DirizivXmpp;
class Xmpp;
class OtherKind;
class CallWithSecurity;
class CallWithRateCheck;
class CallWithOneWayAudio;
class CallWithVideo;

namespace Group {
class Base;
}

// An audio source played into a call (music on hold, a ringing tone), owned by whoever plays it.
using AudioSource = std::unique_ptr<Rtp::Bridge::IIndependentAudioDataSource>;

// The parameters with which a call is rejected.
struct RejectResponse {
    RejectReason::Type reason = RejectReason::Type::Generic();
    krel::string description;
    krel::string code;
    krel::string phrase;
};

// Each 0 unknown, 1 active (not held), 3 held.
struct HoldState {
    static constexpr std::int32_t unknown = 0;
    static constexpr std::int32_t active = 1;
    static constexpr std::int32_t held = 3;

    std::int32_t local = unknown;
    std::int32_t remote = unknown;
};

struct RecordingStatus {
    static constexpr std::int32_t notRecording = 0;
    static constexpr std::int32_t recording = 1;
    static constexpr std::int32_t paused = 2;

    std::int32_t state = notRecording;
    double seconds = 0;
};

// The media wanted for a call. The fourth and fifth flags mean what the signalling layer makes of
// them; the layer takes the five as bits 0 to 4.
struct DesiredMedia {
    bool audio = true;
    bool receiveVideo = false;
    bool sendVideo = false;
    bool fourth = false;
    bool fifth = false;

    std::uint32_t bits() const noexcept;
    static DesiredMedia fromBits(std::uint32_t bits) noexcept;
    friend bool operator==(const DesiredMedia&, const DesiredMedia&) = default;
};

// A SIP address in six parts, as a call is forwarded to it; the user and host (third and fourth)
// make the history event's "forwardedTo".
struct ForwardAddress {
    krel::string displayName;
    krel::string scheme;
    krel::string user;
    krel::string host;
    krel::string port;
    krel::string parameters;
};

// The last media quality figures of a call, as the call kinds copy them from their media session.
struct QualityStatistics {
    double jitterMs = 0;
    double audioDelayMs = 0;
    double networkDelayMs = 0;
    double packetLossPercent = 0;
    double averageJitterMs = 0;
    double averagePacketLossPercent = 0;
    // Monotonic milliseconds of the last refresh; 0 before the first.
    std::int64_t refreshedAtMs = 0;
};

// The traffic of a call's audio stream, as its media session last counted it (refreshed at most
// once a second, kept once the session is gone).
struct RtpStatistics {
    std::uint32_t packetsSent = 0;
    std::uint32_t bytesSent = 0;
    std::uint32_t packetsReceived = 0;
    std::uint32_t bytesReceived = 0;
    // Incoming loss over the interval before the last refresh.
    std::uint32_t lossPercent = 0;
    // The loss the peer's latest receiver report gave of our stream; -1 before the first report.
    std::int32_t reportedLossPercent = -1;
    // The incoming stream's interarrival jitter in microseconds; -1 before the stream has a source.
    std::int64_t networkJitterUs = -1;
    // The mean round trip of the peer's latest reports in milliseconds; -1 before the first.
    std::int32_t averageRoundTripMs = -1;
};

// Where a call's media go: the local interface and address of its audio path, and how the path
// crosses the network.
struct NetworkDetails {
    krel::string interfaceName;
    krel::string localAddress;
    bool behindNat = false;
    bool relayed = false;
};

// For each of the call's two media: two flags and two codec identifiers.
struct CodecStatus {
    struct Medium {
        bool active = false;
        bool secure = false;
        krel::string sendCodec;
        krel::string receiveCodec;
    };
    Medium media[2];
};

// A further status record of the media session, refreshed with the codec status.
struct MediaStatus {
    bool hasMedia = false;
    bool onHold = false;
    std::int32_t flags = 0;
};

// One medium of a call as the screens describe it.
struct MediaDescription {
    bool active = false;
    bool secure = false;
    krel::string sendCodec;
    krel::string receiveCodec;
    krel::string sendCodecName;
    krel::string receiveCodecName;
};

struct MediaDescriptions {
    MediaDescription first;
    MediaDescription second;
};

// The display name of a codec identifier in the first (audio) and second (video) codec catalogue;
// "?" when the catalogue has no such codec.
krel::string firstCatalogueCodecName(krel::string_ref identifier);
krel::string secondCatalogueCodecName(krel::string_ref identifier);

class Base {
public:
    using EventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using TransferResultCallback = krel::callback<void(const EventPointer&, bool)>;
    using PreferencesService =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // ---- recording taps (media path)
    // Hand a block to the recorder's first / second channel when there is a recorder; 0 always.
    virtual std::int32_t recordFirstChannel(const Rurezizer::Recorder::AudioFormat& format, const std::int16_t* samples,
                                            std::int32_t count);
    virtual std::int32_t recordSecondChannel(const Rurezizer::Recorder::AudioFormat& format,
                                             const std::int16_t* samples, std::int32_t count);

    // ---- kind queries: the call itself as that kind, or null
    virtual const DirizivSip* asDirizivSip() const noexcept { return nullptr; }
    virtual DirizivSip* asDirizivSip() noexcept { return nullptr; }
    virtual const Sip* asSip() const noexcept { return nullptr; }
    virtual Sip* asSip() noexcept { return nullptr; }
    virtual const SipDelayed* asSipDelayed() const noexcept { return nullptr; }
    virtual SipDelayed* asSipDelayed() noexcept { return nullptr; }
    virtual const SipPushed* asSipPushed() const noexcept { return nullptr; }
    virtual SipPushed* asSipPushed() noexcept { return nullptr; }
    virtual const DirizivXmpp* asDirizivXmpp() const noexcept { return nullptr; }
    virtual DirizivXmpp* asDirizivXmpp() noexcept { return nullptr; }
    virtual const Xmpp* asXmpp() const noexcept { return nullptr; }
    virtual Xmpp* asXmpp() noexcept { return nullptr; }
    virtual const OtherKind* asOtherKind() const noexcept { return nullptr; }
    virtual OtherKind* asOtherKind() noexcept { return nullptr; }

    // ---- state
    virtual State::Type state() const { return State::Unknown; }
    // The call's states: a new subscriber gets the current one (Unknown before the first delivery),
    // or the completion once the call has reached a terminal state.
    virtual krel::belts::belt<State::Type> stateOnBelt() const;
    virtual krel::error_stack& errors(krel::error_stack& out) const { return out; }
    virtual krel::string dialogId() const { return {}; }
    virtual krel::string dialogIds() const { return {}; }
    // Whether the call's account allows video on that network.
    virtual bool accountMediaSetting(Rurezizer::Network::Type network) const {
        (void)network;
        return false;
    }
    // Bit 0 a signalling call, bit 1 a capability of the media session, bit 2 in-dialog DTMF.
    virtual std::uint32_t capabilityFlags() const { return 0; }

    // ---- incoming calls
    virtual bool acceptIncoming(const DesiredMedia& media, Base* joinWith) {
        (void)media, (void)joinWith;
        return false;
    }
    virtual bool rejectIncoming(const RejectReason& reason) {
        (void)reason;
        return false;
    }
    virtual bool declineIncoming(const RejectReason& reason) {
        (void)reason;
        return false;
    }
    virtual bool forwardIncoming(const ForwardAddress& address) {
        (void)address;
        return false;
    }
    virtual bool ignoreIncoming() { return false; }
    virtual bool silenceRinging() { return false; }
    virtual bool sendRinging() { return false; }
    // Whether the call was cancelled now (false when it was over already or cannot be cancelled).
    virtual bool cancelAsMissed() { return false; }
    virtual bool cancelAsAnsweredElsewhere() { return false; }

    // ---- media and control
    virtual void setMediaOptions(const DesiredMedia& media) { (void)media; }
    virtual DesiredMedia mediaOptions() const { return {}; }
    virtual void forceOurOffer() {}
    virtual void hangup(krel::string_ref reason) { (void)reason; }
    virtual bool sendDtmf(char digit, std::int32_t durationMs) {
        (void)digit, (void)durationMs;
        return false;
    }
    virtual bool canTransferTo(const Base& other) const {
        (void)other;
        return false;
    }
    virtual bool rejectTransferOffer() { return false; }
    virtual EventPointer secondaryEvent() const { return {}; }
    virtual bool isTransferOffered() const { return false; }
    virtual bool forwardIncomingDeferred(const ForwardAddress& address) {
        (void)address;
        return false;
    }
    virtual bool forwardIncomingToEvent(const EventPointer& event) {
        (void)event;
        return false;
    }
    virtual QualityStatistics logQualityStatistics() { return mQualityStatistics; }
    virtual RtpStatistics rtpStatistics() { return {}; }
    virtual NetworkDetails networkDetails() { return {}; }
    virtual bool wasEstablished() const { return false; }
    virtual bool replacesCheck() const { return false; }
    virtual bool startMediaWithSource(const DesiredMedia& media, AudioSource source);
    virtual MediaDescriptions mediaDescriptions() const { return {}; }

    // Energy report periods: seconds as doubles, and the media layer's 2 ms units.
    virtual double defaultIncomingEnergyPeriod() const { return 0; }
    virtual double incomingEnergyPeriod() const { return 0; }
    virtual void setIncomingEnergyPeriod(double seconds) { (void)seconds; }
    virtual std::int32_t effectiveIncomingEnergyPeriod(double seconds) const { return energyPeriodUnits(seconds); }
    virtual double incomingAudioEnergy() const { return 0; }
    virtual double defaultOutgoingEnergyPeriod() const { return 0; }
    virtual double outgoingEnergyPeriod() const { return 0; }
    virtual void setOutgoingEnergyPeriod(double seconds) { (void)seconds; }
    virtual std::int32_t effectiveOutgoingEnergyPeriod(double seconds) const { return energyPeriodUnits(seconds); }
    virtual double outgoingAudioEnergy() const { return 0; }

    // A new, empty group of the call's own kind; null for a kind that has none.
    virtual krel::shared_ptr<Group::Base> createGroup();
    virtual bool offersMedia(Rurezizer::Network::Type network) const {
        (void)network;
        return false;
    }
    // "off": no dial action.
    virtual krel::string dialActionHeader() const;
    virtual void sendLocationUpdate() {}

    // ---- recording
    // Creates the recorder when needed, then starts or resumes it; fires a state change on success.
    virtual bool startRecording(bool multichannel);
    virtual bool pauseRecording();
    virtual RecordingStatus recordingStatus() const;

    virtual HoldState holdState() const { return {}; }

    // ---- decorators
    virtual const CallWithSecurity* asCallWithSecurity() const noexcept { return nullptr; }
    virtual CallWithSecurity* asCallWithSecurity() noexcept { return nullptr; }
    virtual const CallWithRateCheck* asCallWithRateCheck() const noexcept { return nullptr; }
    virtual CallWithRateCheck* asCallWithRateCheck() noexcept { return nullptr; }
    virtual const CallWithOneWayAudio* asCallWithOneWayAudio() const noexcept { return nullptr; }
    virtual CallWithOneWayAudio* asCallWithOneWayAudio() noexcept { return nullptr; }
    virtual const CallWithVideo* asCallWithVideo() const noexcept { return nullptr; }
    virtual CallWithVideo* asCallWithVideo() noexcept { return nullptr; }

    // ---- hold and transfer
    virtual void hold(AudioSource source);
    virtual void unhold() {}
    virtual bool transferTo(Base& other) {
        (void)other;
        return false;
    }
    // Accepts the transfer the peer offered: the call towards the target, or null.
    virtual std::unique_ptr<Base> createSiblingCall(std::int32_t mode, const DesiredMedia& media) {
        (void)mode, (void)media;
        return nullptr;
    }

    // ---- notifications
    // Posts the state publication and the repository's state notice (each at most once per turn).
    virtual void fireStateChanged(krel::location where = krel::location::current());
    virtual void fireMediaStateChanged();
    virtual void fireSomeStatusChanged();
    virtual void fireTransferOffered();
    // Posts the transfer outcome to the installed callback, if any; the callback stays installed.
    virtual void fireTransferResult(bool succeeded);
    virtual void fireRemoteControlHoldChangeRequest();
    virtual void fireRemoteControlUnholdChangeRequest();
    virtual void fireRemoteControlAnswerRequest();

    // What the incoming-call tracking entry records; the call kinds that know it override these.
    virtual krel::string remoteNumber() const { return {}; }
    // Video in either direction.
    virtual bool hasVideo() const { return false; }

    // ---- the base's own operations
    // A state change due in `seconds` (replacing one already scheduled).
    void fireStateChangedAfter(std::int32_t seconds);
    void cancelDeferredStateChange();
    // Seconds since 1970 at which the deferred state change is due; 0 for none.
    std::int64_t deferredFireTime() const noexcept { return mDeferredFireTime; }

    RejectResponse rejectResponseFor(const RejectReason& reason);
    void holdWithConfiguredMusic();
    // Saves the history event, unless it records a call answered elsewhere that the account does not
    // keep. While the call is live the write's commit waits until the step's signalling has been
    // handed on, shared with the step's other history writes (Storage::deferCommit; a placed call's
    // first step waits for its next state change, 200 ms at most); once the call has ended the write,
    // and whatever the step held, is committed before this returns.
    void saveHistoryEvent();
    // Whether a recorder exists afterwards.
    bool ensureRecorder(bool multichannel);
    void setPendingDtmfPlan(krel::string plan) { mDtmfPlan = std::move(plan); }
    const krel::string& pendingDtmfPlan() const noexcept { return mDtmfPlan; }

    // The repository's handlers; a null repository or handler installs a message that does nothing.
    void setStateChangeMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setMediaStateMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setTransferOfferedMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setSomeStatusMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setRemoteHoldRequestMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setRemoteUnholdRequestMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setRemoteAnswerRequestMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler);
    void setTransferResultCallback(TransferResultCallback callback) { mTransferResultCallback = std::move(callback); }
    // Installs all seven messages and the transfer-result callback of the repository.
    void connectNotifications(RepositoryNotifications& repository);
    // Drops all seven messages and the transfer-result callback: the call tells nobody of anything
    // until they are installed again.
    void disconnectNotifications();

    // Whether a notice of that kind is armed (its message installed and not yet posted).
    bool hasStateChangeMessage() const noexcept { return mStateChangeMessage.get() != nullptr; }
    bool hasMediaStateMessage() const noexcept { return mMediaStateMessage.get() != nullptr; }
    bool hasTransferOfferedMessage() const noexcept { return mTransferOfferedMessage.get() != nullptr; }
    bool hasSomeStatusMessage() const noexcept { return mSomeStatusMessage.get() != nullptr; }
    bool hasRemoteHoldRequestMessage() const noexcept { return mRemoteHoldRequestMessage.get() != nullptr; }
    bool hasRemoteUnholdRequestMessage() const noexcept { return mRemoteUnholdRequestMessage.get() != nullptr; }
    bool hasRemoteAnswerRequestMessage() const noexcept { return mRemoteAnswerRequestMessage.get() != nullptr; }

    const EventPointer& event() const noexcept { return mEvent; }
    const krel::string& accountId() const noexcept { return mAccountId; }
    const krel::string& accountKey() const noexcept { return mAccountKey; }
    void* creatorContext() const noexcept { return mCreatorContext; }
    bool endedLocally() const noexcept { return mEndedLocally; }
    const EventPointer& joinWithEvent() const noexcept { return mJoinWithEvent; }
    void setJoinWithEvent(EventPointer event) { mJoinWithEvent = std::move(event); }
    bool ringingSilenced() const noexcept { return mRingingSilenced; }
    const Rurezizer::Recorder::Controller* recorder() const noexcept { return mRecorder.get(); }
    const CodecStatus& codecStatus() const noexcept { return mCodecStatus; }
    const MediaStatus& mediaStatus() const noexcept { return mMediaStatus; }

    // The media layer's period in 2 ms units for a period in seconds: for 48000, 16000 and 8000 Hz,
    // whole samples times 500 over the rate; the smallest of the three.
    static std::int32_t energyPeriodUnits(double seconds) noexcept;

protected:
    // For the call kinds that have no history event or account yet.
    Base();
    // The history event (the call's identity), the registration agent's object the call came through
    // (not owned), the account's id and the key its registration agent files it under.
    Base(EventPointer event, void* creatorContext, krel::string_ref accountId, krel::string_ref accountKey);

    // The services, looked up at first use; empty when the SDK does not provide them. The virtual
    // ones are where the call reaches outside itself; tests replace them.
    virtual krel::shared_ptr<PreferencesService> preferences();
    krel::shared_ptr<Registrator::RegistratorAgentService> registratorAgents();
    // The registration agents' account of that id (borrowed, valid on this turn); null when unknown.
    virtual const Registrator::Account* registratorAccount(krel::string_ref accountId);
    // The recorder's output store; the recording storage service of the SDK.
    virtual krel::shared_ptr<Rurezizer::Recorder::RecorderStorageService> recorderStorage();
    // The encoded output of a recording over the storage's writer for the reference: Ogg Opus for
    // the extension "ogg", else the WAV output the preference "recordingFormat" names; one channel,
    // or two when multichannel. Null when the file cannot be created.
    virtual std::unique_ptr<Rurezizer::Recorder::Output>
    openRecordingOutput(Rurezizer::Recorder::RecorderStorageService& storage,
                        const Rurezizer::Recorder::RecordingReference& reference, bool multichannel);

    EventPointer mEvent;
    krel::weak_ptr<PreferencesService> mPreferences;
    std::unique_ptr<Rurezizer::Recorder::Controller> mRecorder;
    krel::auto_ptr<krel::message> mStateChangeMessage;
    krel::auto_ptr<krel::message> mMediaStateMessage;
    krel::auto_ptr<krel::message> mTransferOfferedMessage;
    krel::auto_ptr<krel::message> mSomeStatusMessage;
    krel::auto_ptr<krel::message> mRemoteHoldRequestMessage;
    krel::auto_ptr<krel::message> mRemoteUnholdRequestMessage;
    krel::auto_ptr<krel::message> mRemoteAnswerRequestMessage;
    TransferResultCallback mTransferResultCallback;
    // 64-bit: a 32-bit second count ends in 2038.
    std::int64_t mDeferredFireTime = 0;
    krel::message::source mDeferredFireSource;
    krel::belts::stateful_producer<State::Type> mStateProducer;
    krel::message::holder mStateMessageHolder;
    krel::string mAccountId;
    krel::string mAccountKey;
    krel::string mDtmfPlan;
    void* mCreatorContext = nullptr;
    bool mEndedLocally = false;
    QualityStatistics mQualityStatistics;
    CodecStatus mCodecStatus;
    MediaStatus mMediaStatus;
    EventPointer mJoinWithEvent;
    bool mRingingSilenced = false;
    krel::weak_ptr<Registrator::RegistratorAgentService> mRegistratorAgents;

private:
    // Posts the message held in `slot` (emptying it) with this call as its source.
    void postPending(krel::auto_ptr<krel::message>& slot, const krel::location& where);
    void installMessage(krel::auto_ptr<krel::message>& slot, RepositoryNotifications* repository,
                        RepositoryNotifications::Handler handler);
    void prepareStateMessage();
    void publishState();
    void fireDeferred();

    bool mPreferencesLooked = false;
    bool mRegistratorAgentsLooked = false;
    // What the media path's taps see of mRecorder: published once the recorder is complete, withdrawn
    // before it goes.
    std::atomic<Rurezizer::Recorder::Controller*> mTapRecorder{nullptr};
};

} // namespace Call
