// The sound values remembered per audio device: the microphone's volume and boost per input device,
// the playback volume and boost per output device, and the echo-cancellation mode per pair of input
// and output device. The type's name is the settings section a record lives in.
//
// Thread: plain values.
#pragma once

#include "krel_string_enum.h"

#include <cstdint>

namespace Rurezizer::Audio {

KREL_STRING_ENUM(AudioDeviceSettingsType,
                 (inputDeviceSettings, 0, "inputDeviceSettings"),
                 (outputDeviceSettings, 1, "outputDeviceSettings"),
                 (coupledDeviceSettings, 2, "coupledDeviceSettings"));

struct InputDeviceSettings {
    std::int32_t volumeMicrophone = 0;
    std::int32_t volumeBoostMicrophone = 0;
    friend bool operator==(const InputDeviceSettings&, const InputDeviceSettings&) = default;
};

struct OutputDeviceSettings {
    std::int32_t volumePlayback = 0;
    std::int32_t volumeBoostPlayback = 0;
    friend bool operator==(const OutputDeviceSettings&, const OutputDeviceSettings&) = default;
};

struct CoupledDeviceSettings {
    std::int32_t aecMode = -1;
    friend bool operator==(const CoupledDeviceSettings&, const CoupledDeviceSettings&) = default;
};

} // namespace Rurezizer::Audio
