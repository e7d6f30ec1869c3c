// The contact store as the event history reads it: one contact record per (source, id), a JSON
// object. Keys the event history reads: "src" (the source name), "contactId", "displayName",
// "contactEntries" (objects with "entryId", "label" and "uri"), "cloudUsername" and "networkId".
// The store itself belongs to the contacts layer; this is the least of its interface.
//
// Thread: the SDK context's; reads are synchronous.
#pragma once

#include "krel_json.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"

namespace Rurezizer::Contacts {

class PersistentStorage {
public:
    virtual ~PersistentStorage() = default;

    // The record, or none when the store holds no such contact.
    virtual krel::optional<krel::json::dict> contact(const ContactSourceType& source, krel::array_const_ref<char> id) = 0;
};

} // namespace Rurezizer::Contacts
