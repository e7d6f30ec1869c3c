// The other party of an event stream (a call's or a conversation's) and the remote-user record that
// events carry, with the address matching that ties a party to the user's contacts.
//
// The key text tells what the party is: empty until the address matching has run; "nx:" followed by
// the address for a party that matched no contact; other prefixes for quick-dial entries and matched
// contacts. The contact store is not part of this layer yet, so the matching here knows no contacts:
// a party whose key is still empty gets the "nx:" key, and a key set earlier (by the event history
// when it stored the event) is kept as it is.
//
// Plain values; copies are deep. Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"

namespace Rurezizer::EventHistory {

// The prefix of the key of a party that matched no contact.
inline constexpr char unknownPartyKeyPrefix[] = "nx:";

struct RemoteUser {
    krel::string address;
    krel::string key;
    krel::string contactId;
    krel::optional<Contacts::ContactSourceType> contactSource;
    krel::string displayName;
    krel::string transportUri;
};

class StreamParty {
public:
    StreamParty() = default;

    // Field by field from the record; never fails.
    static StreamParty fromRemoteUser(const RemoteUser& user);
    RemoteUser toRemoteUser() const;

    // Matches the party's remote address against the contacts with the settings of the account
    // (empty: the account service's choice) and fills the contact fields and the key when the key is
    // still empty. Returns whether the party stands for a contact (its key is not an "nx:" key).
    static bool matchAddress(StreamParty& party, krel::string_ref accountId);

    krel::string key;
    krel::string contactId;
    krel::optional<Contacts::ContactSourceType> contactSource;
    // The text the party was created from.
    krel::string remoteAddress;
    krel::string displayName;
    krel::string transportUri;
};

} // namespace Rurezizer::EventHistory
