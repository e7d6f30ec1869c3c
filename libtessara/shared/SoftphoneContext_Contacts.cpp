#include "shared/SoftphoneContext.h"

#include "shared/Contacts/ContactSourceType.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/Source/Base.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/ValueText.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {
// The tuning value the storage batches its work with.
constexpr std::int32_t contactStorageTuning = 25;
} // namespace

std::unique_ptr<Contacts::Source::Base> Context::createContactSource(const Contacts::ContactSourceType& type) {
    using T = Contacts::ContactSourceType;
    if (type == T::dav())
        return std::make_unique<Contacts::Source::CardDav>();
    if (type == T::ws())
        return std::make_unique<Contacts::Source::WebService>();
    if (type == T::office365())
        return std::make_unique<Contacts::Source::Office365>();
    if (type == T::google())
        return std::make_unique<Contacts::Source::Google>();
    if (type == T::broadsoft())
        return std::make_unique<Contacts::Source::Broadsoft>();
    return nullptr;
}

krel::filesystem2::path Context::contactStorageDirectory() {
    const auto paths = SdkServiceHolder::get<Filesystem::PathService>().lock();
    if (!paths)
        krel::raise(krel::runtime_exception("Filesystem::PathService not available"), KREL_LOCATION);
    return paths->getDataPath();
}

void Context::createContactStorage() {
    const PreferenceKeys::LibtessaraSharedKeys& keys = sharedKeys();
    Contacts::PersistentStorage::Sources sources;
    // Item by item: a name of no kind drops that item, not the whole list.
    for (const krel::string& name : ::PreferenceKeys::splitListText(keys.contactSourceType.getStringValue().view())) {
        const auto type = Contacts::parseContactSourceType(name.view());
        if (!type)
            continue;
        if (auto source = createContactSource(*type))
            sources.push_back(std::move(source));
    }
    auto* storage = new Contacts::PersistentStorage(std::move(sources), contactStorageDirectory() / "contacts",
                                                    keys.contactSortOrder, keys.contactStorageLocale,
                                                    _countryCodeDetector.get(), contactStorageTuning);
    _contactStorage = Owned<Contacts::PersistentStorage>(storage, [](Contacts::PersistentStorage* s) { delete s; });
}

Contacts::ContactSyncSettings Context::contactSyncSettings() {
    return {};
}

void Context::createContactSync() {
    Contacts::ContactSyncSettings settings = contactSyncSettings();
    if (settings.texts[0].empty())
        return;
    auto* sync = new Contacts::TarventoContactSync(_contactStorage.get(), std::move(settings));
    _contactSync = Owned<Contacts::TarventoContactSync>(sync, [](Contacts::TarventoContactSync* s) { delete s; });
    // The synchronisation goes with the context, so the entry never outlives its owner.
    _contactSync->addObserver(this, krel::callback<void()>([this] { contactsSynchronised(); }));
}

} // namespace Rurezizer
