// The part of an event-history event that the services outside the history read: what kind of event
// it is, the account it belongs to and its remote users. Events are shared: an EventPointer holds one.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/StreamParty.h"

#include <cstdint>

namespace Rurezizer::EventHistory {

// The kinds of events, by their stored numbers.
enum class EventType : std::int32_t {
    Unknown = 0,
    Call = 1,
    Message = 2,
    FileTransfer = 3,
    Location = 4,
    ParticipantAction = 5,
};

struct Event {
    krel::string accountId;
    krel::array<RemoteUser> remoteUsers;
    EventType kind = EventType::Unknown;
};

template <class T> using EventPointer = krel::shared_ptr<T>;

} // namespace Rurezizer::EventHistory
