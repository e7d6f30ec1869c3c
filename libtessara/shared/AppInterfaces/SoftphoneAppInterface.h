// SoftphoneAppInterface: what the SDK's call handling asks of the application. The SDK draws no
// dialog itself: every alert, sheet and prompt around placing and answering calls, and the few
// actions only the application can take (opening a URL, copying a number, composing a message),
// are requests through this interface, after which the handler goes on or stops.
//
// The SDK context owns exactly one object of it (made by its createAppInterface step: the SDK's
// own is EmptySoftphoneAppInterface, a platform context makes its own) and destroys it with itself;
// the call handler receives a plain pointer and never deletes it. Other SDK parts reach it through
// the running context to call showAlert.
//
// Event pointers passed by value are counted references the callee owns for the call and releases
// (which stores a new or modified event); those passed by reference are only lent.
//
// Thread: the main thread (the core message loop); every operation is called there.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_string.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/Event.h"
#include "shared/Permissions/PermissionKind.h"

#include <cstdint>

namespace Rurezizer::Messaging::OutgoingTransport {
class Base;
}

class SoftphoneAppInterface {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using MessageEventPointer = Rurezizer::EventHistory::MessageEvent::Pointer;
    using PermissionKind = Rurezizer::Permissions::PermissionKind;
    // The call parameters of a forced-dialling alert: the dial action per kind of account.
    using CallParameters = Rurezizer::DialAction::IdMap;
    // What initiateCall is to start: no caller in this system fixes more than the media.
    struct CallOptions {
        bool video = false;
    };

    virtual ~SoftphoneAppInterface() = default;

    // A generic alert; `parameters` carries the text under "message". Kinds in use: 0 provisioning
    // and account notices, 2 a call that failed with a ZRTP error. The event is null in every call
    // of this system.
    virtual void showAlert(std::int32_t kind, Rurezizer::EventHistory::Event::Pointer event,
                           const krel::json::object& parameters) = 0;
    // A call-through request / a web callback is about to be made for the event on the account.
    virtual void showCallThroughAlert(const CallEventPointer& event, const krel::string& accountId) = 0;
    virtual void showWebCallbackAlert(const CallEventPointer& event, const krel::string& accountId) = 0;
    virtual void dismissWebCallbackAlert() = 0;
    // The position lookup of a location-required call: started, ended without a position (true for
    // an outgoing call being placed, false for an incoming one being answered), ended.
    virtual void showLocationFetchingAlert() = 0;
    virtual void updateLocationFetchingAlertForNoLocationFound(bool outgoing) = 0;
    virtual void dismissLocationFetchingAlert() = 0;
    // The calls already reached the allowed maximum (at least 1); the call is not placed.
    virtual void showMaxCallAlert(std::int32_t maxCalls) = 0;
    // A network is there but the account may not communicate on it; the call is not placed.
    virtual void showNoNetworkAlert() = 0;
    // No audio capture and calls without microphone are not allowed; the call is not placed.
    virtual void showMicrophoneAlert() = 0;
    // Permissions the call needs are missing, in the order Microphone, Camera, Location. The
    // application asks the user and runs `onContinue` (which places the call, checking everything
    // again) when the user goes ahead, or drops it.
    virtual void showPermissionMissingAlert(const krel::array<PermissionKind>& missing,
                                            krel::callback<bool()> onContinue) = 0;
    // No network at all while the call is placed; the checks go on.
    virtual void showWiFiAlert(CallEventPointer event) = 0;
    // The account must be registered to call out and is not; the call is not placed.
    virtual void showRegistrationAlert() = 0;
    // A free text: the alert of a number being called, an incoming call's "customAlert", ...
    virtual void showCustomAlert(const krel::string& text) = 0;
    // The rules of an account other than the default one claim the number and ask to tell the user;
    // the handler places nothing, the application may place the call with that account and
    // parameters.
    virtual void alertForcedDialing(const krel::string& accountId, CallEventPointer event,
                                    CallParameters callParameters) = 0;
    virtual void alertWebCallbackComplete(const krel::string& accountId, bool success, const krel::string& message) = 0;
    // `displayName`: the event's first remote party's (empty when the request was refused).
    virtual void alertCallThroughComplete(const krel::string& accountId, bool success, const krel::string& message,
                                          const krel::string& displayName) = 0;
    // Shown while network conditions are measured for the automatic-call script.
    virtual void setNetworkMeterAlertVisible(bool visible) = 0;
    virtual void presentDialActionSheet(const Rurezizer::DialActionSheet& sheet) = 0;
    virtual bool isDialActionPresented() = 0;
    virtual void showCallWithId(const CallEventPointer& event) = 0;
    virtual void initiateCall(CallEventPointer event, const CallOptions& options) = 0;
    // A message composer to the remote party of a call event / for a message event (true when the
    // application handled it).
    virtual void composeMessageTo(CallEventPointer event) = 0;
    virtual bool composeMessage(MessageEventPointer event) = 0;
    virtual void handleCoupon() = 0;
    // Puts the text on the clipboard; whether it did.
    virtual bool copyNumber(const krel::string& number) = 0;
    // A message of a messaging dial action finished (the transport may be null: none took it).
    virtual void messageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base* transport,
                                        MessageEventPointer event, bool success) = 0;
    // Opens the URL; whether it could.
    virtual bool openUrl(const krel::string& url) = 0;
    virtual void clearWebCache() = 0;
    virtual void showDropAccountConfirmationAlert() = 0;
    virtual bool hasPermission(PermissionKind kind) = 0;
    virtual bool isAudioExternallyManaged() = 0;
};
