// The SDK's call repository: it holds every call of the process in its storage, files the calls in
// groups, reports structural changes as change records and, once per loop turn, as a change notice,
// and serves the voice unit's two audio taps for the active group.
//
// Life: built empty; acquire_dependencies keeps the lifecycle, shared preferences, network status,
// reset conditions and accounts; services_started registers with the lifecycle (the will-terminate
// notice hangs up every live call not in a terminal state; termination waits until none is left) and
// with the reset conditions (a reset or logout is refused while such a call lives).
//
// The change notice: changes schedule one posted delivery, which first logs the "Repository dump"
// (once per delivery), then calls the keyed change callbacks (from a copy, in key order) and the
// subscribed ones; callbacks that change the repository schedule the next delivery.
//
// Lock: mLock (recursive) guards the storage and the active group against the audio taps, which run
// on the voice unit's thread and hold it for their whole run; it is never held while listeners,
// calls or the call handler are called from the main thread.
//
// Thread: the main thread's message loop (checked at each entry in debug builds), except
// monitorFirstChannel / monitorSecondChannel and getActiveGroupId, which the media bridge's mixing
// reads on the audio threads; all three hold mLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/Impl/CallRepositoryChangeSubscribers.h"
#include "shared/Call/Impl/CallRepositoryStorage.h"
#include "shared/Call/Impl/CallWeakCallbackList.h"
#include "shared/Call/RejectReason.h"
#include "shared/Call/RepositoryChange.h"
#include "shared/Media/VoiceUnitMonitor.h"
#include "shared/NetworkType.h"
#include "shared/PushNotificationProcessor/Processor.h"
#include "shared/Reset/ResetConditionRepository.h"

namespace Rtp::Bridge {
class Controller;
}
namespace Application {
class Lifecycle;
}
namespace Rurezizer {
class NetworkStatusService;
namespace Account {
class AccountService;
}
namespace PreferenceKeys {
class LibtessaraSharedKeys;
template <class Keys> class PreferenceKeysService;
} // namespace PreferenceKeys
} // namespace Rurezizer

namespace Call {

class RepositoryImpl : public Repository,
                       public RepositoryNotifications,
                       public Rurezizer::VU::VoiceUnitMonitor,
                       public krel::enable_handle2_disposer,
                       public virtual krel::service_base {
public:
    using EventPointer = Repository::EventPointer;
    using ObjectId = Repository::ObjectId;
    using AgentId = Repository::AgentId;

    // Adds the definition (interface Repository) to a ContextBound bundle.
    static void registerService(krel::service_collection& bundle);

    // `dispatcher` carries the storage's publications (the default message loop when empty).
    explicit RepositoryImpl(krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~RepositoryImpl() override;
    RepositoryImpl(const RepositoryImpl&) = delete;
    RepositoryImpl& operator=(const RepositoryImpl&) = delete;

    // ---- queries
    std::int32_t getGroupCount(bool dead) override;
    bool hasGroup(const krel::string& groupId) override;
    krel::optional<std::int32_t> getGroupCallCount(const krel::string& groupId) override;
    krel::array<krel::string> getAllGroupIds(bool dead) override;
    ConstCalls getAllCallsInGroupConst(const krel::string& groupId) override;
    Calls getAllCallsInGroup(const krel::string& groupId) override;
    Base* getCallInGroup(const krel::string& groupId, std::int32_t index) override;
    const Base* getCallInGroupConst(const krel::string& groupId, std::int32_t index) override;
    krel::optional<krel::string> getGroupId(const ObjectId& id) override;
    krel::optional<krel::string> getGroupId(const EventPointer& id) override;
    krel::belts::belt<krel::optional<krel::string>> getGroupWithCallOnBelt(const ObjectId& id) override;
    krel::belts::belt<krel::optional<krel::string>> getGroupWithCallOnBelt(const EventPointer& id) override;
    krel::optional<krel::string> getActiveGroupId() override;
    std::int32_t getCallCount(bool dead) override;
    bool hasCall(const ObjectId& id) override;
    bool hasCall(const EventPointer& id) override;
    Calls getAllCalls(bool dead) override;
    ConstCalls getAllCallsConst(bool dead) override;
    Base* getCallAt(std::int32_t index, bool dead) override;
    const Base* getCallAtConst(std::int32_t index, bool dead) override;
    Base* getCall(const ObjectId& id) override;
    const Base* getCallConst(const ObjectId& id) override;
    Base* getCall(const EventPointer& id) override;
    const Base* getCallConst(const EventPointer& id) override;
    EventPointer getEvent(const ObjectId& id) override;
    ObjectId getObjectId(const Base& call) override;
    krel::belts::belt<SharedCalls> getAllCallsInGroupOnBelt(const krel::string& groupId) override;

    // ---- hold, unhold, moving, group ids
    void holdWithMusicOnHold(const ObjectId& id, AudioSource source) override;
    void hold(const ObjectId& id) override;
    void holdWithMusicOnHold(const EventPointer& id, AudioSource source) override;
    void hold(const EventPointer& id) override;
    void unhold(const ObjectId& id) override;
    void unhold(const EventPointer& id) override;
    HoldState isCallHeld(const ObjectId& id) override;
    HoldState isCallHeld(const EventPointer& id) override;
    void moveCall(const ObjectId& id, const krel::string& targetGroupId) override;
    void moveCall(const EventPointer& id, const krel::string& targetGroupId) override;
    krel::string generateUniqueGroupId(const krel::string& streamKey) override;
    krel::array_const_ref<char> streamKeyOfGroupId(const krel::string& groupId) override;

    // ---- change notice and single slots
    krel::handle2 addChangeCallback(ChangeCallback callback) override;
    void addChangeCallback(const void* key, ChangeCallback callback) override;
    void removeChangeCallback(const void* key) override;
    void clearRateCheckCallback() override;
    void clearOneWayAudioCallback() override;
    void clearFirstChannelCallback() override;
    void clearSecondChannelCallback() override;

    // ---- change records
    krel::handle2 subscribeToCallAdded(CallChangeCallback callback) override;
    krel::handle2 subscribeToCallRemoved(CallChangeCallback callback) override;
    krel::handle2 subscribeToGroupCreated(GroupChangeCallback callback) override;
    krel::handle2 subscribeToGroupGotNewCall(GroupCallChangeCallback callback) override;
    krel::handle2 subscribeToGroupLostCall(GroupCallChangeCallback callback) override;
    krel::handle2 subscribeToGroupRemoved(GroupChangeCallback callback) override;
    krel::handle2 subscribeToGroupSplit(SplitCallback callback) override;
    krel::handle2 subscribeToGroupMerged(MergeCallback callback) override;

    void emptyHook() override {}

    // ---- operations whose bodies join later (CallRepositoryImpl_Placeholders.cpp)
    bool setActiveGroup(const krel::optional<krel::string>& groupId) override;
    EventPointer addCall(std::unique_ptr<Base> call) override;
    void regroupCallByStreamKey(const ObjectId& id) override;
    void regroupCallByStreamKey(const EventPointer& id) override;
    void removeCall(const krel::string& groupId, std::int32_t index) override;
    void removeCall(const ObjectId& id) override;
    void removeCall(const EventPointer& id) override;
    bool acceptIncomingCall(const ObjectId& id, std::int32_t videoChoice) override;
    bool acceptIncomingCall(const EventPointer& id, std::int32_t videoChoice) override;
    bool acceptIncomingCall(const ObjectId& id, const DesiredMedia& media) override;
    bool acceptIncomingCall(const EventPointer& id, const DesiredMedia& media) override;
    void hangupAllCalls(const krel::string& reason) override;
    void hangupCalls(const krel::string& accountKey, const krel::string& reason) override;
    EventPointer acceptOfferedTransfer(const EventPointer& offeringCall, const DesiredMedia& media) override;
    bool canTransferCall(const ObjectId& from, const ObjectId& to) override;
    bool canTransferCall(const EventPointer& from, const EventPointer& to) override;
    bool attendedTransfer(const ObjectId& source, const ObjectId& target) override;
    bool attendedTransfer(const EventPointer& source, const EventPointer& target) override;
    EventPointer admitPendingIncomingCall(const AgentId& agentId) override;
    EventPointer admitIncomingCall(std::unique_ptr<Base> call) override;
    krel::handle2 subscribeToCallStateChanged(CallStateCallback callback) override;
    krel::handle2 subscribeToObjectStateChanged(ObjectStateCallback callback) override;
    krel::handle2 subscribeToMediaStateChanged(EventCallback callback) override;
    krel::handle2 subscribeToSecurityChanged(EventCallback callback) override;
    void setTransferOfferedCallback(EventCallback callback) override;
    void clearTransferOfferedCallback() override;
    void addTransferResultCallback(const void* key, TransferResultCallback callback) override;
    void removeTransferResultCallback(const void* key) override;
    void setRateCheckCallback(EventCallback callback) override;
    void setOneWayAudioCallback(OneWayAudioCallback callback) override;
    void addRemoteControlHoldCallback(const void* key, EventCallback callback) override;
    void removeRemoteControlHoldCallback(const void* key) override;
    void addRemoteControlUnholdCallback(const void* key, EventCallback callback) override;
    void removeRemoteControlUnholdCallback(const void* key) override;
    void addRemoteControlAnswerCallback(const void* key, EventCallback callback) override;
    void removeRemoteControlAnswerCallback(const void* key) override;
    krel::handle2 subscribeToSomeStatusChanged(EventCallback callback) override;
    krel::handle2 subscribeToRecordingFinished(RecordingFinishedCallback callback) override;
    std::int32_t isRecordingGroup(const krel::string& groupId) override;
    bool startRecordingGroup(const krel::string& groupId) override;
    bool pauseRecordingGroup(const krel::string& groupId) override;
    DtmfProgram* getDtmfProgram(const krel::string& groupId) override;
    DtmfProgram* getDtmfProgram(const EventPointer& id) override;
    void setDtmfPlan(const krel::string& plan, const krel::string& groupId) override;
    void appendDtmfDigit(char digit, const krel::string& groupId) override;
    void clearDtmfDigits(const krel::string& groupId) override;
    const krel::string& getDtmfDigits(const krel::string& groupId) override;
    void connectCall(Base& call) override;
    void detachCall(Base& call) override;
    void setFirstChannelCallback(FirstChannelCallback callback) override;
    void setSecondChannelCallback(SecondChannelCallback callback) override;

    // ---- what the SDK context and the registration agents ask
    krel::array<Listed> listCalls() override;
    Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>
    takeIncomingCall(krel::string_ref agentId) override;
    Base* callForEvent(const Rurezizer::EventHistory::CallEvent& event) override;

    // ---- the voice unit's audio taps (its thread): 1 when a recorder or a channel callback answered
    // 1, which the voice unit takes as a request to mute the block; else 0. With no active group
    // they return at once.
    std::int32_t monitorFirstChannel(const AudioFormat& format, const std::int16_t* samples, std::int32_t count);
    std::int32_t monitorSecondChannel(const AudioFormat& format, const std::int16_t* samples, std::int32_t count);
    // The voice unit's mono blocks: what it captures is the first channel (our side), what it
    // renders the second (the far end).
    std::int32_t onCapture(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) override;
    std::int32_t onRender(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) override;

    // ---- what a call reports (RepositoryNotifications)
    void fireCallStateChanged(const EventPointer& event) override;
    void fireCallMediaStateChanged(const EventPointer& event) override;
    void fireCallTransferOffered(const EventPointer& event) override;
    void fireSomeStatusChanged(const EventPointer& event) override;
    void fireRemoteControlHoldChangeRequest(const EventPointer& event) override;
    void fireRemoteControlUnholdChangeRequest(const EventPointer& event) override;
    void fireRemoteControlAnswerRequest(const EventPointer& event) override;
    void fireCallTransferResult(const EventPointer& event, bool succeeded) override;

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // The lifecycle's and the reset service's handlers.
    void onApplicationWillTerminate();
    bool hasFinishedTerminating();
    Rurezizer::Reset::ResetConditionRepository::Outcome checkResetCondition(const Rurezizer::Reset::ResetMode& mode);

    // After a change, with mLock released: logs the dump and posts the notice, unless one is
    // already posted and not yet delivered.
    void scheduleChangeNotification();
    void dump();
    // Delivers change records, mLock released.
    void notifyChanges(krel::array<RepositoryChange>&& changes);

    // ---- removal, transfers, remote control, DTMF and group recording
    // Asks the account's registration agent to refresh its balance once the account's delay after a
    // call has passed (nothing without the SDK context's agents); tests watch it.
    virtual void refreshBalanceAfterCall(const krel::string& accountId);
    // Tells the call handler of the new call of an accepted transfer; tests watch it.
    virtual void transferAcceptedThroughCallHandler(const EventPointer& newCall, const DesiredMedia& media);
    // The shared preference "recordMultichannel" as it is now; false without the preferences.
    bool recordMultichannelSetting();

    // The call handler's group activation, which hands the id to setActiveGroup; tests watch it.
    virtual void activateGroupThroughCallHandler(const krel::optional<krel::string>& groupId, bool flag);

    // The four random characters of a new group id; tests make them collide.
    virtual krel::string randomGroupIdPrefix();

    RepositoryStorage& storage() noexcept { return mStorage; }
    std::recursive_mutex& lock() noexcept { return mLock; }
    // Under mLock.
    void setActiveGroupIdLocked(krel::optional<krel::string> groupId) { mActiveGroupId = std::move(groupId); }

    // ---- adding, burying, state changes, admission, answering and auto-answer
    // What a new incoming call's arrival tells the push-notification processor.
    using ArrivedCall = Rurezizer::PushNotificationProcessor::Base::ArrivedCall;
    // The arrival record for an event: "pushCallId" (the event's number when empty) split at '|'
    // into one part (the call id) or three; any other count leaves all three empty. The flag is the
    // account's "useDialogId", and false when both tags are empty but the call id is not.
    static ArrivedCall arrivedCallFor(const Rurezizer::EventHistory::CallEvent& event, bool useDialogId);

    // Where the repository reaches outside itself. Each default body reaches the SDK's current
    // service (or does what that service would, where none exists yet); tests replace them.
    virtual RejectReason screenIncomingCall(const EventPointer& event);
    virtual bool hangupCallThroughCallHandler(const EventPointer& id, krel::string_ref reason);
    virtual bool acceptThroughCallHandler(const EventPointer& id, std::int32_t videoChoice);
    virtual void placeCallThroughCallHandler(EventPointer event, const krel::string& dialAction);
    // The media bridge and the registration agents hear of every state and status notice.
    virtual void tellCallChanged(Base& call);
    virtual std::unique_ptr<Base> takePendingIncomingCallOf(const AgentId& agentId);
    virtual void tellIncomingCallArrived(const ArrivedCall& record, const EventPointer& event);
    virtual AudioSource ringingToneFor(const krel::string& accountKey);
    virtual Rurezizer::Network::Type currentNetworkType();
    virtual bool receivesVideoAutomatically(const krel::string& accountKey, Rurezizer::Network::Type network);
    virtual bool sendsVideoAutomatically(const krel::string& accountKey, Rurezizer::Network::Type network);
    virtual bool useDialogIdOf(const krel::string& accountId);
    virtual void deleteHistoryEvent(std::uint32_t eventId);
    virtual void showSecurityAlert(const krel::string& message);
    virtual std::int32_t applicationState();
    virtual krel::shared_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
    sharedPreferences();

    // Posts the burial of a dead call when it may be buried (removeCall calls it too).
    void scheduleBurial(const EventPointer& id);
    bool isBuryable(const EventPointer& id);
    void bury(const EventPointer& id);
    // True when it asked the call handler to answer.
    bool checkAutoAnswer(Base& call);
    // Raises krel::general_exception for a call that is not ringing or trying.
    bool autoAnswer(Base& call);
    void enforceMaxCallLimit();
    std::int32_t lastReportedStateCount() const noexcept { return mReportedStates.count(); }

private:
    // The repository's owned parts: each keeps its state private and checks that it is used from the
    // repository's thread.

    // The change notice (CallRepositoryImpl.cpp): the keyed and the plain change callbacks and the one
    // posted delivery that calls them, after the "Repository dump".
    class ChangeNotice {
    public:
        ChangeNotice(RepositoryImpl& repository, krel::shared_ptr<krel::message::dispatcher> dispatcher);
        ChangeNotice(const ChangeNotice&) = delete;
        ChangeNotice& operator=(const ChangeNotice&) = delete;
        // Logs the dump and posts the delivery, unless one is posted and not yet delivered (which
        // reports this change too).
        void schedule();
        krel::handle2 add(ChangeCallback callback);
        // Raise krel::general_exception for a null key or callback, and for a key already there.
        void add(const void* key, ChangeCallback callback);
        void remove(const void* key);
        // The loop the delivery is posted to, which the belt views' debounce shares.
        const krel::shared_ptr<krel::message::dispatcher>& dispatcher() const noexcept {
            return mNotification.get_dispatcher();
        }

    private:
        struct Keyed {
            const void* key = nullptr;
            ChangeCallback callback;
        };
        void prepare();
        void deliver();
        // The position of the key in mKeyed (kept sorted), and whether it is there.
        std::int32_t lowerBound(const void* key) const noexcept;

        [[no_unique_address]] krel::sequence_checker mSequence;
        RepositoryImpl& mRepository;
        krel::array<Keyed> mKeyed;
        WeakCallbackList<void()> mCallbacks;
        krel::message::holder mNotification;
    };

    // The states last reported to the listeners by call identifier (CallRepositoryImpl_Adding.cpp),
    // so that a call that reports one state again is not announced twice.
    class ReportedStates {
    public:
        krel::optional<State::Type> last(const ObjectId& id) const;
        void set(const ObjectId& id, State::Type state);
        // The identifier will never be reported again (its call was buried).
        void forget(const ObjectId& id);
        std::int32_t count() const noexcept;

    private:
        struct Entry {
            ObjectId objectId;
            std::int32_t state = 0;
        };
        // The entries are kept sorted by the identifier's fields (binary search).
        std::int32_t lowerBound(const ObjectId& id) const noexcept;

        [[no_unique_address]] krel::sequence_checker mSequence;
        krel::array<Entry> mEntries;
    };

    struct Filed;
    // The call with that event and its group, looked up under mLock.
    Filed filed(const EventPointer& id);
    // The handlers of the rate-check and one-way-audio decorators.
    void fireRateCheck(const EventPointer& event);
    void armRateNotification(CallWithRateCheck& rated, const EventPointer& event);
    void fireOneWayAudio(const AgentId& agent, const EventPointer& event);
    // Under mLock: a candidate "xxxx@streamKey" no group of the storage has.
    krel::string uniqueGroupIdLocked(const krel::string& streamKey);

    WeakCallbackList<void(const EventPointer&, const krel::optional<RecordingStatus>&)> mRecordingFinishedObservers;
    WeakCallbackList<void(const EventPointer&, State::Type)> mCallStateObservers;
    WeakCallbackList<void(const ObjectId&, State::Type)> mObjectStateObservers;
    WeakCallbackList<void(const EventPointer&)> mSomeStatusObservers;
    krel::weak_ptr<Application::Lifecycle> mLifecycle;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
        mPreferenceKeys;
    krel::weak_ptr<Rurezizer::NetworkStatusService> mNetworkStatus;
    krel::weak_ptr<Rurezizer::Reset::ResetConditionRepository> mResetConditions;
    krel::weak_ptr<Rurezizer::Account::AccountService> mAccounts;
    // The repository's own checks of its main-thread entries (the audio taps run elsewhere).
    [[no_unique_address]] krel::sequence_checker mSequence;
    ReportedStates mReportedStates;
    // The calls' media sessions live in the media bridge's audio hub, and the stage that stops
    // releases the bridge before the repository: the calls the repository still holds then must
    // find the hub there when they go. Declared before the storage, so released after it.
    krel::shared_ptr<Rtp::Bridge::Controller> mMediaBridge;
    std::recursive_mutex mLock;
    RepositoryStorage mStorage;
    krel::optional<krel::string> mActiveGroupId;
    ChangeNotice mChangeNotice;
    WeakCallbackList<void(const EventPointer&)> mMediaStateObservers;
    WeakCallbackList<void(const EventPointer&)> mSecurityObservers;
    RepositoryChangeSubscribers mChangeSubscribers;
    EventCallback mTransferOfferedCallback;
    EventCallback mRateCheckCallback;
    OneWayAudioCallback mOneWayAudioCallback;
    FirstChannelCallback mFirstChannelCallback;
    SecondChannelCallback mSecondChannelCallback;
    // Cancels what the repository posted itself (burials, deferred work) when it goes.
    krel::message::source mPosted;
    // ---- state changes
    void handleRedirectToAlternativeService(Base& call, const EventPointer& id);
    // The failed media-security alert on screen (the handle keeps it up).
    krel::handle2 mSecurityAlert;

    // ---- removal, transfers, remote control, DTMF and group recording
    // Keyed by the caller's opaque owner pointer, called in key order.
    template <class Callback> using KeyedCallbacks = krel::array_map<const void*, Callback>;
    // Hangs up each live call not yet over, of the account when one is given; the walk's length is
    // taken once.
    void hangupLiveCalls(const krel::string& reason, const krel::string* accountKey);
    KeyedCallbacks<TransferResultCallback> mTransferResultCallbacks;
    KeyedCallbacks<EventCallback> mRemoteHoldRequestCallbacks;
    KeyedCallbacks<EventCallback> mRemoteUnholdRequestCallbacks;
    KeyedCallbacks<EventCallback> mRemoteAnswerRequestCallbacks;
};

} // namespace Call
