// The local contact storage as far as the SDK context builds it: the remote sources it merges (in the
// order given), the folder it keeps its files in, the two preference keys it reads itself (sort order
// and locale), the country-code detector it normalises numbers with, and its batch tuning value. Storing
// and merging contacts arrive with the contact storage itself.
//
// Thread: the SDK context's.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_noncopyable.h"
#include "krel_string.h"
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

    const Sources& sources() const noexcept { return _sources; }
    const krel::filesystem2::path& folder() const noexcept { return _folder; }
    const ::PreferenceKeys::BasicKey& sortOrderKey() const noexcept { return *_sortOrderKey; }
    const ::PreferenceKeys::BasicKey& localeKey() const noexcept { return *_localeKey; }
    CountryCode::DefaultDetector* detector() const noexcept { return _detector; }
    std::int32_t tuning() const noexcept { return _tuning; }

private:
    Sources _sources;
    krel::filesystem2::path _folder;
    const ::PreferenceKeys::BasicKey* _sortOrderKey; // the shared keys', which outlive the storage
    const ::PreferenceKeys::BasicKey* _localeKey;
    CountryCode::DefaultDetector* _detector; // the context's, not owned
    std::int32_t _tuning;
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
