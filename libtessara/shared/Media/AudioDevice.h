// The audio device records the voice unit keeps and hands to the bridge controller and the screens:
// one endpoint, and the list of endpoints with the indexes of the system's default input and output.
// The platform's device discovery fills them; until it exists they stay at these defaults.
//
// Thread: plain values; copied across threads, never shared.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

#include "shared/Media/AudioDeviceManufacturer.h"

#include <cstdint>

namespace Rurezizer {

struct AudioDevice {
    // Bits of Capability.
    static constexpr std::int32_t canPlay = 1;
    static constexpr std::int32_t canRecord = 2;

    std::int32_t Capability = 0;
    krel::string Uid; // the sound server's device name
    krel::string VendorId;
    krel::string ProductId;
    krel::string DisplayName;
    Media::AudioDeviceManufacturer Manufacturer = Media::AudioDeviceManufacturer::Unknown;
    std::int32_t FormFactor = 0;
    std::int32_t Transport = 0;
    std::int32_t NominalSampleRate = 0;
    bool IsHandsFree = true;
    std::int32_t ListIndex = -1;
};

// Sorted by Uid, one entry per Uid; indexes -1 until the first enumeration.
struct AudioDeviceSnapshot {
    std::int32_t defaultInputIndex = -1;
    std::int32_t defaultOutputIndex = -1;
    krel::array<AudioDevice> devices;
};

// Which side of the devices: the input (capture) or the output (render).
enum AudioDeviceType : std::int32_t { AudioDeviceInput = 0, AudioDeviceOutput = 1 };

} // namespace Rurezizer
