// One other party of an event: the address used with it, the contact data the matcher found and,
// for messages, the delivery state of the message towards that party.
//
// A plain value; one thread at a time (the thread of the event that holds it).
#pragma once

#include <cstdint>

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/LifecycleState.h"

namespace Rurezizer::EventHistory {

// RemoteUser::status. Only moves forward through the delivery transitions of Event, except that
// sending may start again and a failure may end any of them.
enum DeliveryStatus : std::uint32_t {
    DeliveryNone = 0,
    DeliverySending = 1,
    DeliverySent = 2,
    DeliveryDelivered = 3,
    DeliveryDisplayed = 4,
    DeliveryFailed = 5,
};

struct RemoteUser {
    // Attribute keys.
    static constexpr char smartUriKey[] = "smartUri";
    static constexpr char dialActionRewrittenTransportUriKey[] = "dialActionRewrittenTransportUri";
    static constexpr char fullTransportUriKey[] = "fullTransportUri";

    krel::string transportUri;
    krel::string genericUri;
    krel::string displayName;
    krel::string contactLabel;
    std::uint32_t status = DeliveryNone;
    // The message's id at this party (the transport's message id).
    krel::string externalId;
    krel::string contactId;
    // Travels with contactId.
    krel::optional<Contacts::ContactSourceType> contactSource;
    krel::string quickDialRecordId;
    krel::string buddyUri;
    // Seconds since 2001-01-01 UTC; 0 = not yet. For calls timeDelivered is the moment of connection.
    double timeSent = 0;
    double timeDelivered = 0;
    double timeRead = 0;
    std::uint32_t state = New;
    AttributeMap attributes;

    // Modified unless New, Removed or Removing; returns the previous state.
    std::uint32_t markModified() noexcept;

    // Addresses, names, contact fields and attributes of the source; status and times 0, state
    // Modified (what a copied event carries).
    static RemoteUser copyIdentity(const RemoteUser& source);

    // contactId and contactSource as one pair (a pair without a source clears it), then markModified.
    void setContact(krel::array_const_ref<char> contactId, const krel::optional<Contacts::ContactSourceType>& source);

    // Reached: Sent, Delivered or Displayed.
    bool isSentTo() const noexcept {
        return status == DeliverySent || status == DeliveryDelivered || status == DeliveryDisplayed;
    }
};

// The same remote user every time (transportUri "__dummy__", everything else empty), for events that
// have none, so that callers can always read a first remote user. Made once, thread-safe.
const RemoteUser& dummyRemoteUser();

} // namespace Rurezizer::EventHistory
