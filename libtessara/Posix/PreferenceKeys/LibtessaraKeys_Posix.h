// The key set of the SDK's platform audio layer: the preferences of the voice unit that captures and
// renders call audio (echo canceller, audio threads, sound-card delay, sample rate, the system's and
// the voice unit's own enhancements). Consumers reach it through
// SdkServiceHolder::get<PreferenceKeysService<LibtessaraKeys_Posix>>().keys(), or resolve that
// service from the service locator.
//
// Each member is the key of the same name, declared (and so built and registered with the ring) in
// the order of the set's table; the names are what the settings file stores and provisioning sets,
// and must never change. Every key is read-write. The constructor either builds every key or, when
// one throws, destroys the keys built so far, last first, and passes the exception on with the
// failing key's context ("creating key %{}"): no partial key set exists.
//
// Registration (SDK module, the platform step of the ContextFree stage, right before the desktop
// key set): PreferenceKeysServiceImpl<LibtessaraKeys_Posix> under PreferenceKeysService<...>, then
// DefaultKeyContainerFactory<LibtessaraKeys_Posix> under KeyContainerFactory<...> (registerServices).
//
// Thread: the thread that builds and destroys the container (the main thread); no lock.
#pragma once

#include "krel_service_locator.h"
#include "krel_string_enum.h"

#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyRing.h"
// The key aecType holds a WebRTC::AecType; its type name is "StringEnum<AecType>", and a text is read
// exactly first, then ignoring letter case.
#include "shared/WebRTC/AecType.h"

namespace Rurezizer::PreferenceKeys {

class LibtessaraKeys_Posix final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;

    explicit LibtessaraKeys_Posix(::PreferenceKeys::KeyRing& ring);
    ~LibtessaraKeys_Posix() override;

    // Adds the key-set service and then its container factory to the bundle.
    static void registerServices(krel::service_collection& bundle);

    // Echo canceller, audio threads and sound-card delay
    Key<bool> muteEveryoneElse;
    // Refuses a text that is none of the three names in any letter case.
    Key<WebRTC::AecType> aecType;
    // Negative: no echo canceller; zero or more: one of aecType (the echo mode for "AECM").
    Key<int> aecMode;
    Key<bool> eventDrivenAudioOutput;
    // 1 above normal, 2 the "Pro Audio" scheduling class, 3 time-critical, other values: unchanged.
    Key<int> audioThreadPriority;
    // Milliseconds from output to input, handed to the echo canceller with every captured block.
    Key<int> msSoundCardI2OLatency;

    // Sound format, filters and sample rate
    Key<bool> audioUseDefaultSoundFormat;
    Key<int> inputLowpassCutoff;
    Key<int> inputHighpassCutoff;
    Key<int> outputLowpassCutoff;
    Key<int> outputHighpassCutoff;
    // True: each device at its own rate; false: at the voice unit's internal rate.
    Key<bool> useSystemSampleRate;

    // System enhancements and audio buffers
    // False opens the stream raw (the system's effects bypassed); only while the desktop key
    // audioClient2Features is true.
    Key<bool> inputSystemEnhancements;
    Key<bool> outputSystemEnhancements;
    // True skips the voice unit's own chain (resamplers and echo canceller).
    Key<bool> bypassEnhancements;
    // Milliseconds an audio thread waits for its device's signal before it counts a timeout; -1 means
    // 1000.
    Key<int> inputAudioBufferTimeout;
    Key<int> outputAudioBufferTimeout;
};

} // namespace Rurezizer::PreferenceKeys
