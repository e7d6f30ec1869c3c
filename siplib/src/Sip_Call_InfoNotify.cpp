#include "Sip_Call.h"

namespace Sip {

void Call::writeINFO(text_ref, text_ref) {}
void Call::notifyINFO(RequestCallback) {}
void Call::cancelINFO() {}
void Call::notifyNOTIFY(RequestCallback) {}
void Call::cancelNOTIFY() {}
void Call::writeNOTIFY(krel::auto_ptr<tree>) {}
void Call::serverRequestINFO(id_type, krel::auto_ptr<tree>) {}
void Call::serverRequestNOTIFY(id_type, krel::auto_ptr<tree>) {}
void Call::writeSlotRequest(std::vector<krel::auto_ptr<RequestSlot>>&, krel::auto_ptr<tree>, bool) {}
void Call::infoResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree>) {}
void Call::infoErrorHandler(krel::shared_ptr<const krel::error_stack>) {}
void Call::notifyResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree>) {}
void Call::notifyErrorHandler(krel::shared_ptr<const krel::error_stack>) {}
void Call::refreshRemoteIdentities(const tree&) {}
void Call::updateRemoteIdentities(const RemoteIdentities&) {}

} // namespace Sip
