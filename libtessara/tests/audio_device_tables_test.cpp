// Headset makers: the vendor table and names, a vendor ID that outweighs the display name, the name
// fallback in table order ("Poly " with its space), Linux's vendor IDs from the sound server's
// properties and from a sysfs tree made here; then the desktop voice unit's start configuration.

#include "Desktop/VU/SystemConfig.h"
#include "Posix/VU/AudioDeviceVendor_Posix.h"
#include "shared/Media/AudioDeviceManufacturer.h"

#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using Rurezizer::Media::AudioDeviceManufacturer;
using storage_test::str;
namespace posix = Rurezizer::Media::posix;
namespace fs = std::filesystem;

// Gives the tables an ID that is present; rows without one use {} instead.
krel::optional<krel::string> id(const char* text) {
    return krel::string(krel::string_ref(text));
}

TEST(AudioDeviceTables, ManufacturersByVendorIdAndByName) {
    // The position in the array is the numeric value of the enumerator, so reordering the
    // enumeration breaks this loop.
    const char* names[] = {"Unknown", "Yealink", "Jabra", "Plantronics", "Epos", "Snom"};
    for (std::int32_t v = 0; v < 6; ++v)
        EXPECT_EQ(str(Rurezizer::Media::manufacturerName(static_cast<AudioDeviceManufacturer>(v))), names[v]);
    // The first value past the table gets a placeholder name.
    EXPECT_EQ(str(Rurezizer::Media::manufacturerName(static_cast<AudioDeviceManufacturer>(6))), "???");

    // A known ID decides alone, whatever the name says. IDs are compared with their case, so
    // "0b0e" matches nothing, but it is kept in the result. When the ID is unknown the name is
    // searched without regard to case, and a hit replaces the ID too: "046D" with "jabra evolve"
    // ends as "0B0E". With several makers in one name the table's order counts, not the position
    // in the text, so "Snom bundle with Jabra Link" is Jabra.
    struct {
        const char* label;
        krel::optional<krel::string> vendorId;
        const char* displayName;
        AudioDeviceManufacturer expected;
        const char* expectedId; // "" when none
    } cases[] = {
        {"Yealink by ID", id("6993"), "USB Audio", AudioDeviceManufacturer::Yealink, "6993"},
        {"Plantronics by ID", id("047F"), "", AudioDeviceManufacturer::Plantronics, "047F"},
        {"ID over name", id("0B0E"), "Snom A150 Headset", AudioDeviceManufacturer::Jabra, "0B0E"},
        {"Epos by ID", id("1395"), "", AudioDeviceManufacturer::Epos, "1395"},
        {"Snom by ID", id("251C"), "", AudioDeviceManufacturer::Snom, "251C"},
        {"ID compared exactly", id("0b0e"), "USB Audio", AudioDeviceManufacturer::Unknown, "0b0e"},
        {"unknown ID kept", id("046D"), "Logitech USB Headset", AudioDeviceManufacturer::Unknown, "046D"},
        {"unknown ID, name known", id("046D"), "jabra evolve", AudioDeviceManufacturer::Jabra, "0B0E"},
        {"name, any case", {}, "EPOS IMPACT 600", AudioDeviceManufacturer::Epos, "1395"},
        {"Poly and a model", {}, "Poly Voyager Focus 2", AudioDeviceManufacturer::Plantronics, "047F"},
        {"Poly at the end", {}, "Headset by Poly", AudioDeviceManufacturer::Unknown, ""},
        {"Polycom is no Poly", {}, "Polycom", AudioDeviceManufacturer::Unknown, ""},
        {"Jabra before Snom", {}, "Snom bundle with Jabra Link", AudioDeviceManufacturer::Jabra, "0B0E"},
        {"Yealink before Plantronics", {}, "Plantronics on Yealink dock", AudioDeviceManufacturer::Yealink, "6993"},
        {"nothing known", {}, "Built-in Audio Analog Stereo", AudioDeviceManufacturer::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty display name is allowed; the rows with a known ID and no name must still find
        // their maker.
        const Rurezizer::Media::AudioDeviceMaker maker = posix::makerOf(c.vendorId, krel::string_ref(c.displayName));
        EXPECT_EQ(maker.manufacturer, c.expected);
        EXPECT_EQ(str(maker.vendorId), c.expectedId);
    }

    // A maker already known is not changed by the name.
    Rurezizer::Media::AudioDeviceMaker known{AudioDeviceManufacturer::Snom, krel::string(krel::string_ref("251C"))};
    // False reports that nothing was filled in.
    EXPECT_FALSE(Rurezizer::Media::fillMakerFromDisplayName(known, krel::string_ref("Jabra")));
    EXPECT_EQ(known.manufacturer, AudioDeviceManufacturer::Snom);
}

TEST(AudioDeviceTables, LinuxVendorIdsFromPropertiesAndSysfs) {
    // A vendor ID is exactly four hex digits, after outer white space and a leading "0x" are taken
    // off, and comes out in upper case. Shorter or longer numbers are refused and not padded or
    // cut: "b0e" and "00b0e" both give none. The upper case matters because the maker lookup
    // compares IDs exactly.
    struct {
        const char* text;
        const char* expected; // "" when none
    } ids[] = {{"0b0e", "0B0E"}, {"0B0E", "0B0E"}, {"0x047f", "047F"}, {" 1395\n", "1395"},
               {"b0e", ""},      {"00b0e", ""},    {"0x", ""},         {"zz12", ""},      {"", ""}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.text);
        const auto n = posix::normalizedVendorId(krel::string_ref(c.text));
        EXPECT_EQ(n ? str(*n) : "", c.expected);
    }

    krel::array_map<krel::string, krel::string> properties;
    // A device without properties has no vendor ID, which is an ordinary result and no error.
    EXPECT_FALSE(posix::vendorIdFromProperties(properties));
    // The product ID is a valid four-digit number as well, so taking the wrong key would show in
    // the maker found below.
    properties.set(krel::string(krel::string_ref("device.product.id")), krel::string(krel::string_ref("0a44")));
    properties.set(krel::string(krel::string_ref("device.vendor.id")), krel::string(krel::string_ref("0b0e")));
    const auto fromProperties = posix::vendorIdFromProperties(properties);
    ASSERT_TRUE(fromProperties);
    // The name gives no hint here, so Jabra can only come from the ID, and only if "0b0e" was
    // turned into upper case on the way.
    EXPECT_EQ(posix::makerOf(fromProperties, krel::string_ref("USB Audio")).manufacturer, AudioDeviceManufacturer::Jabra);

    // A sound card's device link points at the USB interface; its parent, the USB device, has idVendor.
    storage_test::TempFolder sys;
    // From the card's folder the way up leads through "sound" and the interface "1-1:1.0" to this
    // device, three levels above.
    const fs::path usbDevice = sys.path() / "devices/pci0000:00/usb1/1-1";
    fs::create_directories(usbDevice / "1-1:1.0/sound/card1");
    storage_test::writeFile((usbDevice / "idVendor").string(), "0b0e\n");
    // A second readable ID beside the right one; it must not be taken for the vendor.
    storage_test::writeFile((usbDevice / "idProduct").string(), "245e\n");
    fs::create_directories(sys.path() / "class/sound");
    // The search has to follow this link before it goes up: the folders above the link itself,
    // "class/sound" and "class", hold no `idVendor`.
    fs::create_directory_symlink(usbDevice / "1-1:1.0/sound/card1", sys.path() / "class/sound/card1");
    fs::create_directories(sys.path() / "devices/pci0000:00/0000:00:1f.3/sound/card0");
    // A PCI card names its vendor in a file called "vendor". Its content would pass as an ID, but
    // the expected result is none, because USB's `idVendor` is what counts.
    storage_test::writeFile((sys.path() / "devices/pci0000:00/0000:00:1f.3/vendor").string(), "0x8086\n");
    fs::create_directories(sys.path() / "devices/bad/sound/card2");
    // Here `idVendor` exists but its text is no ID, so the search must end without a result.
    storage_test::writeFile((sys.path() / "devices/bad/idVendor").string(), "not hex\n");
    struct {
        fs::path node;
        const char* expected;
    } nodes[] = {
        {sys.path() / "class/sound/card1", "0B0E"},
        {usbDevice / "1-1:1.0", "0B0E"},
        {sys.path() / "devices/pci0000:00/0000:00:1f.3/sound/card0", ""},
        {sys.path() / "devices/bad/sound/card2", ""},
        {sys.path() / "missing", ""},
    };
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.node.string());
        // The temporary string lives until the end of this full expression, so the reference stays
        // valid during the call.
        const auto found = posix::vendorIdFromSysfs(krel::string_ref(n.node.string()));
        EXPECT_EQ(found ? str(*found) : "", n.expected);
    }
}

TEST(AudioDeviceTables, SystemConfigStartsWithItsStartValues) {
    // The instance is shared within the process, so a test that changed it would make this one
    // depend on the order of the run. It is taken as const here.
    const Rurezizer::VU::SystemConfig& config = Rurezizer::VU::SystemConfig::instance();
    // The whole text is compared, so a new, renamed or moved setting has to be entered here too.
    EXPECT_EQ(str(config.dump()), "System Config"
                                  "\n  AecType: AECM"
                                  "\n  AecMode: -1"
                                  "\n  BypassEnhancements: false"
                                  "\n  MsSoundCardI2OLatency: 30"
                                  "\n  InternalSampleRate: 16000"
                                  "\n  AudioDebug: false"
                                  "\n  AudioDebugLogging: false"
                                  "\n  AudioClient2Features: false"
                                  "\n  UseSystemSampleRate: true"
                                  "\n  AudioBufferTimeoutCapture: -1"
                                  "\n  AudioBufferTimeoutRender: -1"
                                  "\n  useAudioCategories: false"
                                  "\n  Compare: false"
                                  "\n  MulIoFrameSize: 1"
                                  "\n  AbstractMode: false"
                                  "\n  RealTiming: false");
    // The start mode of -1 means that no echo canceller is created.
    EXPECT_FALSE(config.createsEchoCanceller());
    // With `UseSystemSampleRate` on, the rate passed in comes back unchanged.
    EXPECT_EQ(config.workingSampleRate(44100), 44100);
    // Works on a copy, so the shared instance keeps its start values.
    Rurezizer::VU::SystemConfig fixed = config;
    fixed.useSystemSampleRate = false;
    fixed.aecMode = 0;
    // With the system rate switched off, the argument is ignored and the internal rate of 16000 is
    // used.
    EXPECT_EQ(fixed.workingSampleRate(44100), 16000);
    // Mode 0 already counts as a chosen mode; a test for non-zero would treat -1 and 0 the wrong
    // way round.
    EXPECT_TRUE(fixed.createsEchoCanceller());
}

} // namespace
