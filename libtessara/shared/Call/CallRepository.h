// The call repository: the one service through which the SDK, the call handler, the public interface
// and the screens reach the live calls and call groups of the process.
//
// Naming: a call by its call id (the history event pointer) or by that event's object id; the
// object-id forms translate with getEvent and then behave as the call-id forms. A group by its id,
// four random characters, '@' and the stream key of the call's history stream.
//
// Pointers to calls are not owned; one stays valid while the repository keeps the call (until the
// call is buried). "dead" selects the morgue (removed calls not yet buried) and its groups.
//
// Unknown calls and groups: an operation logs one Info entry and answers a neutral value (nothing,
// false, 0, null, empty); it throws only where its comment says so.
//
// Listeners come in three shapes: subscriptions (the returned handle owns the callback; releasing it
// ends the subscription), keyed registrations (an opaque non-null key of the caller's, removed by the
// same key) and single slots (set replaces, clear empties).
//
// Every operation here has a neutral body, so that stand-ins (the repository of a build without a call
// model, test fakes) override only what they answer; RepositoryImpl overrides them all.
//
// Registration: the SDK module's ContextBound stage, under this interface.
// Thread: the main thread's message loop; the implementation's own lock guards its storage against
// the two audio taps, which run on the voice unit's thread.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/ObjectId.h"
#include "shared/Recorder/RecorderController.h"

#include <cstdint>

namespace Rurezizer::EventHistory {
class CallEvent;
}

namespace Call {

class Base;

class Repository : public virtual krel::service_base {
public:
    using EventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using ObjectId = Rurezizer::EventHistory::CallObjectId;
    using AgentId = krel::string;
    using Calls = krel::array<Base*>;
    using ConstCalls = krel::array<const Base*>;
    using SharedCalls = krel::array<krel::shared_ptr<const Base>>;
    using DtmfProgram = Group::Base::DtmfProgram;
    using AudioFormat = Rurezizer::Recorder::AudioFormat;

    using ChangeCallback = krel::callback<void()>;
    using CallStateCallback = krel::callback<void(const EventPointer&, State::Type)>;
    using ObjectStateCallback = krel::callback<void(const ObjectId&, State::Type)>;
    using EventCallback = krel::callback<void(const EventPointer&)>;
    using TransferResultCallback = krel::callback<void(const EventPointer&, bool)>;
    using OneWayAudioCallback = krel::callback<void(const AgentId&, const EventPointer&)>;
    using RecordingFinishedCallback = krel::callback<void(const EventPointer&, const krel::optional<RecordingStatus>&)>;
    using CallChangeCallback = krel::callback<void(const ObjectId&)>;
    using GroupChangeCallback = krel::callback<void(const krel::string&)>;
    using GroupCallChangeCallback = krel::callback<void(const krel::string&, const ObjectId&)>;
    using SplitCallback = krel::callback<void(const krel::string&, const krel::array<krel::string>&)>;
    using MergeCallback = krel::callback<void(const krel::array<krel::string>&, const krel::string&)>;
    // An answer of 1 from a channel callback counts as "the block was used" (see the audio taps).
    using FirstChannelCallback =
        krel::callback<std::int32_t(const krel::string&, const AudioFormat&, const std::int16_t*, std::int32_t)>;
    using SecondChannelCallback =
        krel::callback<std::int32_t(const EventPointer&, const AudioFormat&, const std::int16_t*, std::int32_t)>;

    // ---- media security: a call's security descriptions were refreshed (its media changed) or the
    // call was asked to announce them again while established
    [[nodiscard]] virtual krel::handle2 subscribeToSecurityChanged(EventCallback callback);

    // ---- groups
    virtual std::int32_t getGroupCount(bool dead);
    virtual bool hasGroup(const krel::string& groupId);
    // Empty (not 0) when no group has the id.
    virtual krel::optional<std::int32_t> getGroupCallCount(const krel::string& groupId);
    virtual krel::array<krel::string> getAllGroupIds(bool dead);
    // The group's calls in joining order, then the morgue's calls still filed under it.
    virtual ConstCalls getAllCallsInGroupConst(const krel::string& groupId);
    virtual Calls getAllCallsInGroup(const krel::string& groupId);
    // Null for an unknown group; an index outside the group raises krel::general_exception
    // "Index out of bounds".
    virtual Base* getCallInGroup(const krel::string& groupId, std::int32_t index);
    virtual const Base* getCallInGroupConst(const krel::string& groupId, std::int32_t index);
    virtual krel::optional<krel::string> getGroupId(const ObjectId& id);
    virtual krel::optional<krel::string> getGroupId(const EventPointer& id);
    virtual krel::belts::belt<krel::optional<krel::string>> getGroupWithCallOnBelt(const ObjectId& id);
    virtual krel::belts::belt<krel::optional<krel::string>> getGroupWithCallOnBelt(const EventPointer& id);
    virtual krel::optional<krel::string> getActiveGroupId();
    // Empty: no group. A group id no group has raises krel::general_exception.
    virtual bool setActiveGroup(const krel::optional<krel::string>& groupId);

    // ---- calls
    virtual std::int32_t getCallCount(bool dead);
    virtual bool hasCall(const ObjectId& id);
    virtual bool hasCall(const EventPointer& id);
    virtual Calls getAllCalls(bool dead);
    virtual ConstCalls getAllCallsConst(bool dead);
    // Null for an index outside the list.
    virtual Base* getCallAt(std::int32_t index, bool dead);
    virtual const Base* getCallAtConst(std::int32_t index, bool dead);
    // Live calls first, then the morgue; null when neither has it. Never logs, never throws.
    virtual Base* getCall(const ObjectId& id);
    virtual const Base* getCallConst(const ObjectId& id);
    virtual Base* getCall(const EventPointer& id);
    virtual const Base* getCallConst(const EventPointer& id);
    // Null when no live or dead call has the identifier.
    virtual EventPointer getEvent(const ObjectId& id);
    virtual ObjectId getObjectId(const Base& call);
    // A stream key that is empty, or ten taken candidates, raise krel::general_exception.
    virtual krel::string generateUniqueGroupId(const krel::string& streamKey);
    // The text after the '@' of the id, as a range into it; a malformed id raises
    // krel::general_exception "Invalid group ID format".
    virtual krel::array_const_ref<char> streamKeyOfGroupId(const krel::string& groupId);

    // ---- structure
    // Takes the call over; its id, or null when refused. A null call raises krel::general_exception.
    virtual EventPointer addCall(std::unique_ptr<Base> call);
    virtual void moveCall(const ObjectId& id, const krel::string& targetGroupId);
    virtual void moveCall(const EventPointer& id, const krel::string& targetGroupId);
    virtual void regroupCallByStreamKey(const ObjectId& id);
    virtual void regroupCallByStreamKey(const EventPointer& id);
    virtual void removeCall(const krel::string& groupId, std::int32_t index);
    virtual void removeCall(const ObjectId& id);
    virtual void removeCall(const EventPointer& id);

    // ---- hold, answer, hang up
    virtual void holdWithMusicOnHold(const ObjectId& id, AudioSource source);
    virtual void hold(const ObjectId& id);
    virtual void holdWithMusicOnHold(const EventPointer& id, AudioSource source);
    virtual void hold(const EventPointer& id);
    virtual void unhold(const ObjectId& id);
    virtual void unhold(const EventPointer& id);
    // Video choice 0, 1 or 2.
    virtual bool acceptIncomingCall(const ObjectId& id, std::int32_t videoChoice);
    virtual bool acceptIncomingCall(const EventPointer& id, std::int32_t videoChoice);
    virtual bool acceptIncomingCall(const ObjectId& id, const DesiredMedia& media);
    virtual bool acceptIncomingCall(const EventPointer& id, const DesiredMedia& media);
    virtual HoldState isCallHeld(const ObjectId& id);
    virtual HoldState isCallHeld(const EventPointer& id);
    virtual void hangupAllCalls(const krel::string& reason);
    virtual void hangupCalls(const krel::string& accountKey, const krel::string& reason);

    // ---- the coalesced change notice: at most one delivery per loop turn
    [[nodiscard]] virtual krel::handle2 addChangeCallback(ChangeCallback callback);
    // Raises krel::general_exception for an empty callback, a null key or a key already registered.
    virtual void addChangeCallback(const void* key, ChangeCallback callback);
    // A null key raises krel::general_exception.
    virtual void removeChangeCallback(const void* key);

    // ---- transfers
    virtual EventPointer acceptOfferedTransfer(const EventPointer& offeringCall, const DesiredMedia& media);
    virtual bool canTransferCall(const ObjectId& from, const ObjectId& to);
    virtual bool canTransferCall(const EventPointer& from, const EventPointer& to);
    virtual bool attendedTransfer(const ObjectId& source, const ObjectId& target);
    virtual bool attendedTransfer(const EventPointer& source, const EventPointer& target);

    // ---- admission of incoming calls
    virtual EventPointer admitPendingIncomingCall(const AgentId& agentId);
    virtual EventPointer admitIncomingCall(std::unique_ptr<Base> call);

    // ---- call notices
    [[nodiscard]] virtual krel::handle2 subscribeToCallStateChanged(CallStateCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToObjectStateChanged(ObjectStateCallback callback);
    virtual krel::belts::belt<SharedCalls> getAllCallsInGroupOnBelt(const krel::string& groupId);
    [[nodiscard]] virtual krel::handle2 subscribeToMediaStateChanged(EventCallback callback);
    virtual void setTransferOfferedCallback(EventCallback callback);
    virtual void clearTransferOfferedCallback();
    virtual void addTransferResultCallback(const void* key, TransferResultCallback callback);
    virtual void removeTransferResultCallback(const void* key);
    virtual void setRateCheckCallback(EventCallback callback);
    virtual void clearRateCheckCallback();
    virtual void setOneWayAudioCallback(OneWayAudioCallback callback);
    virtual void clearOneWayAudioCallback();
    virtual void addRemoteControlHoldCallback(const void* key, EventCallback callback);
    virtual void removeRemoteControlHoldCallback(const void* key);
    virtual void addRemoteControlUnholdCallback(const void* key, EventCallback callback);
    virtual void removeRemoteControlUnholdCallback(const void* key);
    virtual void addRemoteControlAnswerCallback(const void* key, EventCallback callback);
    virtual void removeRemoteControlAnswerCallback(const void* key);
    [[nodiscard]] virtual krel::handle2 subscribeToSomeStatusChanged(EventCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToRecordingFinished(RecordingFinishedCallback callback);

    // ---- structural change records, delivered after the repository let go of its lock
    [[nodiscard]] virtual krel::handle2 subscribeToCallAdded(CallChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToCallRemoved(CallChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupCreated(GroupChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupGotNewCall(GroupCallChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupLostCall(GroupCallChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupRemoved(GroupChangeCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupSplit(SplitCallback callback);
    [[nodiscard]] virtual krel::handle2 subscribeToGroupMerged(MergeCallback callback);

    // ---- group recording: 0 not recording, 1 recording, 2 paused
    virtual std::int32_t isRecordingGroup(const krel::string& groupId);
    virtual bool startRecordingGroup(const krel::string& groupId);
    virtual bool pauseRecordingGroup(const krel::string& groupId);

    // ---- DTMF
    virtual DtmfProgram* getDtmfProgram(const krel::string& groupId);
    virtual DtmfProgram* getDtmfProgram(const EventPointer& id);
    virtual void setDtmfPlan(const krel::string& plan, const krel::string& groupId);
    virtual void appendDtmfDigit(char digit, const krel::string& groupId);
    virtual void clearDtmfDigits(const krel::string& groupId);
    // An unknown group gives one empty text shared by the process.
    virtual const krel::string& getDtmfDigits(const krel::string& groupId);

    // ---- the call's own notifications
    virtual void connectCall(Base& call);
    virtual void detachCall(Base& call);

    // ---- the audio taps' callbacks
    virtual void setFirstChannelCallback(FirstChannelCallback callback);
    virtual void clearFirstChannelCallback();
    virtual void setSecondChannelCallback(SecondChannelCallback callback);
    virtual void clearSecondChannelCallback();

    // A hook nothing calls.
    virtual void emptyHook() {}

    // ---- what the SDK context and the registration agents ask
    struct Listed {
        krel::string accountId;
        State::Type state = State::Unknown;
        // The call's history event, when the repository keeps one; not owned.
        const Rurezizer::EventHistory::CallEvent* event = nullptr;
    };

    // Every call the repository holds, ended ones included, in the order they came.
    virtual krel::array<Listed> listCalls() = 0;

    // The pending incoming call of the registration agent filed under the id, taken in and filed;
    // its history event, or null when the agent has none. The repository that holds no call model
    // takes none.
    virtual Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>
    takeIncomingCall(krel::string_ref agentId);

    // The live call object that belongs to the history event; null when none does.
    virtual Base* callForEvent(const Rurezizer::EventHistory::CallEvent& event) {
        (void)event;
        return nullptr;
    }
};

// The calls of the repository whose state is not terminal.
std::int32_t activeCallCount(Repository& repository);

} // namespace Call
