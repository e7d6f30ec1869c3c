// What the number field asks of the running SDK.
#include "Gui/Common/NumberEdit/NumberEdit.h"

#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SoftphoneContext.h"

// Each function looks the SDK up when it is called, not when the environment is made, so a field
// may be built before the SDK runs and may outlive it. With no instance the tone functions do
// nothing, and no call counts as ringing in.
NumberEdit::Environment NumberEdit::sdkEnvironment() {
    Environment environment;
    environment.startDtmfTone = [](char key) {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->playDtmfTone(key);
    };
    // Remembered among the group's digits, so that the call screen's keypad reads it back.
    environment.sendDtmf = [](char key) {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->dtmfOn(key, true);
    };
    environment.stopDtmfTone = [] {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->dtmfOff();
    };
    environment.incomingCallRinging = [] { return Rurezizer::instance() != nullptr && CallUtils::hasIncomingRingingCall(); };
    environment.formatNumber = [](const QString& number) {
        // The context is tested before the detector is fetched from it; lacking either, the number
        // goes back unchanged.
        if (Rurezizer::Context::currentOrNull() == nullptr)
            return number;
        auto* detector = Rurezizer::Context::currentCountryCodeDetector();
        if (detector == nullptr)
            return number;
        Rurezizer::CountryCode::DetectionResult result;
        const krel::string text = krel::qt::to_string(number);
        try {
            // An empty form counts as no result, since returning it would wipe the digits already
            // in the field.
            if (detector->detect(text.view(), result, nullptr) && !result.formattedNumber.empty())
                return krel::qt::to_qstring(result.formattedNumber.view());
        } catch (const std::exception& error) {
            // A rewriting rule that fails on this text leaves the number as typed.
            if (auto s = krel::incident::log_debug(KREL_LOCATION))
                s.message("Country detection failed").add_field("Error", krel::string_ref(error.what()));
        }
        // Reached when nothing was detected, the form was empty or a rule threw. The validator
        // compares this result with its cleaned input, so handing back the same text lets the edit
        // stand.
        return number;
    };
    return environment;
}
