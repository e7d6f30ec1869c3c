// The ringtones and message tones the application offers, read from a tone document: the provisioned
// "tones.xml" (data folder / "provisioned"), else the read-only "tonesDefaults.xml"; only one of them
// is used, never a merge. Each <tone> child of the root gives a record under its "handle":
//
//   <tone handle="classic" usage="call, text" default="call" location="bundle:ringtones/classic.wav">
//     <name>Classic</name><name lang="de">Klassisch</name>
//   </tone>
//
// Loading fills the empty tone preferences (purpose + "Tone": "callTone", "textTone"): first with the
// tones that name the purpose in "default", then with those that merely use it; the first in the
// document wins. ringtoneFor picks the handle from the account's own setting, else the global
// preference, and gives a ringtone over the file the record's "bundle:" location names.
//
// Locations come from provisioning, so a "bundle:" path is taken only as a plain relative path inside
// the read-only folder: no root, no "." or ".." segment, no empty segment, no NUL. Anything else gives
// no ringtone.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/ToneManager/Ringtone.h"

#include "krel_filesystem_path.h"
#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Tone {

struct ToneRecord {
    std::vector<std::string> usages;
    std::string name;
    std::string location;

    friend bool operator==(const ToneRecord&, const ToneRecord&) = default;
};

// One <tone> element as read: what the record keeps, with its handle and default purposes.
struct ToneEntry {
    std::string handle;
    ToneRecord record;
    std::vector<std::string> defaults;

    friend bool operator==(const ToneEntry&, const ToneEntry&) = default;
};

// The root's "tone" children in document order; other children are passed over. The name is the
// localized one for the current language.
std::vector<ToneEntry> readToneDocument(const krel::xml::tree& root);
// The same with the languages given (see getLocalizedText), for callers that know them.
std::vector<ToneEntry> readToneDocument(const krel::xml::tree& root, std::string_view applicationLanguage,
                                        std::string_view platformLanguage);
// A comma-separated list with the white space around each item removed; empty items are kept out.
std::vector<std::string> splitPurposes(std::string_view text);
// The file a "bundle:" location names inside `bundleFolder`; nothing for any other location and for a
// path that could leave the folder.
std::optional<krel::filesystem2::path> bundleLocation(std::string_view location,
                                                      const krel::filesystem2::path& bundleFolder);

class Manager {
public:
    // The settings through the SDK service holder, the folders from the platform.
    Manager();
    // For a caller that knows them (an expired settings service reads as no preferences).
    Manager(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings, krel::filesystem2::path dataFolder,
            krel::filesystem2::path bundleFolder);
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Hooks no part of this system gives a behaviour.
    virtual void prepare() {}
    virtual std::string hookText() { return {}; }
    virtual std::string hookSecondText() { return {}; }
    virtual std::unique_ptr<Ringtone::Base> hookRingtone() { return nullptr; }
    // A Generated ringtone over a "bundle:" location's file, else null.
    virtual std::unique_ptr<Ringtone::Base> ringtoneForRecord(const ToneRecord& record);

    // True when a document was read (the provisioned one, else the defaults).
    bool loadTones();
    // Drops every record and cached ringtone, then loads.
    bool reloadTones();
    // Applies a document as loadTones does (records, cache entries, empty preferences).
    void applyToneDocument(const krel::xml::tree& root);

    // The ringtone for the account (may be unknown) and purpose ("call", "text"), or null.
    std::unique_ptr<Ringtone::Base> ringtoneFor(std::string_view accountId, std::string_view purpose);
    // The handle the account's setting purpose + "Tone" names, else the global preference's.
    std::string toneHandleFor(std::string_view accountId, std::string_view purpose);

    const std::map<std::string, std::unique_ptr<ToneRecord>, std::less<>>& records() const noexcept { return _records; }
    std::size_t cachedCount() const noexcept { return _cache.size(); }

    krel::filesystem2::path provisionedDocumentPath() const;
    krel::filesystem2::path defaultsDocumentPath() const;

private:
    krel::shared_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settingsService() const;
    // Sets the global key purpose + "Tone" to `handle` when it exists and is empty.
    void fillEmptyPreference(Rurezizer::PreferenceKeys::PrefKeySettingsService* settings, std::string_view purpose,
                             std::string_view handle);
    std::unique_ptr<Ringtone::Base> ringtoneForHandle(const std::string& handle);

    std::map<std::string, std::unique_ptr<ToneRecord>, std::less<>> _records;
    std::map<std::string, std::unique_ptr<Ringtone::Base>, std::less<>> _cache;
    bool _fromHolder;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _settings;
    std::optional<krel::filesystem2::path> _dataFolder;
    std::optional<krel::filesystem2::path> _bundleFolder;
};

} // namespace Tone
