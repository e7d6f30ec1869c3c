// The contact index as the event history uses it: queries over the indexed fields of every contact
// of every source, the hits with their stored fields, and the ids of the contact entries a hit
// matched. The search engine behind it belongs to the contacts layer; this is the least of its
// interface that the contact matcher needs, so that the matcher can be built and tested first.
//
// Index fields the event history queries: "contactEntriesReversed" (each entry of a contact, e.g.
// a number or an address, reversed byte by byte, so that a prefix of a reversed value finds the
// entries ending with the value), "source", "cloudUsername" and "networkId".
//
// Thread: the SDK context's; searches are synchronous.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"
#include "shared/Contacts/ChangeListeners.h"

namespace Rurezizer::Index {

// A query node: a leaf comparing one field with a value, or an And / Or owning its sub-queries.
struct Query {
    enum Kind : std::int32_t {
        Exact = 1,        // the whole term equals the value
        Prefix = 2,       // the term starts with the value
        Wildcard = 3,     // '*' any run, '?' one byte
        PhonePattern = 4, // the term holds the value's digits in order
        And = 10,
        Or = 11,
    };

    std::int32_t kind = Exact;
    // Leaves only.
    krel::string field;
    krel::string value;
    // And / Or only.
    krel::array<std::unique_ptr<Query>> children;

    static std::unique_ptr<Query> leaf(Kind kind, krel::array_const_ref<char> field, krel::array_const_ref<char> value);
    // An And (all) or Or (any) node taking the children over.
    static std::unique_ptr<Query> node(Kind kind, krel::array<std::unique_ptr<Query>>&& children);
};

// One contact found by a search.
struct Hit {
    krel::string contactId;
    // The stored fields by name; at least "source".
    krel::array_map<krel::string, krel::string> fields;
    // With details: per field, the terms of this contact that matched the query.
    krel::array_map<krel::string, krel::array<krel::string>> matchedTerms;

    // The stored field, empty when absent.
    krel::array_const_ref<char> field(krel::array_const_ref<char> name) const noexcept;
};

class ContactIndex {
public:
    virtual ~ContactIndex() = default;

    // The hits in the index's order; at most `maxHits` of them (0: no limit). With `details` each
    // hit carries its matched terms.
    virtual krel::array<Hit> search(const Query& query, std::int32_t maxHits, bool details) = 0;

    // The ids of the contact entries whose text the hit matched (from its matched terms of
    // "contactEntries" and "contactEntriesReversed" and the entry positions the index stores), sorted,
    // each id once. Needs a hit searched with details.
    virtual krel::array<krel::string> matchedEntryIds(const Hit& hit) = 0;

    // Told whenever the indexed contacts change.
    Contacts::ChangeListeners& changeListeners() noexcept { return _changeListeners; }

private:
    Contacts::ChangeListeners _changeListeners;
};

} // namespace Rurezizer::Index
