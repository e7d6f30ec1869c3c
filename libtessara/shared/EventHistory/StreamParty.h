// One other participant of an event stream, as the contact matcher resolved it, and its conversion
// to and from the remote users that events carry.
//
// genericUri is the party's canonical identity and the key of a stream's party set: "nx:" followed
// by the address for a party that matched no contact, other prefixes for quick-dial records and
// matched contacts (ContactMatcher.h).
//
// A plain value; copies are deep. Thread: the main thread.
#pragma once

#include <cstdint>

#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/RemoteUser.h"

namespace Rurezizer::EventHistory {

// The prefix of the generic address of a party that matched no contact.
inline constexpr char unknownPartyKeyPrefix[] = "nx:";

class StreamParty {
public:
    // Attribute keys.
    static constexpr char dialActionKey[] = "dialAction";
    static constexpr char smartUriKey[] = "smartUri";
    static constexpr char dialActionRewrittenTransportUriKey[] = "dialActionRewrittenTransportUri";
    static constexpr char fullTransportUriKey[] = "fullTransportUri";
    static constexpr char rightsKey[] = "rights";
    static constexpr char isMeKey[] = "isMe";
    static constexpr char colorIndexKey[] = "colorIndex";

    StreamParty() = default;
    // A party known only by the address used to reach it.
    explicit StreamParty(krel::array_const_ref<char> transportUri) : currentTransportUri(transportUri) {}

    // Every string byte-equal, the same contact source (or none in both), the same attributes.
    friend bool operator==(const StreamParty& a, const StreamParty& b) noexcept;

    // currentTransportUri parsed as a generic peer address.
    krel::generic_peer_address transportAddress() const;

    // The "rights" attribute as a whole decimal number in 0..4294967295, 0 when missing or malformed.
    std::uint32_t rights() const noexcept;
    void setRights(std::uint32_t rights);

    // Field by field (Remote user transportUri <-> currentTransportUri); cloudUsername and networkId
    // have no counterpart; "fullTransportUri" travels as a plain text attribute, nothing else does.
    static StreamParty fromRemoteUser(const RemoteUser& user);
    static RemoteUser toRemoteUser(const StreamParty& party);

    // Runs the current contact matcher (ContactMatcher.cpp) on the party for the account (empty: the
    // default account) with suffix matching allowed; returns whether any source matched. Without a
    // matcher a party whose genericUri is still empty gets the "nx:" form of its transport address,
    // and the answer is whether the genericUri names anything but an "nx:" address.
    static bool matchAddress(StreamParty& party, krel::array_const_ref<char> accountId);

    krel::string genericUri;
    krel::string displayName;
    krel::string contactLabel;
    krel::string contactId;
    // Travels with contactId.
    krel::optional<Contacts::ContactSourceType> contactSource;
    krel::string externalId;
    krel::string quickDialRecordId;
    krel::string buddyUri;
    // Not stored with the stream.
    krel::string cloudUsername;
    krel::string networkId;
    krel::string currentTransportUri;
    AttributeMap attributes;
};

} // namespace Rurezizer::EventHistory
