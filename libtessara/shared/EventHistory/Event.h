// The part of an event-history event that the services outside the history read: the account it
// belongs to and its remote users. Events are shared: an EventPointer holds one.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::EventHistory {

struct Event {
    krel::string accountId;
    krel::array<RemoteUser> remoteUsers;
};

template <class T> using EventPointer = krel::shared_ptr<T>;

} // namespace Rurezizer::EventHistory
