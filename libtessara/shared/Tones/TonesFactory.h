// The eight call-progress tones of a call, each built from a tone description: the account's own,
// under the tone's settings key, when it has a well-formed one, else the built-in description.
// Global preferences are not consulted. A well-formed account description that builds nothing gives
// no tone (there is no fall-back then); for the transfer beep any non-empty account text is used
// unchecked, so a malformed one gives no transfer beep.
//
// | operation                | key                 | built-in                                               |
// | createTryingTone         | tryingTone          | periodic(sine(50ms,500,440Hz),silence(40ms))            |
// | createRingingTone        | ringingTone         | periodic(sine(2000ms,2500,440Hz),silence(4000ms))       |
// | createEndCallTone        | endCallTone         | three 300 ms beeps at 400 Hz, once (repeat(...,1))      |
// | createBusyTone           | busyTone            | periodic(sine(500ms,2000,400Hz),silence(500ms))         |
// | createCallWaitingTone    | callWaitingTone     | 1 s pause, 300 ms of 440 Hz at 7500, 9 s pause          |
// | createTransferBeepTone   | transferBeepTone    | two 400 ms beeps at 1600 Hz, 300 ms apart, 5 s pause    |
// | createSwitchedCallTone   | switchedCallTone    | 150 ms 600 Hz, 150 ms 900 Hz, 60 s pause                |
// | createZrtpHandshakeTone  | zrtpHandshakeTone   | periodic(sine(50ms,500,400Hz,450Hz),silence(80ms))      |
//
// Thread: the SDK's main thread; the factory keeps no tone state.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/ToneGenerator/FactoryBase.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Tones {

class Factory {
public:
    using Tone = std::unique_ptr<ToneGenerator::Base>;

    // The settings come from the SDK service holder's settings service, looked up at each call.
    Factory();
    // The settings come from this service (an expired one reads as no settings).
    explicit Factory(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings);
    virtual ~Factory();

    // Null when no tone is to be played for that state.
    virtual Tone createTryingTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createRingingTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createEndCallTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createBusyTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createCallWaitingTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createTransferBeepTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createSwitchedCallTone(std::string_view accountId, std::int32_t sampleRate);
    virtual Tone createZrtpHandshakeTone(std::string_view accountId, std::int32_t sampleRate);

    // The value of `key` in the settings of the account with this id; empty when the settings, the
    // account or the value are missing.
    krel::string toneDescriptionFor(std::string_view accountId, std::string_view key);

protected:
    // The description reader for one create call; the platform's, which resolves file elements.
    virtual std::unique_ptr<ToneGenerator::FactoryBase> makeToneFactory();

private:
    Tone create(std::string_view accountId, std::int32_t sampleRate, std::string_view key,
                std::string_view builtIn, bool checked);

    bool _fromHolder;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _settings;
};

} // namespace Tones
