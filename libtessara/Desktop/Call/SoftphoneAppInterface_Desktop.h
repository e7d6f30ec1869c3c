// SoftphoneAppInterface_Desktop: the SDK's requests to the application carried to the application
// interface registered with the SDK facade (Rurezizer::instance()->appInterface()), looked up at
// every call and never kept. A request of the desktop application goes to the operation of the same
// name; the few the desktop answers itself do nothing (call-through and custom alerts, the network
// meter, coupons, clearing the web cache), answer false (isDialActionPresented,
// isAudioExternallyManaged), or place the call (initiateCall: the context's registration agents
// make it, the call repository takes it and its group becomes the active one).
//
// Without an application interface a request does nothing and answers no: composing, copying to
// the clipboard and opening a URL answer false (nothing was done, so the caller must not think it
// was); hasPermission answers true, as an application without permission prompts would.
//
// A call or message event handed in by value is released when the operation returns, whichever way
// it went (the release of the last reference stores a new or changed event).
//
// Made by the desktop's platform context as its application interface. Thread: the SDK's main thread.
#pragma once

#include "shared/AppInterfaces/SoftphoneAppInterface.h"

class SoftphoneAppInterface_Desktop final : public SoftphoneAppInterface {
public:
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
