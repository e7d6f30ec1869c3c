/*
 * Supplies the default behaviour of the call repository: queries answer with nothing, commands
 * return without effect, and no body raises an exception. The bodies are independent of each
 * other, so a subclass that overrides one operation doesn't change what its relatives answer.
 * Callbacks go one of two ways: the subscribing functions park them in the returned handle, while
 * the keyed and single-slot setters let them go on return. Only the active call count at the end
 * does real work, through listCalls, which has no default and must come from the subclass.
 */
#include "shared/Call/CallRepository.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include <type_traits>
#include <utility>

#include "krel_belt_operators.h"

namespace Call {

// The neutral answers of a repository that holds no call: what an unknown call or group gets.

std::int32_t Repository::getGroupCount(bool) { return 0; }
bool Repository::hasGroup(const krel::string&) { return false; }
krel::optional<std::int32_t> Repository::getGroupCallCount(const krel::string&) { return {}; }
krel::array<krel::string> Repository::getAllGroupIds(bool) { return {}; }
Repository::ConstCalls Repository::getAllCallsInGroupConst(const krel::string&) { return {}; }
Repository::Calls Repository::getAllCallsInGroup(const krel::string&) { return {}; }
// The index is not examined: with no group to look in, null is the answer even for -1, and the
// out-of-bounds exception of the interface cannot arise here.
Base* Repository::getCallInGroup(const krel::string&, std::int32_t) { return nullptr; }
const Base* Repository::getCallInGroupConst(const krel::string&, std::int32_t) { return nullptr; }
krel::optional<krel::string> Repository::getGroupId(const ObjectId&) { return {}; }
krel::optional<krel::string> Repository::getGroupId(const EventPointer&) { return {}; }
// "No group" is a value on the belt, an empty optional, and not a belt without a result; consumers
// must test the optional itself.
krel::belts::belt<krel::optional<krel::string>> Repository::getGroupWithCallOnBelt(const ObjectId&) {
    return krel::belts::just(krel::optional<krel::string>());
}
krel::belts::belt<krel::optional<krel::string>> Repository::getGroupWithCallOnBelt(const EventPointer&) {
    return krel::belts::just(krel::optional<krel::string>());
}
krel::optional<krel::string> Repository::getActiveGroupId() { return {}; }
// False also for an empty optional, the request to have no active group; getActiveGroupId stays
// empty either way.
bool Repository::setActiveGroup(const krel::optional<krel::string>&) { return false; }

std::int32_t Repository::getCallCount(bool) { return 0; }
bool Repository::hasCall(const ObjectId&) { return false; }
bool Repository::hasCall(const EventPointer&) { return false; }
Repository::Calls Repository::getAllCalls(bool) { return {}; }
Repository::ConstCalls Repository::getAllCallsConst(bool) { return {}; }
// The dead flag makes no difference here, since the live list and the morgue are both empty.
Base* Repository::getCallAt(std::int32_t, bool) { return nullptr; }
const Base* Repository::getCallAtConst(std::int32_t, bool) { return nullptr; }
Base* Repository::getCall(const ObjectId&) { return nullptr; }
const Base* Repository::getCallConst(const ObjectId&) { return nullptr; }
Base* Repository::getCall(const EventPointer&) { return nullptr; }
const Base* Repository::getCallConst(const EventPointer&) { return nullptr; }
// The object-id overloads in this file do not go through this function, so overriding it alone
// leaves them neutral; a subclass has to override those as well.
Repository::EventPointer Repository::getEvent(const ObjectId&) { return {}; }
// The id is computed from the call's own event and not looked up, so it works for a call the
// repository does not hold. The event is tested before it is dereferenced; a call without one gets
// a default-constructed id.
Repository::ObjectId Repository::getObjectId(const Base& call) {
    return call.event() ? Rurezizer::EventHistory::objectIdOf(*call.event()) : ObjectId{};
}
krel::string Repository::generateUniqueGroupId(const krel::string&) { return {}; }
// The range is empty and does not point into the argument, and the id's form is not checked, so a
// malformed id raises nothing here.
krel::array_const_ref<char> Repository::streamKeyOfGroupId(const krel::string&) { return {}; }

// Ownership has already passed to the parameter, so the call object is destroyed as the call to
// this function ends, although the null result says it was refused. Callers must not use a raw
// pointer to it afterwards. A null call is accepted silently.
Repository::EventPointer Repository::addCall(std::unique_ptr<Base>) { return {}; }
void Repository::moveCall(const ObjectId&, const krel::string&) {}
void Repository::moveCall(const EventPointer&, const krel::string&) {}
void Repository::regroupCallByStreamKey(const ObjectId&) {}
void Repository::regroupCallByStreamKey(const EventPointer&) {}
void Repository::removeCall(const krel::string&, std::int32_t) {}
void Repository::removeCall(const ObjectId&) {}
void Repository::removeCall(const EventPointer&) {}

void Repository::holdWithMusicOnHold(const ObjectId&, AudioSource) {}
void Repository::hold(const ObjectId&) {}
void Repository::holdWithMusicOnHold(const EventPointer&, AudioSource) {}
void Repository::hold(const EventPointer&) {}
void Repository::unhold(const ObjectId&) {}
void Repository::unhold(const EventPointer&) {}
bool Repository::acceptIncomingCall(const ObjectId&, std::int32_t) { return false; }
bool Repository::acceptIncomingCall(const EventPointer&, std::int32_t) { return false; }
bool Repository::acceptIncomingCall(const ObjectId&, const DesiredMedia&) { return false; }
bool Repository::acceptIncomingCall(const EventPointer&, const DesiredMedia&) { return false; }
// The braces value-initialise HoldState, so the answer follows whatever defaults that type
// declares.
HoldState Repository::isCallHeld(const ObjectId&) { return {}; }
HoldState Repository::isCallHeld(const EventPointer&) { return {}; }
void Repository::hangupAllCalls(const krel::string&) {}
void Repository::hangupCalls(const krel::string&, const krel::string&) {}

// A repository without calls never changes, so the callback is never called; the handle keeps it.
krel::handle2 Repository::addChangeCallback(ChangeCallback callback) {
    return krel::handle2(krel::make_shared<ChangeCallback>(std::move(callback)));
}
// The callback is destroyed with its parameter and the key is not recorded. A null key or the same
// key used twice therefore passes without an exception, and the matching remove has nothing to
// undo.
void Repository::addChangeCallback(const void*, ChangeCallback) {}
void Repository::removeChangeCallback(const void*) {}

Repository::EventPointer Repository::acceptOfferedTransfer(const EventPointer&, const DesiredMedia&) { return {}; }
bool Repository::canTransferCall(const ObjectId&, const ObjectId&) { return false; }
bool Repository::canTransferCall(const EventPointer&, const EventPointer&) { return false; }
bool Repository::attendedTransfer(const ObjectId&, const ObjectId&) { return false; }
bool Repository::attendedTransfer(const EventPointer&, const EventPointer&) { return false; }

Repository::EventPointer Repository::admitPendingIncomingCall(const AgentId&) { return {}; }
// As with addCall, the call passed in is destroyed rather than returned to the caller.
Repository::EventPointer Repository::admitIncomingCall(std::unique_ptr<Base>) { return {}; }

namespace {
// Moves the callback into a shared object owned by the returned handle, so whatever it captured
// lives until the handle is released, though nothing here invokes it. The cvref removal matters
// for lvalues: there Callback deduces to a reference type such as EventCallback&, which
// make_shared could not create; stripped, it is plain EventCallback.
template <class Callback> krel::handle2 keep(Callback&& callback) {
    return krel::handle2(krel::make_shared<std::remove_cvref_t<Callback>>(std::forward<Callback>(callback)));
}
} // namespace

krel::handle2 Repository::subscribeToSecurityChanged(EventCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToCallStateChanged(CallStateCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToObjectStateChanged(ObjectStateCallback callback) {
    return keep(std::move(callback));
}
// The belt's value is an empty array, so a consumer that loops over the calls needs no special
// case.
krel::belts::belt<Repository::SharedCalls> Repository::getAllCallsInGroupOnBelt(const krel::string&) {
    return krel::belts::just(SharedCalls());
}
krel::handle2 Repository::subscribeToMediaStateChanged(EventCallback callback) { return keep(std::move(callback)); }
// This and the setters and keyed registrations that follow drop the callback on return, unlike the
// subscriptions, whose handle keeps it alive.
void Repository::setTransferOfferedCallback(EventCallback) {}
void Repository::clearTransferOfferedCallback() {}
void Repository::addTransferResultCallback(const void*, TransferResultCallback) {}
void Repository::removeTransferResultCallback(const void*) {}
void Repository::setRateCheckCallback(EventCallback) {}
void Repository::clearRateCheckCallback() {}
void Repository::setOneWayAudioCallback(OneWayAudioCallback) {}
void Repository::clearOneWayAudioCallback() {}
void Repository::addRemoteControlHoldCallback(const void*, EventCallback) {}
void Repository::removeRemoteControlHoldCallback(const void*) {}
void Repository::addRemoteControlUnholdCallback(const void*, EventCallback) {}
void Repository::removeRemoteControlUnholdCallback(const void*) {}
void Repository::addRemoteControlAnswerCallback(const void*, EventCallback) {}
void Repository::removeRemoteControlAnswerCallback(const void*) {}
krel::handle2 Repository::subscribeToSomeStatusChanged(EventCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToRecordingFinished(RecordingFinishedCallback callback) {
    return keep(std::move(callback));
}

// No structural record is ever sent from here, because addCall, moveCall and removeCall change
// nothing. A subclass that implements those must override these subscriptions too, or its
// listeners will stay silent.
krel::handle2 Repository::subscribeToCallAdded(CallChangeCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToCallRemoved(CallChangeCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToGroupCreated(GroupChangeCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToGroupGotNewCall(GroupCallChangeCallback callback) {
    return keep(std::move(callback));
}
krel::handle2 Repository::subscribeToGroupLostCall(GroupCallChangeCallback callback) {
    return keep(std::move(callback));
}
krel::handle2 Repository::subscribeToGroupRemoved(GroupChangeCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToGroupSplit(SplitCallback callback) { return keep(std::move(callback)); }
krel::handle2 Repository::subscribeToGroupMerged(MergeCallback callback) { return keep(std::move(callback)); }

// Zero means not recording, which agrees with startRecordingGroup refusing every group.
std::int32_t Repository::isRecordingGroup(const krel::string&) { return 0; }
bool Repository::startRecordingGroup(const krel::string&) { return false; }
bool Repository::pauseRecordingGroup(const krel::string&) { return false; }

// Callers must test for null before using the program.
Repository::DtmfProgram* Repository::getDtmfProgram(const krel::string&) { return nullptr; }
Repository::DtmfProgram* Repository::getDtmfProgram(const EventPointer&) { return nullptr; }
void Repository::setDtmfPlan(const krel::string&, const krel::string&) {}
// The digit is not stored: after appending '5', getDtmfDigits still returns the empty text.
void Repository::appendDtmfDigit(char, const krel::string&) {}
void Repository::clearDtmfDigits(const krel::string&) {}
// The result is a reference, so it needs an object that outlives the call; returning a temporary,
// as the by-value queries do, would leave it dangling.
const krel::string& Repository::getDtmfDigits(const krel::string&) {
    // Built once, thread-safely, and never changed.
    static const krel::string none;
    return none;
}

void Repository::connectCall(Base&) {}
void Repository::detachCall(Base&) {}

void Repository::setFirstChannelCallback(FirstChannelCallback) {}
void Repository::clearFirstChannelCallback() {}
void Repository::setSecondChannelCallback(SecondChannelCallback) {}
void Repository::clearSecondChannelCallback() {}

// Separate from admitPendingIncomingCall, which also answers null; overriding one does not affect
// the other.
Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent> Repository::takeIncomingCall(krel::string_ref) {
    return {};
}

// Counts through the virtual listCalls, so it works for any implementation. That list includes
// ended calls, which is why the state is tested: three listed calls of which one is terminal give
// 2.
std::int32_t activeCallCount(Repository& repository) {
    std::int32_t active = 0;
    // The list is returned by value and kept alive for the whole loop, so the count describes one
    // snapshot, and calls that come or go meanwhile do not disturb the iteration.
    for (const Repository::Listed& call : repository.listCalls())
        if (!isTerminalState(call.state))
            ++active;
    return active;
}

} // namespace Call
