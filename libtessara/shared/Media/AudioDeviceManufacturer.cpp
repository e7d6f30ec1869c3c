#include "shared/Media/AudioDeviceManufacturer.h"

#include <iterator>

namespace Rurezizer::Media {

namespace {

char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) noexcept {
    if (part.size() > text.size())
        return false;
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < part.size() && asciiLower(text[at + i]) == asciiLower(part[i]))
            ++i;
        if (i == part.size())
            return true;
    }
    return false;
}

} // namespace

krel::string_ref manufacturerName(AudioDeviceManufacturer manufacturer) noexcept {
    static constexpr const char* names[] = {"Unknown", "Yealink", "Jabra", "Plantronics", "Epos", "Snom"};
    const auto value = static_cast<std::int32_t>(manufacturer);
    if (value < 0 || value >= static_cast<std::int32_t>(std::size(names)))
        return krel::string_ref("???");
    return krel::string_ref(names[value]);
}

AudioDeviceManufacturer manufacturerForVendorId(krel::string_ref vendorId) noexcept {
    for (const VendorIdEntry& e : vendorIds)
        if (e.vendorId == std::string_view(vendorId))
            return e.manufacturer;
    return AudioDeviceManufacturer::Unknown;
}

bool fillMakerFromDisplayName(AudioDeviceMaker& maker, krel::string_ref displayName) {
    if (maker.manufacturer != AudioDeviceManufacturer::Unknown)
        return false;
    for (const VendorIdEntry& e : vendorIds) {
        bool found = containsIgnoringCase(displayName, manufacturerName(e.manufacturer));
        if (e.manufacturer == AudioDeviceManufacturer::Plantronics)
            found = found || containsIgnoringCase(displayName, "Poly ");
        if (found) {
            maker.manufacturer = e.manufacturer;
            maker.vendorId = krel::string(krel::string_ref(e.vendorId));
            return true;
        }
    }
    return false;
}

} // namespace Rurezizer::Media
