// Headset manufacturers, told from an audio device's USB vendor identifier or, failing that, from
// its display name.
//
// Thread: any (constant tables, plain values).
#pragma once

#include "krel_string.h"

#include <cstdint>
#include <string_view>

namespace Rurezizer::Media {

enum class AudioDeviceManufacturer : std::int32_t {
    Unknown = 0,
    Yealink = 1,
    Jabra = 2,
    Plantronics = 3,
    Epos = 4,
    Snom = 5,
};

// "Unknown", "Yealink", "Jabra", "Plantronics", "Epos", "Snom"; "???" for any other value.
krel::string_ref manufacturerName(AudioDeviceManufacturer manufacturer) noexcept;

struct VendorIdEntry {
    AudioDeviceManufacturer manufacturer;
    std::string_view vendorId; // the USB vendor ID, four upper-case hexadecimal digits
};

// In the order in which a display name is matched: the first name found wins.
inline constexpr VendorIdEntry vendorIds[] = {
    {AudioDeviceManufacturer::Yealink, "6993"},
    {AudioDeviceManufacturer::Plantronics, "047F"},
    {AudioDeviceManufacturer::Jabra, "0B0E"},
    {AudioDeviceManufacturer::Epos, "1395"},
    {AudioDeviceManufacturer::Snom, "251C"},
};

// The manufacturer of the vendor ID (exact comparison with the table), Unknown when none.
AudioDeviceManufacturer manufacturerForVendorId(krel::string_ref vendorId) noexcept;

// What the audio device description carries of its maker.
struct AudioDeviceMaker {
    AudioDeviceManufacturer manufacturer = AudioDeviceManufacturer::Unknown;
    krel::string vendorId;
};

// For a device whose maker is still Unknown: the first table entry whose manufacturer's name occurs
// in the display name (ASCII letter case ignored; for Plantronics "Poly " with its space counts too)
// sets the manufacturer and the vendor ID. A known maker is left alone. True when it was set.
bool fillMakerFromDisplayName(AudioDeviceMaker& maker, krel::string_ref displayName);

} // namespace Rurezizer::Media
