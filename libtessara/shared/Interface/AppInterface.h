// What the SDK asks of the application beyond notifications. The application hands an object to the
// facade (Instance::setAppInterface), which owns it from then on.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_string.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/EventHistory/Event.h"
#include "shared/Permissions/PermissionKind.h"

#include <cstdint>

namespace Rurezizer::Messaging::OutgoingTransport {
class Base;
}

namespace Rurezizer {

// The requests of the SDK's call handling that reach the application (see SoftphoneAppInterface,
// whose operations of the same names they carry out). Each default does nothing and answers false,
// except hasPermission, which answers true: an application that keeps no permissions has them all.
class AppInterface {
public:
    using CallEventPointer = EventHistory::CallEvent::Pointer;
    using MessageEventPointer = EventHistory::MessageEvent::Pointer;

    virtual ~AppInterface();

    // A call was placed through the call handler. Default: nothing.
    virtual void notifyCallPlaced(EventHistory::CallEvent::Pointer call);

    virtual void showWebCallbackAlert(const CallEventPointer& event, const krel::string& accountId);
    virtual void dismissWebCallbackAlert();
    virtual void showLocationFetchingAlert();
    virtual void updateLocationFetchingAlertForNoLocationFound(bool outgoing);
    virtual void dismissLocationFetchingAlert();
    virtual void showMaxCallAlert(std::int32_t maxCalls);
    virtual void showNoNetworkAlert();
    virtual void showMicrophoneAlert();
    virtual void showPermissionMissingAlert(const krel::array<Permissions::PermissionKind>& missing,
                                            krel::callback<bool()> onContinue);
    virtual void showRegistrationAlert();
    virtual void alertWebCallbackComplete(const krel::string& accountId, bool success, const krel::string& message);
    virtual void presentDialActionSheet(const DialActionSheet& sheet);
    virtual void showCallWithId(const CallEventPointer& event);
    virtual void composeMessageTo(CallEventPointer event);
    virtual bool composeMessage(MessageEventPointer event);
    // Puts the text on the clipboard; whether it did.
    virtual bool copyNumber(const krel::string& number);
    virtual void messageSendingComplete(Messaging::OutgoingTransport::Base* transport, MessageEventPointer event,
                                        bool success);
    // Opens the address in the desktop's browser; whether it could.
    virtual bool openUrl(const krel::string& url);
    virtual void showDropAccountConfirmationAlert();
    virtual bool hasPermission(Permissions::PermissionKind kind);
};

} // namespace Rurezizer
