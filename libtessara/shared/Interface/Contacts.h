// The facade's contacts area: contact sources, stored contacts and search, with the number-rewriting
// and smart-contacts areas it owns (NumberRewriting.h, SmartContacts.h).
//
// Every operation reads the current context's contact storage or contact index at the moment of
// the call. Without a context, or before the context built them, each answers its neutral value
// (0, empty, none, the shared empty contact, false). A source the storage does not know is never an
// error either.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Contacts/ContactIndex.h"
#include "shared/Contacts/ContactSourceType.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Rurezizer {

class Instance::Contacts {
public:
    class NumberRewriting;
    class Smart;

    using SourceType = Rurezizer::Contacts::ContactSourceType;
    // One stored contact: the storage's JSON record.
    using ContactInfo = krel::json::dict;
    // (contact id, source type) as other records name a contact.
    using ContactKey = std::pair<krel::string, SourceType>;
    // Given the contact id, the source name and the contact; true keeps the contact.
    using Filter =
        krel::callback<bool(krel::array_const_ref<char>, krel::array_const_ref<char>, const ContactInfo&)>;

    struct AvatarImage {
        enum class Type : std::int32_t { Small = 0, Large = 1 };
        Type type = Type::Small;
        krel::string path;
    };
    // A run of contacts in a list view's order.
    struct Range {
        const ContactInfo* begin = nullptr;
        const ContactInfo* end = nullptr;
        bool empty() const noexcept { return begin == end; }
    };
    struct ListingEntry {
        krel::string contactId;
        krel::string displayName;
    };

    virtual ~Contacts();

    virtual krel::array<SourceType> sourceTypes() = 0;
    // How many contacts of the source the filter kept.
    virtual std::uint32_t forEachContact(SourceType source, const Filter& filter) = 0;
    virtual std::uint32_t contactCount(SourceType source) = 0;
    // None for an empty key or an empty id, without asking the storage.
    krel::optional<ContactInfo> contactForKey(const krel::optional<ContactKey>& key);
    virtual krel::optional<ContactInfo> contactById(SourceType source, krel::array_const_ref<char> id) = 0;
    // The shared empty contact when there is none at that position.
    virtual const ContactInfo& contactAt(SourceType source, std::uint32_t position) = 0;
    virtual krel::optional<AvatarImage> largeAvatar(SourceType source, krel::array_const_ref<char> id) = 0;
    virtual krel::optional<AvatarImage> avatar(SourceType source, krel::array_const_ref<char> id) = 0;
    virtual krel::string sourceChecksum(SourceType source) = 0;
    // The source's contacts are kept in 2^n blocks.
    virtual std::uint32_t blockBits(SourceType source) = 0;
    virtual std::unique_ptr<krel::array<ContactInfo>> contactBlock(SourceType source, std::uint32_t block) = 0;
    // A count of -1 runs to the end.
    virtual Range unorderedRange(SourceType source, std::int32_t first, std::int32_t count) = 0;
    virtual Range filteredRange(SourceType source, const Filter& filter, std::int32_t first, std::int32_t count) = 0;
    virtual Range orderedRange(SourceType source, std::int32_t first, std::int32_t count) = 0;
    virtual krel::array<ListingEntry> filteredListing(SourceType source, const Filter& filter) = 0;
    virtual krel::array<ListingEntry> listing(SourceType source) = 0;
    // At most maxHits hits (0: no limit); with details each hit carries its matched terms.
    virtual krel::array<Index::Hit> search(const Index::Query& query, std::int32_t maxHits, bool details) = 0;
    // The entries are taken over (the array is left empty).
    virtual bool updateContact(SourceType source, krel::array_const_ref<char> id,
                               krel::array<std::pair<krel::string, krel::json::object>>& entries) = 0;
    virtual void refreshSource(SourceType source) = 0;
    // The source's login state; 0 (undetermined) for a source the storage does not know.
    virtual std::int32_t loginState(SourceType source) = 0;

    // Filled by the implementation's constructor and never replaced.
    std::unique_ptr<NumberRewriting> numberRewriting;
    std::unique_ptr<Smart> smart;
};

} // namespace Rurezizer
