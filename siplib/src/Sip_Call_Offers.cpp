#include "Sip_Call.h"

namespace Sip {

void Call::makeOffer(const krel::sdp::session_description&, krel::auto_ptr<krel::message>) {}
void Call::acceptTheirOffer(const krel::sdp::session_description&) {}
void Call::rejectTheirOffer() {}
void Call::rejectTheirOffer(text_ref, text_ref) {}
std::pair<std::int32_t, std::int32_t> Call::consumeReinviteRetryRequest() { return {0, 2147483647}; }
void Call::privateMakeOffer(krel::sdp::session_description, krel::auto_ptr<krel::message>) {}
void Call::privateAcceptTheirOffer(krel::sdp::session_description) {}
void Call::sendReinvite(krel::auto_ptr<tree>) {}
void Call::reinviteResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree>) {}
void Call::reinviteErrorHandler(krel::shared_ptr<const krel::error_stack>) {}
void Call::serverRequestHandler() {}
void Call::serverRequestINVITE(id_type, krel::auto_ptr<tree>) {}
void Call::serverRequestUPDATE(id_type, krel::auto_ptr<tree>) {}

} // namespace Sip
