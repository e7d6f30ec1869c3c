// The device list of the voice unit on the sound server: the refresh, its coalescing and what it
// decides (notifications out, reopening).

#include "Posix/VU/AudioDeviceVendor_Posix.h"
#include "Posix/VU/VoiceUnit_Posix.h"

#include "krel_formatter.h"
#include "krel_incident.h"

#include <algorithm>

namespace Rurezizer::VU {

namespace {

// Turns the sound server's device records into a sorted snapshot, compares it with the one in
// force and acts on the difference. onDevicesChanged does the work: it queries the client, builds
// the new snapshot with the helpers here, swaps it in together with the raw server records, asks
// for a reset where an open stream no longer fits, then sends the notifications. Devices are
// matched by uid, which is the server's own name. The stored snapshot is replaced as a whole, so
// pointers into it end with the next refresh, while a failed query leaves it as it was.
std::int32_t formFactorOf(const std::string& text) {
    if (text.empty())
        return 0;
    if (text == "speaker")
        return 0;
    if (text == "headphone")
        return 1;
    if (text == "microphone" || text == "webcam")
        return 2;
    if (text == "headset")
        return 3;
    if (text == "handset")
        return 4;
    return 5;
}

// Yields numbers that transportName can spell out again: "usb" gives 3 and prints as usb. An empty
// or unknown bus gives 0, which prints as unknown.
std::int32_t transportOf(const std::string& bus) {
    if (bus == "usb")
        return 3;
    if (bus == "bluetooth")
        return 5;
    if (bus == "pci" || bus == "isa")
        return 1;
    return 0;
}

krel::string_ref transportName(std::int32_t transport) {
    switch (transport) {
    case 1:
        return "built-in";
    case 2:
        return "virtual";
    case 3:
        return "usb";
    case 4:
        return "air-play";
    case 5:
        return "bluetooth";
    case 6:
        return "hdmi";
    case 7:
        return "aggregate";
    }
    return "unknown";
}

krel::string_ref capabilityName(std::int32_t capability) {
    // The mask leaves just the play and record bits, so 3 means both and a value such as 6 still
    // reads as record.
    switch (capability & 3) {
    case 1:
        return "play";
    case 2:
        return "record";
    case 3:
        return "play&record";
    }
    return "none";
}

// Keeps the list ordered by uid and free of duplicates. The binary search finds the first entry
// not below the new one; if that has the same uid, the new device is dropped and the old one
// stays. The list must already be in order, as it is when this function alone fills it.
void insertSorted(krel::array<AudioDevice>& devices, AudioDevice device) {
    const auto at = std::lower_bound(devices.begin(), devices.end(), device,
                                     [](const AudioDevice& a, const AudioDevice& b) { return uidOf(a) < uidOf(b); });
    if (at != devices.end() && uidOf(*at) == uidOf(device))
        return;
    devices.insert(static_cast<std::int32_t>(at - devices.begin()), std::move(device));
}

// Gives the size of the list, not -1, for a uid that is not there; contains and preferredDevice
// both tell a miss by that.
std::int32_t indexOf(const AudioDeviceSnapshot& snapshot, std::string_view uid) {
    const std::int32_t n = static_cast<std::int32_t>(snapshot.devices.size());
    for (std::int32_t i = 0; i < n; ++i)
        if (uidOf(snapshot.devices[static_cast<std::size_t>(i)]) == uid)
            return i;
    return n;
}

bool contains(const AudioDeviceSnapshot& snapshot, std::string_view uid) {
    return indexOf(snapshot, uid) < static_cast<std::int32_t>(snapshot.devices.size());
}

// An index out of range gives an empty view, so a snapshot without a default can be compared like
// any other.
std::string_view uidAt(const AudioDeviceSnapshot& snapshot, std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(snapshot.devices.size()))
        return {};
    return uidOf(snapshot.devices[static_cast<std::size_t>(index)]);
}

} // namespace

// Numbers the lines from 0 by position in the list, so the two default indexes at the end can be
// read against them.
krel::string VoiceUnit_Posix::dumpDevices(const AudioDeviceSnapshot& snapshot) {
    krel::string out(krel::string_ref("-------- audio devices --------\n"));
    std::int32_t i = 0;
    for (const AudioDevice& d : snapshot.devices) {
        krel::format(out, "[%{d}] %{} : %{} (%{}, %{}, %{}), %{}, %{}, sr %{d}\n", i++, d.Uid, d.DisplayName,
                     Media::manufacturerName(d.Manufacturer), d.VendorId, d.ProductId, capabilityName(d.Capability),
                     transportName(d.Transport), d.NominalSampleRate);
    }
    krel::format(out, "\n default input: %{d}\ndefault output: %{d}\n", snapshot.defaultInputIndex,
                 snapshot.defaultOutputIndex);
    out.append(krel::string_ref("-------------------------------\n"));
    return out;
}

void VoiceUnit_Posix::scheduleRefresh() {
    // The message holds this as a plain pointer, so it must not run once the unit is gone.
    _refreshTimer.post_delayed(krel::make_message([this] { onDevicesChanged0(); }), std::int32_t{100});
}

void VoiceUnit_Posix::onDevicesChanged0() {
    std::int32_t expected = 0;
    // Just a 0 turns into 1; another value stays, and the refresh below runs whichever way the
    // exchange went.
    _notifier->armed.compare_exchange_strong(expected, 1);
    onDevicesChanged("VoiceUnit_Posix::onDevicesChanged0");
}

// Looks for the uid from the preferences and takes the system default only if none is set or the
// keys are not loaded. A wished device that is absent gives null, not the default: in a list of
// three, indexOf returns 3, which fails the range check. The pointer leads into the stored
// snapshot and is good until the next refresh replaces it.
const AudioDevice* VoiceUnit_Posix::preferredDevice(AudioDeviceType type) const {
    const AudioDeviceSnapshot& snapshot = devices();
    krel::string wanted;
    if (const auto keys = _services.desktopKeys.lock(); keys && keys->isLoaded())
        wanted = type == AudioDeviceInput ? keys->keys().preferredInputDeviceUid.getCurrentValue()
                                          : keys->keys().preferredOutputDeviceUid.getCurrentValue();
    std::int32_t index = type == AudioDeviceInput ? snapshot.defaultInputIndex : snapshot.defaultOutputIndex;
    if (!wanted.empty())
        index = indexOf(snapshot, wanted.view());
    if (index < 0 || index >= static_cast<std::int32_t>(snapshot.devices.size()))
        return nullptr;
    return &snapshot.devices[static_cast<std::size_t>(index)];
}

std::int32_t VoiceUnit_Posix::onDevicesChanged(krel::string_ref reason) {
    ++_refreshes;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::onDevicesChanged");
        s.add_field("reason", reason);
        s.add_field("State", audioModeName(mode()));
    }
    std::vector<posix::PulseDevice> found;
    posix::PulseDefaults defaults;
    if (!_client->listDevices(found, defaults)) {
        // An incomplete answer must not replace a good list: the next notification tries again.
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::onDevicesChanged listing the devices failed");
            s.add_field("Error", krel::string_ref(_client->alive() ? "query failed" : "no connection"));
            s.add_field("State", audioModeName(mode()));
        }
        return 0;
    }
    AudioDeviceSnapshot snapshot;
    // Keeps the server's full record under the name that also serves as uid. The null devices
    // added further down get no entry here.
    std::map<std::string, posix::PulseDevice> byName;
    for (const posix::PulseDevice& d : found) {
        // A monitor records what a sink plays, not a microphone; one the user made the default
        // source is what they want to record, though.
        if (d.monitor && d.name != defaults.source)
            continue;
        AudioDevice device;
        device.Capability = d.playback ? AudioDevice::canPlay : AudioDevice::canRecord;
        device.Uid = krel::string(krel::string_ref(d.name));
        device.DisplayName = krel::string(krel::string_ref(d.description));
        device.FormFactor = formFactorOf(d.formFactor);
        device.Transport = transportOf(d.bus);
        device.NominalSampleRate = static_cast<std::int32_t>(d.rate);
        device.ProductId = krel::string(krel::string_ref(d.productId));
        krel::optional<krel::string> vendor;
        // Without an id from the server the optional stays empty, and makerOf has the display name
        // to go by.
        if (!d.vendorId.empty())
            vendor = Media::posix::normalizedVendorId(krel::string_ref(d.vendorId));
        const Media::AudioDeviceMaker maker = Media::posix::makerOf(vendor, device.DisplayName.view());
        device.Manufacturer = maker.manufacturer;
        device.VendorId = maker.vendorId;
        // The device is moved from here, so each field has to be filled in before this call.
        insertSorted(snapshot.devices, std::move(device));
        byName[d.name] = d;
    }
    for (const bool output : {false, true}) {
        const std::string& id = output ? defaults.sink : defaults.source;
        std::string_view uid = id;
        if (!contains(snapshot, uid)) {
            // Reached when the server names no default or one that is not in the list. The
            // placeholder gives a machine without a microphone, say, an input entry all the same.
            AudioDevice null;
            null.Uid = krel::string(krel::string_ref(output ? "NullOutput" : "NullInput"));
            null.Capability = output ? AudioDevice::canPlay : AudioDevice::canRecord;
            null.DisplayName = krel::string(krel::string_ref("Null"));
            insertSorted(snapshot.devices, null);
            uid = output ? "NullOutput" : "NullInput";
        }
        (output ? snapshot.defaultOutputIndex : snapshot.defaultInputIndex) = indexOf(snapshot, uid);
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::onDevicesChanged updating known devices");
        // Logged before the swap below, while devices() still gives the old list.
        s.add_field("Old known devices", dumpDevices(devices()));
        s.add_field("New known devices", dumpDevices(snapshot));
        s.add_field("State", audioModeName(mode()));
    }
    const bool wasKnown = _devicesKnown;
    const AudioDeviceSnapshot& old = devices();
    // Compares uids because positions shift: a default at 1 moves to 2 when a device sorting
    // before it is plugged in. It has to happen before the assignment below, since old refers to
    // the very snapshot that is overwritten.
    const bool inputChanged = wasKnown && uidAt(old, old.defaultInputIndex) != uidAt(snapshot, snapshot.defaultInputIndex);
    const bool outputChanged =
        wasKnown && uidAt(old, old.defaultOutputIndex) != uidAt(snapshot, snapshot.defaultOutputIndex);
    mutableDevices() = std::move(snapshot);
    _serverDevices = std::move(byName);
    const AudioDeviceSnapshot& now = devices();
    for (const Direction direction : {Capture, Render}) {
        const PosixDeviceConfig& config = getPosixDevConfig(direction);
        const std::string_view cur = uidOf(config.Device);
        const std::string_view desired = config.DesiredDeviceId;
        const std::string_view def = uidAt(now, direction == Capture ? now.defaultInputIndex : now.defaultOutputIndex);
        // A stream that the server ended (its device went, or it failed) counts as a device gone.
        const bool lost = config.Client && !config.Client->alive();
        // Four cases reopen: the device in use left the list, its stream died, the wished device
        // is there but another is in use, or nothing is wished and the default differs. While a
        // wished device is missing, a new default alone does not move the direction. One reset
        // covers both directions, hence the break.
        if (!contains(now, cur) || lost || (cur != desired && contains(now, desired)) ||
            (desired.empty() && cur != def)) {
            resetManager().reset(ResetManager::Settle);
            break;
        }
    }
    _devicesKnown = true;
    notifyDeviceList();
    // The first successful refresh reports both directions, later ones just those whose default
    // changed. What is reported is the preferred device, which need not be the default; a wished
    // but absent one is not reported.
    if (!wasKnown || inputChanged)
        if (const AudioDevice* d = preferredDevice(AudioDeviceInput))
            notifyCurrentDevice(*d, AudioDeviceInput);
    if (!wasKnown || outputChanged)
        if (const AudioDevice* d = preferredDevice(AudioDeviceOutput))
            notifyCurrentDevice(*d, AudioDeviceOutput);
    return 0;
}

} // namespace Rurezizer::VU
