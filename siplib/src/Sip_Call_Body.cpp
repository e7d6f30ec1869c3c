#include "Sip_Call.h"

namespace Sip {

bool Call::readSessionDescription(krel::auto_ptr<MessageSessionDescription>&, const tree&, Shared&) { return false; }
krel::string Call::findSessionDescriptionBody(const tree&) { return {}; }
void Call::writeSessionDescriptionBody(tree&, const krel::sdp::session_description&) {}
void Call::undoTranslatedAddressRewriting(Shared&, krel::sdp::session_description&, const tree&) {}

} // namespace Sip
