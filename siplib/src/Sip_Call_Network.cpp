#include "Sip_Call.h"

namespace Sip {

void Call::networkParametersChanged() {}
bool Call::usesEncryptedChannel() { return _engine->usesEncryptedChannel(); }
void Call::notifyRemoteControlHoldRequest(krel::auto_ptr<krel::message>) {}
void Call::cancelRemoteControlHoldRequest() {}
void Call::notifyRemoteControlUnholdRequest(krel::auto_ptr<krel::message>) {}
void Call::cancelRemoteControlUnholdRequest() {}
void Call::addRemoteControlHoldCallInfo(tree&, const krel::sdp::session_description&) {}
void Call::addSessionPersistenceCallInfo(tree&) {}

} // namespace Sip
