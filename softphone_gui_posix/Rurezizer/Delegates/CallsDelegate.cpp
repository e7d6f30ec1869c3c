#include "Rurezizer/Delegates/CallsDelegate.h"

#include "shared/Call/CallBase.h"
#include "shared/Rate/RateChecker.h"

CallsDelegate::~CallsDelegate() = default;

void CallsDelegate::onCallRepositoryChanged() {}
void CallsDelegate::onNewEvent(EventPointer) {}
void CallsDelegate::onCallStateChanged(Call::State::Type, const CallEventPointer&) {}
void CallsDelegate::onCallHoldStateChanged(Call::HoldState, const CallEventPointer&) {}
void CallsDelegate::onMediaStatusChanged(CallEventPointer, const Call::MediaStatus&) {}
void CallsDelegate::onCallThroughResult(CallEventPointer, const krel::optional<krel::generic_peer_address>&) {}
void CallsDelegate::onTransferOffered(CallEventPointer) {}
void CallsDelegate::onTransferResult(CallEventPointer, bool) {}
void CallsDelegate::onMissedCalls(const krel::array<CallEventPointer>&) {}
void CallsDelegate::onSecurityStatusChanged(CallEventPointer) {}
void CallsDelegate::onCallRate(CallEventPointer, const Rate::Record&) {}
void CallsDelegate::onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData) {}
void CallsDelegate::onRedirectTargetChanged(Call::Redirection::Callbacks::TargetChangeData) {}
void CallsDelegate::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData) {}
void CallsDelegate::onCallMarkedToAddNewCall(CallEventPointer) {}
