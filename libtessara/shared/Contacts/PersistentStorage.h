// The local contact store. The event history reads it: one contact record per (source, id), a JSON
// object. Keys the event history reads: "src" (the source name), "contactId", "displayName",
// "contactEntries" (objects with "entryId", "label" and "uri"), "cloudUsername" and "networkId".
// The SDK context builds it: the remote sources it merges (in the order given), the folder it keeps
// its files in, the two preference keys it reads itself (sort order and locale), the country-code
// detector it normalises numbers with, and its batch tuning value. The store itself belongs to the
// contacts layer; this is the least of its interface, and the store the context builds holds no
// contacts yet.
//
// Thread: the SDK context's; reads are synchronous.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_json.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/Contacts/Source/Base.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace PreferenceKeys {
class BasicKey;
}
namespace Rurezizer::CountryCode {
class DefaultDetector;
}

namespace Rurezizer::Contacts {

class PersistentStorage : krel::noncopyable {
public:
    using Sources = std::vector<std::unique_ptr<Source::Base>>;

    PersistentStorage(Sources sources, krel::filesystem2::path folder, const ::PreferenceKeys::BasicKey& sortOrderKey,
                      const ::PreferenceKeys::BasicKey& localeKey, CountryCode::DefaultDetector* detector,
                      std::int32_t tuning)
        : _sources(std::move(sources)), _folder(std::move(folder)), _sortOrderKey(&sortOrderKey),
          _localeKey(&localeKey), _detector(detector), _tuning(tuning) {}
    virtual ~PersistentStorage() = default;

    // The record, or none when the store holds no such contact (the context's store holds none yet).
    virtual krel::optional<krel::json::dict> contact(const ContactSourceType& source, krel::array_const_ref<char> id);
    // Told after the settings (and so the accounts some sources read) changed; the context's store
    // has no sources that follow them yet.
    virtual void refreshSourcesAfterSettingsChange() {}
    // The number-rewriting rules the contacts of one source kind are normalised with, as provisioning
    // gives them: the store keeps a copy. True when the document differs from the one it kept
    // (compared as compact XML text; none kept counts as a difference).
    virtual bool setNumberRewriter(const ContactSourceType& source, const krel::xml::tree& rules);
    // The document kept for the kind, or null.
    const krel::xml::tree* numberRewriter(const ContactSourceType& source) const noexcept;
    // Asks the sources of the kind to fetch their contacts again (after their rules changed); the
    // context's sources fetch nothing yet.
    virtual void synchronise(const ContactSourceType& source) { (void)source; }
    // The kinds of its sources, each once, in the order their first source has.
    krel::array<ContactSourceType> sourceTypes() const;
    // Every source of a removed kind goes (each removal logged, Info), then the added sources join at
    // the end in their order. The sources left keep their order.
    virtual void updateSources(Sources added, const krel::array<ContactSourceType>& removed);

    const Sources& sources() const noexcept { return _sources; }
    const krel::filesystem2::path& folder() const noexcept { return _folder; }
    // The shared keys', which outlive the store; null for a store made without them.
    const ::PreferenceKeys::BasicKey* sortOrderKey() const noexcept { return _sortOrderKey; }
    const ::PreferenceKeys::BasicKey* localeKey() const noexcept { return _localeKey; }
    CountryCode::DefaultDetector* detector() const noexcept { return _detector; }
    std::int32_t tuning() const noexcept { return _tuning; }

protected:
    // For stores of other making (no sources, folder or keys).
    PersistentStorage() = default;

private:
    Sources _sources;
    krel::filesystem2::path _folder;
    const ::PreferenceKeys::BasicKey* _sortOrderKey = nullptr;
    const ::PreferenceKeys::BasicKey* _localeKey = nullptr;
    CountryCode::DefaultDetector* _detector = nullptr; // the context's, not owned
    std::int32_t _tuning = 0;
    std::vector<std::pair<ContactSourceType, krel::xml::tree>> _numberRewriters;
};

// What the platform gives the synchronisation of the local contacts with the maker's contact
// service: five texts (the first names the service; empty: no synchronisation) and a list.
struct ContactSyncSettings {
    krel::string texts[5];
    krel::array<krel::string> list;
};

// The synchronisation as far as the context builds it: the storage and settings it works with, and
// its observers (one per owner, kept sorted by owner; a second registration replaces the callback).
class TarventoContactSync : krel::noncopyable {
public:
    using Observer = krel::callback<void()>;

    TarventoContactSync(PersistentStorage* storage, ContactSyncSettings settings)
        : _storage(storage), _settings(std::move(settings)) {}
    virtual ~TarventoContactSync() = default;

    PersistentStorage* storage() const noexcept { return _storage; }
    const ContactSyncSettings& settings() const noexcept { return _settings; }
    // Replaces the settings it works with (the context's, after the calling code or host changed).
    virtual void updateSettings(ContactSyncSettings settings) { _settings = std::move(settings); }

    void addObserver(const void* owner, Observer observer);
    void removeObserver(const void* owner) noexcept;
    std::int32_t observerCount() const noexcept { return static_cast<std::int32_t>(_observers.size()); }
    // Calls every observer in owner order (the synchronisation's report that contacts changed).
    void notifyObservers();

private:
    PersistentStorage* _storage; // the context's, not owned
    ContactSyncSettings _settings;
    std::vector<std::pair<const void*, Observer>> _observers;
};

} // namespace Rurezizer::Contacts
