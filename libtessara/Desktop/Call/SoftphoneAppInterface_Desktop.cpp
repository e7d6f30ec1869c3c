/*
 * Passes requests from the calling code on to the application's interface, and starts outgoing
 * calls itself. Most methods look the interface up through application() at the moment of the call
 * and forward their arguments; without one, the request is dropped, or answered with a fixed value
 * where a result is due. Some methods have empty bodies, so those requests have no effect here.
 * initiateCall is the exception: it works with the registrator agents and the call repository and
 * does not need the application interface.
 */
#include "Desktop/Call/SoftphoneAppInterface_Desktop.h"

#include "shared/Call/CallRepository.h"
#include "shared/Call/CallHandler.h"
#include "shared/Interface/AppInterface.h"
#include "shared/Interface/Instance.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <utility>

namespace {

using Rurezizer::AppInterface;

// Null when there is no instance or when the instance has no interface, so callers need one test
// for both. The pointer is looked up for each request and not stored, so an interface set or
// removed later is noticed at the next call.
AppInterface* application() {
    Rurezizer::Instance* facade = Rurezizer::instance();
    return facade != nullptr ? facade->appInterface() : nullptr;
}

} // namespace

void SoftphoneAppInterface_Desktop::showAlert(std::int32_t, Rurezizer::EventHistory::Event::Pointer,
                                              const krel::json::object&) {}

void SoftphoneAppInterface_Desktop::showCallThroughAlert(const CallEventPointer&, const krel::string&) {}

void SoftphoneAppInterface_Desktop::showWebCallbackAlert(const CallEventPointer& event, const krel::string& accountId) {
    if (AppInterface* app = application())
        app->showWebCallbackAlert(event, accountId);
}

void SoftphoneAppInterface_Desktop::dismissWebCallbackAlert() {
    if (AppInterface* app = application())
        app->dismissWebCallbackAlert();
}

void SoftphoneAppInterface_Desktop::showLocationFetchingAlert() {
    if (AppInterface* app = application())
        app->showLocationFetchingAlert();
}

void SoftphoneAppInterface_Desktop::updateLocationFetchingAlertForNoLocationFound(bool outgoing) {
    if (AppInterface* app = application())
        app->updateLocationFetchingAlertForNoLocationFound(outgoing);
}

void SoftphoneAppInterface_Desktop::dismissLocationFetchingAlert() {
    if (AppInterface* app = application())
        app->dismissLocationFetchingAlert();
}

void SoftphoneAppInterface_Desktop::showMaxCallAlert(std::int32_t maxCalls) {
    if (AppInterface* app = application())
        app->showMaxCallAlert(maxCalls);
}

void SoftphoneAppInterface_Desktop::showNoNetworkAlert() {
    if (AppInterface* app = application())
        app->showNoNetworkAlert();
}

void SoftphoneAppInterface_Desktop::showMicrophoneAlert() {
    if (AppInterface* app = application())
        app->showMicrophoneAlert();
}

void SoftphoneAppInterface_Desktop::showPermissionMissingAlert(const krel::array<PermissionKind>& missing,
                                                               krel::callback<bool()> onContinue) {
    // The callback is handed over with the request. Without an application it is destroyed
    // uncalled when this method returns, so the caller must not count on an answer.
    if (AppInterface* app = application())
        app->showPermissionMissingAlert(missing, std::move(onContinue));
}

void SoftphoneAppInterface_Desktop::showWiFiAlert(CallEventPointer) {}

void SoftphoneAppInterface_Desktop::showRegistrationAlert() {
    if (AppInterface* app = application())
        app->showRegistrationAlert();
}

void SoftphoneAppInterface_Desktop::showCustomAlert(const krel::string&) {}

void SoftphoneAppInterface_Desktop::alertForcedDialing(const krel::string&, CallEventPointer, CallParameters) {}

void SoftphoneAppInterface_Desktop::alertWebCallbackComplete(const krel::string& accountId, bool success,
                                                             const krel::string& message) {
    if (AppInterface* app = application())
        app->alertWebCallbackComplete(accountId, success, message);
}

void SoftphoneAppInterface_Desktop::alertCallThroughComplete(const krel::string&, bool, const krel::string&,
                                                             const krel::string&) {}

void SoftphoneAppInterface_Desktop::setNetworkMeterAlertVisible(bool) {}

void SoftphoneAppInterface_Desktop::presentDialActionSheet(const Rurezizer::DialActionSheet& sheet) {
    if (AppInterface* app = application())
        app->presentDialActionSheet(sheet);
}

bool SoftphoneAppInterface_Desktop::isDialActionPresented() {
    return false;
}

void SoftphoneAppInterface_Desktop::showCallWithId(const CallEventPointer& event) {
    if (AppInterface* app = application())
        app->showCallWithId(event);
}

// Creates the call, stores it in the repository and then makes its group the active one. Each step
// needs the one before, and a failure ends the method silently, as there is no result to report
// it.
void SoftphoneAppInterface_Desktop::initiateCall(CallEventPointer event, const CallOptions& options) {
    Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    if (agents == nullptr || !event)
        return;
    Registrator::CallOptions callOptions;
    callOptions.audio = true;
    // One option drives both directions: a video call sends and receives, any other call does
    // neither. Audio is on in both cases.
    callOptions.sendVideo = options.video;
    callOptions.receiveVideo = options.video;
    // The call is owned here until addCall takes it. If the repository is gone, the early return
    // destroys the call with this pointer.
    std::unique_ptr<Call::Base> call = agents->call(event, callOptions);
    if (!call)
        return;
    const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>(KREL_LOCATION).lock();
    if (!repository)
        return;
    // A refused call must not change the active group, so the method stops before that step.
    if (!repository->addCall(std::move(call)))
        return;
    // The group is looked up by the event once the call is in the repository, which is why event
    // was passed on above without being moved. With no group for it, the active group stays as it
    // was.
    if (const krel::optional<krel::string> group = repository->getGroupId(event))
        repository->setActiveGroup(group);
}

void SoftphoneAppInterface_Desktop::composeMessageTo(CallEventPointer event) {
    if (AppInterface* app = application())
        app->composeMessageTo(std::move(event));
}

bool SoftphoneAppInterface_Desktop::composeMessage(MessageEventPointer event) {
    AppInterface* app = application();
    // The test for null comes first and short-circuits, so event is moved from only when there is
    // an application to take it. False thus means either no application or its own refusal.
    return app != nullptr && app->composeMessage(std::move(event));
}

void SoftphoneAppInterface_Desktop::handleCoupon() {}

bool SoftphoneAppInterface_Desktop::copyNumber(const krel::string& number) {
    AppInterface* app = application();
    return app != nullptr && app->copyNumber(number);
}

void SoftphoneAppInterface_Desktop::messageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base* transport,
                                                           MessageEventPointer event, bool success) {
    // The transport goes on as a plain pointer and nothing here takes ownership of it; only the
    // event reference is handed over.
    if (AppInterface* app = application())
        app->messageSendingComplete(transport, std::move(event), success);
}

bool SoftphoneAppInterface_Desktop::openUrl(const krel::string& url) {
    AppInterface* app = application();
    return app != nullptr && app->openUrl(url);
}

void SoftphoneAppInterface_Desktop::clearWebCache() {}

void SoftphoneAppInterface_Desktop::showDropAccountConfirmationAlert() {
    if (AppInterface* app = application())
        app->showDropAccountConfirmationAlert();
}

bool SoftphoneAppInterface_Desktop::hasPermission(PermissionKind kind) {
    AppInterface* app = application();
    // Without an application the answer is true, unlike the other forwarded questions, which
    // answer false. A missing interface therefore does not count as a missing permission.
    return app == nullptr || app->hasPermission(kind);
}

bool SoftphoneAppInterface_Desktop::isAudioExternallyManaged() {
    return false;
}
