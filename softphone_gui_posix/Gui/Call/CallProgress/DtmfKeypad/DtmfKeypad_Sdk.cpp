// What the DTMF keypad asks of the running SDK.
#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"

#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"

// The SDK instance is fetched inside the lambdas on each call and not captured here, so the
// environment may be built at any time and a null instance turns the request into a no-op.
DtmfKeypad::Environment DtmfKeypad::sdkEnvironment() {
    Environment environment;
    environment.startTone = [](char digit) {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->dtmfOn(digit, true);
    };
    environment.stopTone = [] {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->dtmfOff();
    };
    environment.incomingCallRinging = [] { return CallUtils::hasIncomingRingingCall(); };
    environment.groupDigits = [](const krel::string& callGroupId) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        const CallUtils::CallEventPointer first = CallUtils::firstCallOfGroup(callGroupId);
        // The group's record is reached through one of its calls, so the first call stands for the
        // whole group; without an SDK or without a call the result is an empty string.
        return sdk != nullptr && first ? sdk->calls->getGroupDtmfDigits(first) : krel::string();
    };
    environment.clearActiveGroupDigits = [] {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr)
            return;
        const Rurezizer::Instance::Calls::CallEventSet calls = sdk->calls->getActiveGroupCalls();
        // Any member of the set identifies the group, but begin() may not be dereferenced on an
        // empty set, hence the check.
        if (!calls.empty())
            sdk->calls->clearGroupDtmfDigits(*calls.begin());
    };
    // No accessibility navigation exists yet to hand the focus elsewhere.
    environment.restoreFocus = [] { return false; };
    return environment;
}
