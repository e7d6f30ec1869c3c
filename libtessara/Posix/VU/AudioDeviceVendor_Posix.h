// The USB vendor ID of an audio device on Linux, where no hardware-identifier text ("USB\VID_0B0E&...")
// exists: from the sound server's device properties ("device.vendor.id", as PulseAudio and PipeWire
// give it) or from sysfs, walking up from the device's node to the USB device that has an "idVendor"
// file. Both write the ID in lower case; the answer is the vendor table's form, four upper-case
// hexadecimal digits, so that it compares with the table exactly.
//
// Thread: any.
#pragma once

#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

#include "shared/Media/AudioDeviceManufacturer.h"

namespace Rurezizer::Media::posix {

// "0b0e", "0B0E", "0x0b0e" and white space around give "0B0E"; anything that is not four hexadecimal
// digits gives none.
krel::optional<krel::string> normalizedVendorId(krel::string_ref text);

// The sound server's "device.vendor.id" property, normalised; none when absent or malformed.
krel::optional<krel::string> vendorIdFromProperties(const krel::array_map<krel::string, krel::string>& properties);

// From the node (a sysfs folder such as /sys/class/sound/card1/device, links followed) and its
// parents, the first "idVendor" file's ID, normalised; none when no folder up to the root has one or
// it is malformed. Stops after 64 levels.
krel::optional<krel::string> vendorIdFromSysfs(krel::string_ref node);

// The maker of a device: its vendor ID's manufacturer when the ID is in the table, else by display
// name (which then sets the vendor ID too); a vendor ID that names no one is kept otherwise.
AudioDeviceMaker makerOf(const krel::optional<krel::string>& vendorId, krel::string_ref displayName);

} // namespace Rurezizer::Media::posix
