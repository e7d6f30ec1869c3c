#include "Sip_Call.h"

namespace Sip {

krel::auto_ptr<tree> Call::createINVITE(const tree&) { return {}; }
krel::auto_ptr<tree> Call::createBYE() { return {}; }
void Call::dialogResponseHandler(krel::auto_ptr<Dialog>, krel::auto_ptr<tree>, krel::auto_ptr<tree>) {}
void Call::dialogResponseHandlerForEarlySessionUpdates(krel::auto_ptr<Dialog>, krel::auto_ptr<tree>,
                                                       krel::auto_ptr<tree>) {}
void Call::dialogErrorHandler(krel::shared_ptr<const krel::error_stack>) {}
void Call::responseCommonSteps(const tree&) {}
void Call::handleFinalFailure(const tree&, bool) {}
void Call::redirect(const tree&, bool) {}
void Call::disableSdesIfNecessary(Shared&, krel::sdp::session_description&) {}
void Call::undoAddressRewriting(Shared&, krel::sdp::connection&, const krel::network::address&,
                                const krel::network::address&) {}

} // namespace Sip
