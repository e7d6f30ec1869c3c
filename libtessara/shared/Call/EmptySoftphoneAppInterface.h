// The application interface of a context without an application (headless runs, the SDK's own
// context): every alert is only logged at Debug under its own name, every by-value argument is
// released unused; permission checks always succeed (so no permission prompt is ever needed), URLs
// and copying report success, composing and the two queries report false, and a continuation of
// the permission alert is dropped without being called.
#pragma once

#include "shared/AppInterfaces/SoftphoneAppInterface.h"

class EmptySoftphoneAppInterface final : public SoftphoneAppInterface {
public:
    // SoftphoneAppInterface
    void showAlert(std::int32_t kind, Rurezizer::EventHistory::Event::Pointer event,
                   const krel::json::object& parameters) override;
    void showCallThroughAlert(const CallEventPointer& event, const krel::string& accountId) override;
    void showWebCallbackAlert(const CallEventPointer& event, const krel::string& accountId) override;
    void dismissWebCallbackAlert() override;
    void showLocationFetchingAlert() override;
    void updateLocationFetchingAlertForNoLocationFound(bool outgoing) override;
    void dismissLocationFetchingAlert() override;
    void showMaxCallAlert(std::int32_t maxCalls) override;
    void showNoNetworkAlert() override;
    void showMicrophoneAlert() override;
    void showPermissionMissingAlert(const krel::array<PermissionKind>& missing, krel::callback<bool()> onContinue) override;
    void showWiFiAlert(CallEventPointer event) override;
    void showRegistrationAlert() override;
    void showCustomAlert(const krel::string& text) override;
    void alertForcedDialing(const krel::string& accountId, CallEventPointer event, CallParameters callParameters) override;
    void alertWebCallbackComplete(const krel::string& accountId, bool success, const krel::string& message) override;
    void alertCallThroughComplete(const krel::string& accountId, bool success, const krel::string& message,
                                  const krel::string& displayName) override;
    void setNetworkMeterAlertVisible(bool visible) override;
    void presentDialActionSheet(const Rurezizer::DialActionSheet& sheet) override;
    bool isDialActionPresented() override;
    void showCallWithId(const CallEventPointer& event) override;
    void initiateCall(CallEventPointer event, const CallOptions& options) override;
    void composeMessageTo(CallEventPointer event) override;
    bool composeMessage(MessageEventPointer event) override;
    void handleCoupon() override;
    bool copyNumber(const krel::string& number) override;
    void messageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base* transport, MessageEventPointer event,
                                bool success) override;
    bool openUrl(const krel::string& url) override;
    void clearWebCache() override;
    void showDropAccountConfirmationAlert() override;
    bool hasPermission(PermissionKind kind) override;
    bool isAudioExternallyManaged() override;
};
