#include "Sip_Call.h"

namespace Sip {

bool Call::canTransferTo(Call&) { return false; }
void Call::transferTo(const Uri&, Call&, TransferCompletion) {}
void Call::transferTo(const Uri&, text_ref, TransferCompletion) {}
void Call::notifyTransferOffered(krel::auto_ptr<krel::message>) {}
void Call::cancelTransferOffered() {}
const Uri& Call::transferOffer() { return _transfer.target; }
Call::TransferContext Call::acceptTransferOffer() { return {}; }
void Call::rejectTransferOffer() {}
void Call::notifyInviteResponse(const tree&) {}
bool Call::replacesMatch(const ReplacesKey&) { return false; }
void Call::serverRequestREFER(id_type, krel::auto_ptr<tree>) {}
void Call::referResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree>) {}
void Call::referErrorHandler(krel::shared_ptr<const krel::error_stack>) {}
void Call::transferToTimeout() {}
void Call::finishTransfer() {}
void Call::readTransferProgress(const tree&) {}
std::optional<Call::ReplacesKey> Call::replacesKeyOf(Call&) { return std::nullopt; }

} // namespace Sip
