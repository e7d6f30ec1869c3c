/*
 * Finds a USB vendor ID for an audio device and turns it into a maker. The ID text comes from a
 * property map or an idVendor file, and both paths end in the same normalising function, so
 * makerOf receives one form or none. makerOf consults the ID first and falls back to the display
 * name.
 */
#include "Posix/VU/AudioDeviceVendor_Posix.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Rurezizer::Media::posix {

namespace {

bool isHex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

krel::optional<krel::string> normalizedVendorId(krel::string_ref text) {
    std::string_view v = text;
    while (!v.empty() && isSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back()))
        v.remove_suffix(1);
    if (v.size() == 6 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
        v.remove_prefix(2);
    // The length is tested after the prefix is cut: "0x0b0e" shrinks to "0b0e" and passes, while
    // "0x12" already has four characters, keeps its prefix and fails at the 'x' below.
    if (v.size() != 4)
        return {};
    krel::string out;
    for (char c : v) {
        if (!isHex(c))
            return {};
        out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

krel::optional<krel::string> vendorIdFromProperties(const krel::array_map<krel::string, krel::string>& properties) {
    if (const krel::string* id = properties.find(krel::string_ref("device.vendor.id")))
        return normalizedVendorId(id->view());
    return {};
}

krel::optional<krel::string> vendorIdFromSysfs(krel::string_ref node) {
    std::error_code error;
    // Links are resolved first because parent_path only cuts text: from an unresolved link it
    // would climb the folders holding the link, not the device tree. A missing node ends here
    // without an exception.
    std::filesystem::path at = std::filesystem::canonical(std::string(std::string_view(node)), error);
    if (error)
        return {};
    for (int level = 0; level < 64; ++level) {
        const std::filesystem::path file = at / "idVendor";
        if (std::filesystem::is_regular_file(file, error)) {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);
            return normalizedVendorId(krel::string_ref(line));
        }
        if (!at.has_parent_path() || at.parent_path() == at)
            return {};
        at = at.parent_path();
    }
    return {};
}

AudioDeviceMaker makerOf(const krel::optional<krel::string>& vendorId, krel::string_ref displayName) {
    AudioDeviceMaker maker;
    if (vendorId) {
        maker.vendorId = *vendorId;
        maker.manufacturer = manufacturerForVendorId(vendorId->view());
    }
    if (maker.manufacturer == AudioDeviceManufacturer::Unknown) {
        AudioDeviceMaker byName;
        if (fillMakerFromDisplayName(byName, displayName))
            maker = byName;
    }
    return maker;
}

} // namespace Rurezizer::Media::posix
