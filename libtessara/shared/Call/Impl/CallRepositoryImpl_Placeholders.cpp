// Repository operations whose bodies join with later work: each answers the neutral value of an
// unknown call or group and changes nothing. Replace a line here when its operation is built.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

namespace Call {

bool RepositoryImpl::setActiveGroup(const krel::optional<krel::string>&) { return false; }
void RepositoryImpl::regroupCallByStreamKey(const ObjectId&) {}
void RepositoryImpl::regroupCallByStreamKey(const EventPointer&) {}
void RepositoryImpl::removeCall(const krel::string&, std::int32_t) {}
void RepositoryImpl::removeCall(const ObjectId&) {}
void RepositoryImpl::removeCall(const EventPointer&) {}
void RepositoryImpl::hangupCalls(const krel::string&, const krel::string&) {}
Repository::EventPointer RepositoryImpl::acceptOfferedTransfer(const EventPointer&, const DesiredMedia&) { return {}; }
bool RepositoryImpl::canTransferCall(const ObjectId&, const ObjectId&) { return false; }
bool RepositoryImpl::canTransferCall(const EventPointer&, const EventPointer&) { return false; }
bool RepositoryImpl::attendedTransfer(const ObjectId&, const ObjectId&) { return false; }
bool RepositoryImpl::attendedTransfer(const EventPointer&, const EventPointer&) { return false; }
void RepositoryImpl::setTransferOfferedCallback(EventCallback) {}
void RepositoryImpl::clearTransferOfferedCallback() {}
void RepositoryImpl::addTransferResultCallback(const void*, TransferResultCallback) {}
void RepositoryImpl::removeTransferResultCallback(const void*) {}
void RepositoryImpl::addRemoteControlHoldCallback(const void*, EventCallback) {}
void RepositoryImpl::removeRemoteControlHoldCallback(const void*) {}
void RepositoryImpl::addRemoteControlUnholdCallback(const void*, EventCallback) {}
void RepositoryImpl::removeRemoteControlUnholdCallback(const void*) {}
void RepositoryImpl::addRemoteControlAnswerCallback(const void*, EventCallback) {}
void RepositoryImpl::removeRemoteControlAnswerCallback(const void*) {}
std::int32_t RepositoryImpl::isRecordingGroup(const krel::string&) { return 0; }
bool RepositoryImpl::startRecordingGroup(const krel::string&) { return false; }
bool RepositoryImpl::pauseRecordingGroup(const krel::string&) { return false; }
Repository::DtmfProgram* RepositoryImpl::getDtmfProgram(const krel::string&) { return nullptr; }
Repository::DtmfProgram* RepositoryImpl::getDtmfProgram(const EventPointer&) { return nullptr; }
void RepositoryImpl::setDtmfPlan(const krel::string&, const krel::string&) {}
void RepositoryImpl::appendDtmfDigit(char, const krel::string&) {}
void RepositoryImpl::clearDtmfDigits(const krel::string&) {}
const krel::string& RepositoryImpl::getDtmfDigits(const krel::string& groupId) {
    return Repository::getDtmfDigits(groupId);
}
void RepositoryImpl::detachCall(Base&) {}

void RepositoryImpl::fireCallTransferOffered(const EventPointer&) {}
void RepositoryImpl::fireRemoteControlHoldChangeRequest(const EventPointer&) {}
void RepositoryImpl::fireRemoteControlUnholdChangeRequest(const EventPointer&) {}
void RepositoryImpl::fireRemoteControlAnswerRequest(const EventPointer&) {}
void RepositoryImpl::fireCallTransferResult(const EventPointer&, bool) {}

} // namespace Call
