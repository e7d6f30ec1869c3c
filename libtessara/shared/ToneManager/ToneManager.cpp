/*
 * Turns a tone document into records keyed by handle, and a purpose such as "call" into a
 * ringtone. Loading parses the elements, stores the records and writes handles into preference
 * keys that are still empty. A lookup runs the other way: preference text, handle, record, path
 * below the bundle folder, and at last a Generated ringtone, kept in _cache for the next request.
 * Both directions meet in _records and the "Tone" keys, so a lookup made before a document is
 * applied finds no record and gives null.
 */
#include "shared/ToneManager/ToneManager.h"

#include "shared/Filesystem/PlatformPaths.h"
#include "shared/LocalizationHelpers.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>

namespace Tone {

namespace {

// Matched byte for byte: "Bundle:a.wav" does not start with it and names no file.
constexpr std::string_view bundlePrefix = "bundle:";

krel::string_ref textRef(std::string_view text) {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

std::string text(krel::string_ref value) {
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

std::string attribute(const krel::xml::tree& element, std::string_view name) {
    return text(element.attributes.value_of(textRef(name)).view());
}

// Compared by hand because std::isspace depends on the C locale and is undefined for a negative
// char, which a UTF-8 byte can be.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The name comes in already resolved, since the two readToneDocument overloads differ only in how
// its language is chosen.
ToneEntry readEntry(const krel::xml::tree& element, const Rurezizer::LocalizableText& name) {
    ToneEntry entry;
    entry.handle = attribute(element, "handle");
    entry.record.usages = splitPurposes(attribute(element, "usage"));
    entry.record.name = text(name.text.view());
    entry.record.location = attribute(element, "location");
    entry.defaults = splitPurposes(attribute(element, "default"));
    return entry;
}

} // namespace

// "call, text" gives "call" and "text"; " , " gives an empty list. Order and duplicates are kept.
std::vector<std::string> splitPurposes(std::string_view list) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a further comma the count is npos, and substr takes all that is left.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && isSpace(item.front()))
            item.remove_prefix(1);
        while (!item.empty() && isSpace(item.back()))
            item.remove_suffix(1);
        if (!item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma the list is empty here; the next pass finds one empty item, drops
        // it and ends.
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<ToneEntry> readToneDocument(const krel::xml::tree& root) {
    std::vector<ToneEntry> out;
    for (const krel::xml::tree& node : root.nodes) {
        if (node.name.view() != textRef("tone"))
            continue;
        out.push_back(readEntry(node, Rurezizer::getLocalizedText(node, "name", {})));
    }
    return out;
}

std::vector<ToneEntry> readToneDocument(const krel::xml::tree& root, std::string_view applicationLanguage,
                                        std::string_view platformLanguage) {
    std::vector<ToneEntry> out;
    for (const krel::xml::tree& node : root.nodes) {
        if (node.name.view() != textRef("tone"))
            continue;
        out.push_back(readEntry(
            node, Rurezizer::getLocalizedText(node, "name", textRef(applicationLanguage), textRef(platformLanguage), {})));
    }
    return out;
}

std::optional<krel::filesystem2::path> bundleLocation(std::string_view location,
                                                      const krel::filesystem2::path& bundleFolder) {
    if (location.size() < bundlePrefix.size() || location.substr(0, bundlePrefix.size()) != bundlePrefix)
        return std::nullopt;
    std::string_view rest = location.substr(bundlePrefix.size());
    // A provisioned text: it may name a file below the read-only folder and nothing else.
    if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Built segment by segment, so that each one is checked before it joins the path:
    // "ringtones/classic.wav" pushes "ringtones", then "classic.wav".
    krel::filesystem2::path file = bundleFolder;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.size() > static_cast<std::size_t>(krel::filesystem2::max_file_name_length()))
            return std::nullopt;
        file.push_segment(textRef(segment));
        if (slash == std::string_view::npos)
            break;
        // For "ringtones/" this leaves nothing, and the next pass refuses the empty segment, so a
        // location cannot end in a slash.
        rest.remove_prefix(slash + 1);
    }
    return file;
}

Manager::Manager() : _fromHolder(true) {}

// The flag, not an empty _settings, decides the source: a given service that has expired must read
// as no preferences instead of sending the lookup to the holder.
Manager::Manager(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings,
                 krel::filesystem2::path dataFolder, krel::filesystem2::path bundleFolder)
    : _fromHolder(false), _settings(std::move(settings)), _dataFolder(std::move(dataFolder)),
      _bundleFolder(std::move(bundleFolder)) {}

Manager::~Manager() = default;

// The result is null once the service is gone. Callers hold it in a local while they use the raw
// pointers obtained from it.
krel::shared_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> Manager::settingsService() const {
    return (_fromHolder ? Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>()
                        : _settings)
        .lock();
}

krel::filesystem2::path Manager::provisionedDocumentPath() const {
    return (_dataFolder ? *_dataFolder : Rurezizer::Filesystem::platformDataPath()) / "provisioned" / "tones.xml";
}

krel::filesystem2::path Manager::defaultsDocumentPath() const {
    return (_bundleFolder ? *_bundleFolder : Rurezizer::Filesystem::platformBundlePath()) / "tonesDefaults.xml";
}

// The defaults are tried only when the provisioned document fails to load; one that loads but
// holds no tones still counts as loaded. When both fail nothing is applied, so records from an
// earlier load stay, unless reloadTones has just dropped them.
bool Manager::loadTones() {
    krel::xml::tree document;
    if (!document.load(provisionedDocumentPath().to_string().view()) &&
        !document.load(defaultsDocumentPath().to_string().view()))
        return false;
    applyToneDocument(document);
    return true;
}

// The clearing matters because applyToneDocument only adds and replaces: a tone missing from the
// new document would otherwise keep its record. Preferences are not reset, so one may go on naming
// a handle that no longer has a record.
bool Manager::reloadTones() {
    _records.clear();
    _cache.clear();
    return loadTones();
}

void Manager::fillEmptyPreference(Rurezizer::PreferenceKeys::PrefKeySettingsService* settings, std::string_view purpose,
                                  std::string_view handle) {
    ::PreferenceKeys::Settings* keys = settings ? settings->settings() : nullptr;
    if (!keys)
        return;
    const std::string name = std::string(purpose) + "Tone";
    ::PreferenceKeys::BasicKey* key = static_cast<::PreferenceKeys::KeyRing&>(*keys).findKey(textRef(name));
    // A filled key is left alone. This protects a choice made earlier, and it also makes the first
    // tone in the document win, as later calls for the same purpose find the key taken.
    if (key && key->getStringValue().size() == 0)
        key->setStringValue(textRef(handle));
}

void Manager::applyToneDocument(const krel::xml::tree& root) {
    const std::vector<ToneEntry> entries = readToneDocument(root);
    const auto settings = settingsService();
    // An explicit default first, for every tone, so that it wins over a tone that merely uses the
    // purpose, even one earlier in the document.
    for (const ToneEntry& entry : entries) {
        for (const std::string& purpose : entry.defaults)
            fillEmptyPreference(settings.get(), purpose, entry.handle);
        // Of two elements with the same handle, the later one's record stays.
        _records[entry.handle] = std::make_unique<ToneRecord>(entry.record);
        // A cached ringtone was built from the previous record and may play another file, so the
        // next lookup has to build it anew.
        _cache.erase(entry.handle);
    }
    // Say A has usage "call", and B after it has usage and default "call". The first pass has set
    // an empty "callTone" to B, so A finds it filled here.
    for (const ToneEntry& entry : entries)
        for (const std::string& purpose : entry.record.usages)
            fillEmptyPreference(settings.get(), purpose, entry.handle);
}

std::string Manager::toneHandleFor(std::string_view accountId, std::string_view purpose) {
    const std::string name = std::string(purpose) + "Tone";
    const auto settings = settingsService();
    if (!settings)
        return {};
    if (::PreferenceKeys::AccountStateOwner* accounts = settings->accountStateOwner())
        if (const ::PreferenceKeys::AccountTree* account = accounts->accountById(textRef(accountId))) {
            const auto value = Rurezizer::Mergeable::valueWithSource(account->root(), textRef(name)).first;
            // An empty account value counts as unset and falls through to the global key.
            if (value && value->size() != 0)
                return text(value->view());
        }
    if (::PreferenceKeys::Settings* keys = settings->settings())
        if (::PreferenceKeys::BasicKey* key = static_cast<::PreferenceKeys::KeyRing&>(*keys).findKey(textRef(name)))
            return text(key->getStringValue().view());
    return {};
}

// The cache keeps one copy and the caller owns another, so dropping a ringtone after a ringing
// leaves the cached one in place.
std::unique_ptr<Ringtone::Base> Manager::ringtoneForHandle(const std::string& handle) {
    if (const auto cached = _cache.find(handle); cached != _cache.end())
        return cached->second->clone();
    const auto record = _records.find(handle);
    if (record == _records.end())
        return nullptr;
    // This call is virtual, so what an override returns is cached as well. A null result is not,
    // and the next lookup tries the record again.
    auto ringtone = ringtoneForRecord(*record->second);
    if (!ringtone)
        return nullptr;
    _cache[handle] = ringtone->clone();
    return ringtone;
}

// The global preference is no second chance here: an account setting that names an unknown handle
// gives null.
std::unique_ptr<Ringtone::Base> Manager::ringtoneFor(std::string_view accountId, std::string_view purpose) {
    return ringtoneForHandle(toneHandleFor(accountId, purpose));
}

std::unique_ptr<Ringtone::Base> Manager::ringtoneForRecord(const ToneRecord& record) {
    const auto file =
        bundleLocation(record.location, _bundleFolder ? *_bundleFolder : Rurezizer::Filesystem::platformBundlePath());
    if (!file)
        return nullptr;
    // The zeros ask for the whole file and no trailing silence. A file that cannot be opened still
    // gives a ringtone, not null.
    return std::make_unique<Ringtone::Generated>(*file, 0, 0);
}

} // namespace Tone
