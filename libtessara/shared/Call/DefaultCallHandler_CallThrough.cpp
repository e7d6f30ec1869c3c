// The "callThrough" and "webCallback" dial actions: the account's agent asks its service, and the
// application hears of the request before it goes out and of its outcome once it is known. A
// refusal is an outcome known at once: success false, no texts.

#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/DefaultCallHandler.h"

#include <utility>

bool DefaultCallHandler::requestCallThrough(CallEventPointer event, const krel::string& accountId) {
    assertSequence();
    if (_appInterface)
        _appInterface->showCallThroughAlert(event, accountId);
    const bool accepted = environment().requestCallThrough(accountId.view(), std::move(event));
    if (!accepted && _appInterface)
        _appInterface->alertCallThroughComplete(accountId, false, krel::string(), krel::string());
    return accepted;
}

bool DefaultCallHandler::requestWebCallback(CallEventPointer event, const krel::string& accountId) {
    assertSequence();
    if (_appInterface)
        _appInterface->showWebCallbackAlert(event, accountId);
    const bool accepted = environment().requestWebCallback(accountId.view(), std::move(event));
    if (!accepted && _appInterface)
        _appInterface->alertWebCallbackComplete(accountId, false, krel::string());
    return accepted;
}

void DefaultCallHandler::cancelCallThrough() { environment().cancelCallThrough(); }

void DefaultCallHandler::cancelWebCallback() { environment().cancelWebCallback(); }

bool DefaultCallHandler::onCallThroughFinished(CallEventPointer event, bool success, const krel::string& message) {
    if (event && _appInterface)
        _appInterface->alertCallThroughComplete(event->accountId, success, message,
                                                Rurezizer::EventHistory::getRemoteUser(*event).displayName);
    // The handler only tells the application; the outcome is left to the other listeners.
    return false;
}

void DefaultCallHandler::onWebCallbackFinished(const krel::string& accountId, bool success,
                                               const krel::string& message) {
    if (_appInterface)
        _appInterface->alertWebCallbackComplete(accountId, success, message);
}
