// Repository operations whose bodies join with later work: each answers the neutral value of an
// unknown call or group and changes nothing. Replace a line here when its operation is built.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

namespace Call {

Repository::EventPointer RepositoryImpl::addCall(std::unique_ptr<Base>) { return {}; }
bool RepositoryImpl::acceptIncomingCall(const ObjectId&, std::int32_t) { return false; }
bool RepositoryImpl::acceptIncomingCall(const EventPointer&, std::int32_t) { return false; }
bool RepositoryImpl::acceptIncomingCall(const ObjectId&, const DesiredMedia&) { return false; }
bool RepositoryImpl::acceptIncomingCall(const EventPointer&, const DesiredMedia&) { return false; }
Repository::EventPointer RepositoryImpl::admitPendingIncomingCall(const AgentId&) { return {}; }
Repository::EventPointer RepositoryImpl::admitIncomingCall(std::unique_ptr<Base>) { return {}; }
krel::handle2 RepositoryImpl::subscribeToCallStateChanged(CallStateCallback callback) {
    return mCallStateObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToObjectStateChanged(ObjectStateCallback callback) {
    return mObjectStateObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToSomeStatusChanged(EventCallback callback) {
    return mSomeStatusObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToRecordingFinished(RecordingFinishedCallback callback) {
    return mRecordingFinishedObservers.add(std::move(callback));
}
void RepositoryImpl::connectCall(Base&) {}
void RepositoryImpl::detachCall(Base&) {}

void RepositoryImpl::fireCallStateChanged(const EventPointer&) {}
void RepositoryImpl::fireSomeStatusChanged(const EventPointer&) {}

} // namespace Call
