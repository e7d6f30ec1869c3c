/*
 * Picks the audio device for each side and keeps sound settings per device, and echo settings per
 * pair of devices. All access to the SDK goes through one Backend, which a ScopedBackend can
 * replace for a while. Live values are preference keys, while the remembered ones are small XML
 * records found by a name made from the device id. The apply functions copy a record to the live
 * keys and the save functions copy the live keys to a record; restoreDeviceSettings decides
 * between the two when devices are chosen. The legacy migration writes old entries through the
 * same record setters.
 */
#include "Utils/AudioDeviceUtils.h"

#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "shared/Context/Migrations.h"
#include "Services/DeepLink/NavigationService.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_xml_tree.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Interface/Settings.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <cstdint>
#include <limits>

namespace {

using Rurezizer::AudioDevice;
using Rurezizer::AudioDeviceSnapshot;
using Rurezizer::AudioDeviceType;
using Rurezizer::Audio::AudioDeviceSettingsType;

// Holds no state: each call looks up the SDK or service anew, so it may be used before the SDK is
// up or after it is gone. Reads then give empty values, and writes do nothing.
class SdkBackend final : public AudioDeviceUtils::Backend {
public:
    // An unknown key reads as the empty text, just like a key that is set to nothing.
    krel::string key(krel::string_ref name) override {
        if (::PreferenceKeys::BasicKey* k = findKey(name))
            return k->getStringValue();
        return {};
    }
    void setKey(krel::string_ref name, krel::string_ref value) override {
        if (::PreferenceKeys::BasicKey* k = findKey(name))
            k->setStringValue(value);
    }
    krel::string record(krel::string_ref section, krel::string_ref element) override {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr || !sdk->settings)
            return {};
        // A failing read gives the same empty text as a missing record, so storedDocument reports
        // no record in both cases.
        try {
            return krel::string(sdk->settings->getSpecificValue(section, element));
        } catch (const krel::exception&) {
            return {};
        }
    }
    void setRecord(krel::string_ref section, krel::string_ref element, krel::string_ref text) override {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr || !sdk->settings)
            return;
        // The exception ends here with a log entry. The caller is not told, and store publishes
        // its event all the same.
        try {
            sdk->settings->setSpecificValue(section, element, text);
        } catch (const krel::exception& e) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("AudioDeviceUtils - Sound settings not stored").add_field("Reason", e.to_string());
        }
    }
    void publish(Events::SdkEvent event) override {
        // Without a bus the event is dropped; it is not kept for later.
        if (const auto bus = Rurezizer::SdkServiceHolder::get<Events::GenericBus<Events::SdkEvent>>().lock())
            bus->post(std::move(event));
    }
    AudioDeviceSnapshot devices() override {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        // Without audio the snapshot is a default one, and the queries below work on it without a
        // special case.
        return sdk != nullptr && sdk->audio ? sdk->audio->getAvailableAudioDevices() : AudioDeviceSnapshot();
    }
    AudioDevice deviceInUse(AudioDeviceType side) override {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr && sdk->audio ? sdk->audio->getCurrentAudioDevice(side) : AudioDevice();
    }
    void navigateToSettings(const QString& path) override {
        if (const auto navigation = Rurezizer::SdkServiceHolder::get<Rurezizer::DeepLink::NavigationService>().lock())
            navigation->navigateToSettings(path, 0);
    }

private:
    static ::PreferenceKeys::BasicKey* findKey(krel::string_ref name) {
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
        // The loaded check must come before settings() is dereferenced below.
        if (!service || !service->settingsLoaded())
            return nullptr;
        return service->settings()->findKey(name);
    }
};

// Serves every call for which no other backend is installed.
SdkBackend sdkBackend;
// A test's backend while one is in place.
AudioDeviceUtils::Backend* installed = nullptr;

AudioDeviceUtils::Backend& current() {
    return installed != nullptr ? *installed : sdkBackend;
}

const char* sideName(AudioDeviceType type) {
    return type == Rurezizer::AudioDeviceInput ? "input" : "output";
}

krel::string decimal(std::int64_t value) {
    return krel::qt::to_string(QString::number(value));
}

krel::string_ref ref(const krel::string& text) {
    return krel::string_ref(text.view());
}

krel::string typeName(AudioDeviceSettingsType type) {
    return krel::string(type.to_string());
}

// The record's document; none when nothing is stored. A text that is not XML gives an empty
// document, whose every field reads as 0, as a damaged record should not take the device's
// values to their fall-backs silently one by one.
krel::optional<krel::xml::tree> storedDocument(AudioDeviceSettingsType type, const krel::string& deviceKey) {
    // The record is filed under the settings type as section and the encoded device key as
    // element, the same two names that store writes under.
    const krel::string text = current().record(ref(typeName(type)), ref(AudioDeviceUtils::elementNameOf(deviceKey)));
    // No text means no record, which makes restoreDeviceSettings save the current values. A
    // damaged text must not end here: it counts as a record.
    if (text.empty())
        return {};
    krel::xml::tree document;
    if (!document.parse(text.view()))
        return krel::xml::tree();
    return document;
}

// The empty tree that storedDocument returns for unreadable text is the mark tested here.
bool damaged(const krel::xml::tree& document) {
    return document.empty();
}

// The whole text as a signed 32-bit decimal number, else the fall-back.
std::int32_t field(const krel::xml::tree& document, const char* name, std::int32_t fallback) {
    // This comes before the fall-back, so a damaged record gives 0 even for aecMode, whose
    // fall-back is -1.
    if (damaged(document))
        return 0;
    const std::int32_t index = document.find_node_index(krel::string_ref(name));
    if (index < 0)
        return fallback;
    const auto text = document.nodes[index].data.view();
    // The whole text: the reader stops at the first character that is no digit and skips leading blanks.
    if (text.empty() || text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r')
        return fallback;
    // The number must fit 32 bits and use up the text: "12" is taken, while "12a" leaves a rest
    // and "2147483648" is out of range, so both give the fall-back.
    std::int64_t value = 0;
    krel::array_const_ref<char> rest;
    if (!krel::parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), text, &rest) ||
        !rest.empty())
        return fallback;
    return static_cast<std::int32_t>(value);
}

void store(AudioDeviceSettingsType type, const krel::string& deviceKey, const QString& fragment) {
    AudioDeviceUtils::Backend& b = current();
    // The record is written before the event goes out, so a listener that reads it in response
    // finds the new values. This event differs from the SettingsChanged that the apply functions
    // publish for live values.
    b.setRecord(ref(typeName(type)), ref(AudioDeviceUtils::elementNameOf(deviceKey)),
                ref(krel::qt::to_string(fragment)));
    b.publish(Events::Event::OnSettingsChanged{});
}

// A missing key gives an empty text and so reads as 0.
std::int32_t liveValue(AudioDeviceUtils::Backend& b, const char* name) {
    return static_cast<std::int32_t>(krel::parse_llong_or_zero(b.key(krel::string_ref(name)).view()));
}

// Live values are kept as decimal text, the form that liveValue reads back.
void setLive(AudioDeviceUtils::Backend& b, const char* name, std::int64_t value) {
    b.setKey(krel::string_ref(name), ref(decimal(value)));
}

bool sameBytes(const krel::string& a, const krel::string& b) {
    return a.view() == b.view();
}

// Unsigned byte order, a prefix first.
bool idBefore(const krel::string& a, const krel::string& b) {
    const auto av = a.view();
    const auto bv = b.view();
    const std::int32_t n = std::min(av.size(), bv.size());
    for (std::int32_t i = 0; i < n; ++i) {
        // Plain char may be signed, in which case a byte such as 0xC3 would sort before the
        // letters; as unsigned it comes after "z".
        const auto x = static_cast<unsigned char>(av[i]);
        const auto y = static_cast<unsigned char>(bv[i]);
        if (x != y)
            return x < y;
    }
    // Reached when one id is the start of the other: "ab" comes before "abc", and equal ids give
    // false.
    return av.size() < bv.size();
}

} // namespace

// The backend is borrowed, so it must outlive this object. Scopes may be nested if they end in
// reverse order, because each one puts back the backend it found.
AudioDeviceUtils::ScopedBackend::ScopedBackend(Backend& backend) : _previous(installed) {
    installed = &backend;
}

AudioDeviceUtils::ScopedBackend::~ScopedBackend() {
    installed = _previous;
}

AudioDeviceUtils::Backend& AudioDeviceUtils::backend() {
    return current();
}

// ---- device queries

krel::optional<AudioDevice> AudioDeviceUtils::getCurrentAudioDevice(AudioDeviceType type) {
    Backend& b = backend();
    // Any type other than input is treated as output here, whereas getAudioDevices and
    // getDefaultAudioDevice answer nothing for an unknown type.
    const bool input = type == Rurezizer::AudioDeviceInput;
    const krel::string preferredUid =
        b.key(krel::string_ref(input ? "preferredInputDeviceUid" : "preferredOutputDeviceUid"));
    // One snapshot serves both the search and the default index, since the index is meaningful
    // just for the list it came with.
    const AudioDeviceSnapshot devices = b.devices();
    const std::int32_t defaultIndex = input ? devices.defaultInputIndex : devices.defaultOutputIndex;
    krel::optional<AudioDevice> preferred;
    if (!preferredUid.empty()) {
        // The first device with the preferred id wins. The comparison is byte for byte, so letter
        // case counts.
        for (const AudioDevice& device : devices.devices)
            if (sameBytes(device.Uid, preferredUid)) {
                preferred = device;
                break;
            }
    } else if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("AudioDeviceUtils::getAudioDevice UID is empty");
    }
    krel::optional<AudioDevice> fallback;
    // An index outside the list, such as -1, means there is no default; indexing without this
    // check would read past the list.
    if (defaultIndex >= 0 && defaultIndex < devices.devices.size())
        fallback = devices.devices[defaultIndex];
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("AudioDeviceUtils::getCurrentAudioDevice");
        s.add_field("AudioDeviceType", krel::string_ref(sideName(type)));
        s.add_field("PreferredDeviceUid", preferredUid);
        s.add_field("PreferredDevice found", krel::string_ref(preferred ? "Yes" : "No"));
        s.add_field("DefaultDevice found", krel::string_ref(fallback ? "Yes" : "No"));
    }
    // A preferred device that is no longer connected gives way to the default one; with neither,
    // the result is none.
    return preferred ? preferred : fallback;
}

krel::array<AudioDevice> AudioDeviceUtils::getAudioDevices(AudioDeviceType type) {
    return getAudioDevices(backend().devices(), type);
}

krel::array<AudioDevice> AudioDeviceUtils::getAudioDevices(const AudioDeviceSnapshot& devices, AudioDeviceType type) {
    // The result is kept sorted by id, with one entry per id, while it is built.
    krel::array<AudioDevice> result;
    std::int32_t wanted = 0;
    if (type == Rurezizer::AudioDeviceInput)
        wanted = AudioDevice::canRecord;
    else if (type == Rurezizer::AudioDeviceOutput)
        wanted = AudioDevice::canPlay;
    else
        return result;
    for (const AudioDevice& device : devices.devices) {
        // Capability is a set of bits, so a device that both records and plays appears in the
        // lists of both sides.
        if ((device.Capability & wanted) == 0)
            continue;
        // Finds the first entry not below the new id, which is either its twin or the place to
        // insert it. The ids "b", "a", "b" end as "a", "b", the latter holding the last device
        // seen.
        std::int32_t at = 0;
        while (at < result.size() && idBefore(result[at].Uid, device.Uid))
            ++at;
        if (at < result.size() && sameBytes(result[at].Uid, device.Uid))
            result[at] = device;
        else
            result.insert(at, device);
    }
    return result;
}

krel::optional<AudioDevice> AudioDeviceUtils::getDefaultAudioDevice(AudioDeviceType type) {
    const AudioDeviceSnapshot devices = backend().devices();
    // Stays -1 for a type that is neither input nor output, and the range check below turns that
    // into none.
    std::int32_t index = -1;
    if (type == Rurezizer::AudioDeviceInput)
        index = devices.defaultInputIndex;
    else if (type == Rurezizer::AudioDeviceOutput)
        index = devices.defaultOutputIndex;
    if (index < 0 || index >= devices.devices.size())
        return {};
    return devices.devices[index];
}

AudioDeviceType AudioDeviceUtils::audioDeviceTypeFromRouteIdentifier(const QString& identifier) {
    // Anything but "audioInput" in any letter case, the empty text included, means output.
    return identifier.compare(QLatin1String("audioInput"), Qt::CaseInsensitive) == 0 ? Rurezizer::AudioDeviceInput
                                                                                      : Rurezizer::AudioDeviceOutput;
}

// ---- per-device sound settings

krel::string AudioDeviceUtils::coupledDeviceKey(const krel::string& inputDeviceId, const krel::string& outputDeviceId) {
    // The input id comes first. Swapping the two ids gives another key, so saving and looking up
    // must use the same order.
    krel::string key(inputDeviceId.view());
    key.append(krel::string_ref("_"));
    key.append(outputDeviceId.view());
    return key;
}

// Device ids may hold characters that an XML element name does not allow, so each byte becomes two
// hex digits. The leading "d" is needed because such a name cannot start with a digit. "A_1"
// becomes "d415f31", an empty key just "d", and different keys never share a name.
krel::string AudioDeviceUtils::elementNameOf(const krel::string& deviceKey) {
    static const char digits[] = "0123456789abcdef";
    krel::string name(krel::string_ref("d"));
    for (const char c : deviceKey.view()) {
        const auto byte = static_cast<unsigned char>(c);
        const char pair[2] = {digits[byte >> 4], digits[byte & 15]};
        name.append(krel::string_ref(pair, 2));
    }
    return name;
}

// None means that nothing is stored. A record that lacks a field still counts, with 0 in its
// place.
krel::optional<AudioDeviceUtils::InputDeviceSettings> AudioDeviceUtils::getInputDeviceSettings(const krel::string& deviceKey) {
    const auto document = storedDocument(AudioDeviceSettingsType::inputDeviceSettings(), deviceKey);
    if (!document)
        return {};
    return InputDeviceSettings{field(*document, "volumeMicrophone", 0), field(*document, "volumeBoostMicrophone", 0)};
}

krel::optional<AudioDeviceUtils::OutputDeviceSettings> AudioDeviceUtils::getOutputDeviceSettings(const krel::string& deviceKey) {
    const auto document = storedDocument(AudioDeviceSettingsType::outputDeviceSettings(), deviceKey);
    if (!document)
        return {};
    return OutputDeviceSettings{field(*document, "volumePlayback", 0), field(*document, "volumeBoostPlayback", 0)};
}

krel::optional<AudioDeviceUtils::CoupledDeviceSettings> AudioDeviceUtils::getCoupledDeviceSettings(const krel::string& deviceKey) {
    const auto document = storedDocument(AudioDeviceSettingsType::coupledDeviceSettings(), deviceKey);
    if (!document)
        return {};
    // A missing or unreadable aecMode becomes -1, the value restoreDeviceSettings also sets for a
    // headset used on both sides.
    return CoupledDeviceSettings{field(*document, "aecMode", -1)};
}

void AudioDeviceUtils::setInputDeviceSettings(const krel::string& deviceKey, const InputDeviceSettings& settings) {
    // The element names must match those that getInputDeviceSettings looks for. The values are
    // integers, so they need no XML escaping and cannot bring in a marker for the second arg call.
    store(AudioDeviceSettingsType::inputDeviceSettings(), deviceKey,
          QStringLiteral("<inputDeviceSettings><volumeMicrophone>%1</volumeMicrophone><volumeBoostMicrophone>%2"
                         "</volumeBoostMicrophone></inputDeviceSettings>")
              .arg(settings.volumeMicrophone)
              .arg(settings.volumeBoostMicrophone));
}

void AudioDeviceUtils::setOutputDeviceSettings(const krel::string& deviceKey, const OutputDeviceSettings& settings) {
    store(AudioDeviceSettingsType::outputDeviceSettings(), deviceKey,
          QStringLiteral("<outputDeviceSettings><volumePlayback>%1</volumePlayback><volumeBoostPlayback>%2"
                         "</volumeBoostPlayback></outputDeviceSettings>")
              .arg(settings.volumePlayback)
              .arg(settings.volumeBoostPlayback));
}

void AudioDeviceUtils::setCoupledDeviceSettings(const krel::string& deviceKey, const CoupledDeviceSettings& settings) {
    // The key passed in is the pair key from coupledDeviceKey, not the id of one device.
    store(AudioDeviceSettingsType::coupledDeviceSettings(), deviceKey,
          QStringLiteral("<coupledDeviceSettings><aecMode>%1</aecMode></coupledDeviceSettings>").arg(settings.aecMode));
}

// Both keys are set before the single event, so a listener never sees the new volume with the old
// boost. The stored record is not touched.
void AudioDeviceUtils::applyInputDeviceSettings(const InputDeviceSettings& settings) {
    Backend& b = backend();
    setLive(b, "volumeMicrophone", settings.volumeMicrophone);
    setLive(b, "volumeBoostMicrophone", settings.volumeBoostMicrophone);
    b.publish(Events::Event::SettingsChanged{});
}

void AudioDeviceUtils::applyOutputDeviceSettings(const OutputDeviceSettings& settings) {
    Backend& b = backend();
    setLive(b, "volumePlayback", settings.volumePlayback);
    setLive(b, "volumeBoostPlayback", settings.volumeBoostPlayback);
    b.publish(Events::Event::SettingsChanged{});
}

// The echo mode belongs to the pair of devices, which is why it is applied apart from the settings
// of either side.
void AudioDeviceUtils::applyCoupledDeviceSettings(const CoupledDeviceSettings& settings) {
    Backend& b = backend();
    setLive(b, "aecMode", settings.aecMode);
    b.publish(Events::Event::SettingsChanged{});
}

// The reverse of applyInputDeviceSettings: the live values overwrite the device's record, and the
// live keys stay as they are.
void AudioDeviceUtils::saveCurrentInputDeviceSettings(const krel::string& inputDeviceId) {
    Backend& b = backend();
    setInputDeviceSettings(inputDeviceId, {liveValue(b, "volumeMicrophone"), liveValue(b, "volumeBoostMicrophone")});
}

void AudioDeviceUtils::saveCurrentOutputDeviceSettings(const krel::string& outputDeviceId) {
    Backend& b = backend();
    setOutputDeviceSettings(outputDeviceId, {liveValue(b, "volumePlayback"), liveValue(b, "volumeBoostPlayback")});
}

void AudioDeviceUtils::saveCurrentCoupledDeviceSettings(const krel::string& inputDeviceId,
                                                        const krel::string& outputDeviceId) {
    // Builds the key with the input first, as restoreDeviceSettings does when it looks the record
    // up.
    setCoupledDeviceSettings(coupledDeviceKey(inputDeviceId, outputDeviceId), {liveValue(backend(), "aecMode")});
}

void AudioDeviceUtils::restoreDeviceSettings(const AudioDevice& input, const AudioDevice& output) {
    Backend& b = backend();
    // Just "1" or "on" in any letter case turns this on. Otherwise nothing is restored, and
    // nothing is saved either.
    const QString save = krel::qt::to_qstring(b.key(krel::string_ref("saveSoundPreferences")).view());
    if (save != QLatin1String("1") && save.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
        return;
    // The three records are read before anything is written. The steps below ask whether a device
    // was known before this call, and the saves at the end would otherwise create the very records
    // they ask about.
    const krel::string pairKey = coupledDeviceKey(input.Uid, output.Uid);
    const auto inputRecord = getInputDeviceSettings(input.Uid);
    const auto outputRecord = getOutputDeviceSettings(output.Uid);
    const auto coupledRecord = getCoupledDeviceSettings(pairKey);

    constexpr std::int32_t speakers = 0, headphones = 1, microphone = 2, headset = 3;
    // Both sides count as one headset if they share a product id. An empty id proves nothing, so
    // two headsets without one go to the other branch.
    if (input.Capability != 0 && output.Capability != 0 && input.FormFactor == headset &&
        output.FormFactor == headset && !input.ProductId.empty() && sameBytes(input.ProductId, output.ProductId)) {
        // One headset on both sides cancels its own echo.
        if (!coupledRecord)
            setLive(b, "aecMode", -1);
    } else {
        // These starting values are for devices without a record. The latency key is part of none
        // of the three records, so it is not remembered per device.
        if (input.FormFactor == microphone && !inputRecord)
            setLive(b, "msSoundCardI2OLatency", 20);
        // This decision looks at the output record, but a record for the pair has the last word:
        // it is applied at the end and replaces the 4 or 0 set here.
        if (output.FormFactor == speakers && !outputRecord)
            setLive(b, "aecMode", 4);
        else if (output.FormFactor == headphones && !outputRecord)
            setLive(b, "aecMode", 0);
    }

    // Must follow the starting values above, because a first-time save stores whatever is live.
    // With speakers and neither an output nor a pair record, aecMode becomes 4 and the pair's new
    // record holds 4.
    if (!inputRecord)
        saveCurrentInputDeviceSettings(input.Uid);
    else
        applyInputDeviceSettings(*inputRecord);
    if (!outputRecord)
        saveCurrentOutputDeviceSettings(output.Uid);
    else
        applyOutputDeviceSettings(*outputRecord);
    // Comes last so that the pair's stored echo mode overrides a starting value set earlier in
    // this call.
    if (!coupledRecord)
        saveCurrentCoupledDeviceSettings(input.Uid, output.Uid);
    else
        applyCoupledDeviceSettings(*coupledRecord);
}

void AudioDeviceUtils::migrateLegacyDeviceSettings(QSettingsStorage& legacy) {
    // The names are collected before the loop, so removing entries along the way does not disturb
    // it.
    const QStringList keys = legacy.allKeys();
    for (const QString& name : keys) {
        const QVariant value = legacy.value(name);
        if (!value.isValid())
            continue;
        // A value that is no map turns into an empty one, matches none of the shapes below and
        // stays in the storage.
        const QVariantMap map = value.toMap();
        const krel::string deviceKey = krel::qt::to_string(name);
        // The fields present tell the kind of entry, and a volume entry needs both of its fields.
        // The old name becomes the device key unchanged, so a pair entry is found again if its
        // name has the form coupledDeviceKey builds. A field that is no number becomes 0.
        if (map.contains(QStringLiteral("volumeMicrophone")) && map.contains(QStringLiteral("volumeBoostMicrophone")))
            setInputDeviceSettings(deviceKey, {map.value(QStringLiteral("volumeMicrophone")).toInt(),
                                               map.value(QStringLiteral("volumeBoostMicrophone")).toInt()});
        else if (map.contains(QStringLiteral("volumePlayback")) && map.contains(QStringLiteral("volumeBoostPlayback")))
            setOutputDeviceSettings(deviceKey, {map.value(QStringLiteral("volumePlayback")).toInt(),
                                                map.value(QStringLiteral("volumeBoostPlayback")).toInt()});
        else if (map.contains(QStringLiteral("aecMode")))
            setCoupledDeviceSettings(deviceKey, {map.value(QStringLiteral("aecMode")).toInt()});
        else
            continue;
        // Just entries of the three known shapes get here; the others have left through a continue
        // and remain.
        legacy.remove(name);
    }
}

void AudioDeviceUtils::migrateLegacyDeviceSettings() {
    if (const auto storage = Rurezizer::SdkServiceHolder::get<Rurezizer::Storage::QSettingsStorageService>().lock())
        migrateLegacyDeviceSettings(storage->getRegularStorage());
}

void AudioDeviceUtils::migrateLegacyDeviceSettingsOnce() {
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
    // Returning without the mark leaves the migration open for a later call, once the settings are
    // loaded.
    if (!service || !service->settingsLoaded())
        return;
    // A reference into the settings' own tree, so the mark set below lands in the settings. The
    // service handle above keeps them in reach meanwhile.
    krel::xml::tree& node = Rurezizer::Migrations::migrationNode(*service->settings());
    if (Rurezizer::Migrations::isMigrationApplied(node, krel::string_ref("m20250218")))
        return;
    migrateLegacyDeviceSettings();
    // Marked after the work, so a run cut short is repeated; entries already handled are gone from
    // the old storage by then and are not taken twice.
    Rurezizer::Migrations::markMigrationApplied(node, krel::string_ref("m20250218"));
}

