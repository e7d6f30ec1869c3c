// The SDK's contacts area behind the facade, with its number-rewriting and smart-contacts areas.
//
// The context's contact storage keeps no contacts in this build, and its sources report no login
// state: the storage operations answer what an empty storage holds. The search goes to the
// context's contact index.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Contacts.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Contacts final : public Instance::Contacts {
public:
    class NumberRewriting;
    class Smart;

    explicit Contacts(Implementation& facade);
    ~Contacts() override;

    krel::array<SourceType> sourceTypes() override;
    std::uint32_t forEachContact(SourceType source, const Filter& filter) override;
    std::uint32_t contactCount(SourceType source) override;
    krel::optional<ContactInfo> contactById(SourceType source, krel::array_const_ref<char> id) override;
    const ContactInfo& contactAt(SourceType source, std::uint32_t position) override;
    krel::optional<AvatarImage> largeAvatar(SourceType source, krel::array_const_ref<char> id) override;
    krel::optional<AvatarImage> avatar(SourceType source, krel::array_const_ref<char> id) override;
    krel::string sourceChecksum(SourceType source) override;
    std::uint32_t blockBits(SourceType source) override;
    std::unique_ptr<krel::array<ContactInfo>> contactBlock(SourceType source, std::uint32_t block) override;
    Range unorderedRange(SourceType source, std::int32_t first, std::int32_t count) override;
    Range filteredRange(SourceType source, const Filter& filter, std::int32_t first, std::int32_t count) override;
    Range orderedRange(SourceType source, std::int32_t first, std::int32_t count) override;
    krel::array<ListingEntry> filteredListing(SourceType source, const Filter& filter) override;
    krel::array<ListingEntry> listing(SourceType source) override;
    krel::array<Index::Hit> search(const Index::Query& query, std::int32_t maxHits, bool details) override;
    bool updateContact(SourceType source, krel::array_const_ref<char> id,
                       krel::array<std::pair<krel::string, krel::json::object>>& entries) override;
    void refreshSource(SourceType source) override;
    std::int32_t loginState(SourceType source) override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
