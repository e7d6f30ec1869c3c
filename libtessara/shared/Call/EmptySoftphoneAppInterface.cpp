/*
 * Answers requests to the application with a log entry and, where a result is due, a fixed value.
 * Each method hands its own name and source location to one helper and then returns, so nothing is
 * shown, stored or forwarded. No state is kept: calls may come in any order, and an earlier call
 * never changes what a later one reports. Parameters are left unnamed in the definitions because
 * none of them is read.
 */
#include "shared/Call/EmptySoftphoneAppInterface.h"

#include "krel_incident.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace {

// Only the name: the arguments may carry what the log must not hold (numbers, URLs, messages).
void logCall(const char* name, krel::location where) {
    // The location comes in from the calling method, so that the entry points at that method and
    // not at this helper. The scope's result is tested first: when it gives no entry, there is
    // nothing to write to and the call ends silently.
    if (auto s = Rurezizer::callsLogScope.log_debug(where))
        s.message(name);
}

} // namespace

// The event and its parameters stay out of the log too; an entry shows that an alert was asked
// for, not which kind.
void EmptySoftphoneAppInterface::showAlert(std::int32_t, Rurezizer::EventHistory::Event::Pointer, const krel::json::object&) {
    logCall("EmptySoftphoneAppInterface::showAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showCallThroughAlert(const CallEventPointer&, const krel::string&) {
    logCall("EmptySoftphoneAppInterface::showCallThroughAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showWebCallbackAlert(const CallEventPointer&, const krel::string&) {
    logCall("EmptySoftphoneAppInterface::showWebCallbackAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::dismissWebCallbackAlert() {
    logCall("EmptySoftphoneAppInterface::dismissWebCallbackAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showLocationFetchingAlert() {
    logCall("EmptySoftphoneAppInterface::showLocationFetchingAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::updateLocationFetchingAlertForNoLocationFound(bool) {
    logCall("EmptySoftphoneAppInterface::updateLocationFetchingAlertForNoLocationFound", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::dismissLocationFetchingAlert() {
    logCall("EmptySoftphoneAppInterface::dismissLocationFetchingAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showMaxCallAlert(std::int32_t) {
    logCall("EmptySoftphoneAppInterface::showMaxCallAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showNoNetworkAlert() {
    logCall("EmptySoftphoneAppInterface::showNoNetworkAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showMicrophoneAlert() {
    logCall("EmptySoftphoneAppInterface::showMicrophoneAlert", KREL_LOCATION);
}

// The continuation arrives by value and is destroyed on return without having run. A caller must
// therefore not depend on it to finish or release something. Code that asks hasPermission() first
// gets true here and has no reason to come this way.
void EmptySoftphoneAppInterface::showPermissionMissingAlert(const krel::array<PermissionKind>&, krel::callback<bool()>) {
    logCall("EmptySoftphoneAppInterface::showPermissionMissingAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showWiFiAlert(CallEventPointer) {
    logCall("EmptySoftphoneAppInterface::showWiFiAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showRegistrationAlert() {
    logCall("EmptySoftphoneAppInterface::showRegistrationAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showCustomAlert(const krel::string&) {
    logCall("EmptySoftphoneAppInterface::showCustomAlert", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::alertForcedDialing(const krel::string&, CallEventPointer, CallParameters) {
    logCall("EmptySoftphoneAppInterface::alertForcedDialing", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::alertWebCallbackComplete(const krel::string&, bool, const krel::string&) {
    logCall("EmptySoftphoneAppInterface::alertWebCallbackComplete", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::alertCallThroughComplete(const krel::string&, bool, const krel::string&, const krel::string&) {
    logCall("EmptySoftphoneAppInterface::alertCallThroughComplete", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::setNetworkMeterAlertVisible(bool) {
    logCall("EmptySoftphoneAppInterface::setNetworkMeterAlertVisible", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::presentDialActionSheet(const Rurezizer::DialActionSheet&) {
    logCall("EmptySoftphoneAppInterface::presentDialActionSheet", KREL_LOCATION);
}

// False agrees with presentDialActionSheet(), which puts nothing on screen: even directly after
// that call no sheet is open.
bool EmptySoftphoneAppInterface::isDialActionPresented() {
    logCall("EmptySoftphoneAppInterface::isDialActionPresented", KREL_LOCATION);
    return false;
}

void EmptySoftphoneAppInterface::showCallWithId(const CallEventPointer&) {
    logCall("EmptySoftphoneAppInterface::showCallWithId", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::initiateCall(CallEventPointer, const CallOptions&) {
    logCall("EmptySoftphoneAppInterface::initiateCall", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::composeMessageTo(CallEventPointer) {
    logCall("EmptySoftphoneAppInterface::composeMessageTo", KREL_LOCATION);
}

// False tells the caller that no message was composed. composeMessageTo() has no result, so there
// the log entry is the only trace of the request.
bool EmptySoftphoneAppInterface::composeMessage(MessageEventPointer) {
    logCall("EmptySoftphoneAppInterface::composeMessage", KREL_LOCATION);
    return false;
}

void EmptySoftphoneAppInterface::handleCoupon() {
    logCall("EmptySoftphoneAppInterface::handleCoupon", KREL_LOCATION);
}

// Reports success although no clipboard is touched, so the caller takes its normal path and not
// its failure path. The number is not logged.
bool EmptySoftphoneAppInterface::copyNumber(const krel::string&) {
    logCall("EmptySoftphoneAppInterface::copyNumber", KREL_LOCATION);
    return true;
}

// The transport is a plain pointer that is neither used nor deleted here, so its ownership does
// not change.
void EmptySoftphoneAppInterface::messageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base*, MessageEventPointer, bool) {
    logCall("EmptySoftphoneAppInterface::messageSendingComplete", KREL_LOCATION);
}

// True means only that the request was accepted; no page is opened, and the URL is not logged.
bool EmptySoftphoneAppInterface::openUrl(const krel::string&) {
    logCall("EmptySoftphoneAppInterface::openUrl", KREL_LOCATION);
    return true;
}

void EmptySoftphoneAppInterface::clearWebCache() {
    logCall("EmptySoftphoneAppInterface::clearWebCache", KREL_LOCATION);
}

void EmptySoftphoneAppInterface::showDropAccountConfirmationAlert() {
    logCall("EmptySoftphoneAppInterface::showDropAccountConfirmationAlert", KREL_LOCATION);
}

// The answer is the same for each permission kind, and the kind asked for does not appear in the
// log. It says nothing about what the platform has really granted.
bool EmptySoftphoneAppInterface::hasPermission(PermissionKind) {
    logCall("EmptySoftphoneAppInterface::hasPermission", KREL_LOCATION);
    return true;
}

// False tells the caller that no application has taken over the audio handling.
bool EmptySoftphoneAppInterface::isAudioExternallyManaged() {
    logCall("EmptySoftphoneAppInterface::isAudioExternallyManaged", KREL_LOCATION);
    return false;
}
