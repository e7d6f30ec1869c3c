/*
 * Gives every request to the application a harmless default body, so that an application overrides
 * just those it can serve. The false answers tell the SDK that the request was not carried out.
 */
#include "shared/Interface/AppInterface.h"

namespace Rurezizer {

// Virtual, so that the facade can destroy the application's object through this base.
AppInterface::~AppInterface() = default;

void AppInterface::notifyCallPlaced(EventHistory::CallEvent::Pointer) {}
void AppInterface::showWebCallbackAlert(const CallEventPointer&, const krel::string&) {}
void AppInterface::dismissWebCallbackAlert() {}
void AppInterface::showLocationFetchingAlert() {}
void AppInterface::updateLocationFetchingAlertForNoLocationFound(bool) {}
void AppInterface::dismissLocationFetchingAlert() {}
void AppInterface::showMaxCallAlert(std::int32_t) {}
void AppInterface::showNoNetworkAlert() {}
void AppInterface::showMicrophoneAlert() {}
// The callback is dropped without being called, so with this default nothing continues through it.
void AppInterface::showPermissionMissingAlert(const krel::array<Permissions::PermissionKind>&, krel::callback<bool()>) {}
void AppInterface::showRegistrationAlert() {}
void AppInterface::alertWebCallbackComplete(const krel::string&, bool, const krel::string&) {}
void AppInterface::presentDialActionSheet(const DialActionSheet&) {}
void AppInterface::showCallWithId(const CallEventPointer&) {}
void AppInterface::composeMessageTo(CallEventPointer) {}
bool AppInterface::composeMessage(MessageEventPointer) {
    return false;
}
bool AppInterface::copyNumber(const krel::string&) {
    return false;
}
void AppInterface::messageSendingComplete(Messaging::OutgoingTransport::Base*, MessageEventPointer, bool) {}
bool AppInterface::openUrl(const krel::string&) {
    return false;
}
void AppInterface::showDropAccountConfirmationAlert() {}
// The kind is not looked at: an application that can be denied a permission must override this, or
// the SDK is told it was granted.
bool AppInterface::hasPermission(Permissions::PermissionKind) {
    return true;
}

} // namespace Rurezizer
