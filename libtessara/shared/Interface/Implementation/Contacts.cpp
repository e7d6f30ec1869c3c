#include "shared/Interface/Implementation/Contacts.h"

#include "shared/Contacts/ContactIndex.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Interface/Implementation/NumberRewriting.h"
#include "shared/Interface/Implementation/SmartContacts.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

namespace {

Rurezizer::Contacts::PersistentStorage* storage() noexcept {
    Rurezizer::Contacts::PersistentStorage* found = nullptr;
    Context::currentContactStorageOrNull(found);
    return found;
}

const Instance::Contacts::ContactInfo& emptyContact() {
    static const auto* const empty = new Instance::Contacts::ContactInfo();
    return *empty;
}

} // namespace

Instance::Contacts::~Contacts() = default;

krel::optional<Instance::Contacts::ContactInfo> Instance::Contacts::contactForKey(const krel::optional<ContactKey>& key) {
    if (!key || key->first.empty())
        return {};
    return contactById(key->second, key->first.view());
}

Implementation::Contacts::Contacts(Implementation& facade) : _facade(facade) {
    // The storage of this build reports no changes and the index no per-source updates: there is
    // nothing to follow yet for the observer's contact notices.
    numberRewriting = std::make_unique<NumberRewriting>();
    smart = std::make_unique<Smart>(facade);
}

Implementation::Contacts::~Contacts() {
    smart.reset();
    numberRewriting.reset();
}

krel::array<Instance::Contacts::SourceType> Implementation::Contacts::sourceTypes() {
    Rurezizer::Contacts::PersistentStorage* contacts = storage();
    return contacts ? contacts->sourceTypes() : krel::array<SourceType>();
}

std::uint32_t Implementation::Contacts::forEachContact(SourceType, const Filter&) { return 0; }

std::uint32_t Implementation::Contacts::contactCount(SourceType) { return 0; }

krel::optional<Instance::Contacts::ContactInfo> Implementation::Contacts::contactById(SourceType source,
                                                                                     krel::array_const_ref<char> id) {
    Rurezizer::Contacts::PersistentStorage* contacts = storage();
    return contacts ? contacts->contact(source, id) : krel::optional<ContactInfo>();
}

const Instance::Contacts::ContactInfo& Implementation::Contacts::contactAt(SourceType, std::uint32_t) {
    return emptyContact();
}

krel::optional<Instance::Contacts::AvatarImage> Implementation::Contacts::largeAvatar(SourceType, krel::array_const_ref<char>) {
    return {};
}

krel::optional<Instance::Contacts::AvatarImage> Implementation::Contacts::avatar(SourceType, krel::array_const_ref<char>) {
    return {};
}

krel::string Implementation::Contacts::sourceChecksum(SourceType) { return {}; }

std::uint32_t Implementation::Contacts::blockBits(SourceType) { return 0; }

std::unique_ptr<krel::array<Instance::Contacts::ContactInfo>> Implementation::Contacts::contactBlock(SourceType, std::uint32_t) {
    return nullptr;
}

Instance::Contacts::Range Implementation::Contacts::unorderedRange(SourceType, std::int32_t, std::int32_t) { return {}; }

Instance::Contacts::Range Implementation::Contacts::filteredRange(SourceType, const Filter&, std::int32_t, std::int32_t) {
    return {};
}

Instance::Contacts::Range Implementation::Contacts::orderedRange(SourceType, std::int32_t, std::int32_t) { return {}; }

krel::array<Instance::Contacts::ListingEntry> Implementation::Contacts::filteredListing(SourceType, const Filter&) {
    return {};
}

krel::array<Instance::Contacts::ListingEntry> Implementation::Contacts::listing(SourceType) { return {}; }

krel::array<Index::Hit> Implementation::Contacts::search(const Index::Query& query, std::int32_t maxHits, bool details) {
    Index::ContactIndex* index = Context::currentContactIndex();
    return index ? index->search(query, maxHits, details) : krel::array<Index::Hit>();
}

bool Implementation::Contacts::updateContact(SourceType, krel::array_const_ref<char>,
                                             krel::array<std::pair<krel::string, krel::json::object>>& entries) {
    // Taken over as promised, though the storage of this build keeps no contacts to update.
    entries.clear();
    return false;
}

void Implementation::Contacts::refreshSource(SourceType source) {
    if (Rurezizer::Contacts::PersistentStorage* contacts = storage())
        contacts->synchronise(source);
}

std::int32_t Implementation::Contacts::loginState(SourceType) { return 0; }

} // namespace Rurezizer
