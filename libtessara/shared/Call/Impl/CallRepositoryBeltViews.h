// Two reads of the call repository that answer with belts rather than values, composed from the
// repository storage's belts and the groups' id belts; they keep no state of their own.
//
// Building a belt takes no lock and computes nothing; each subscriber gets its own chain, torn down
// when its handle is released. A chain holds the storage's producers and the records it follows, so
// it may outlive the storage (it then hears nothing more).
//
// Two timings meet here. The storage's arrays of calls and groups, and the debounce that folds a
// burst of id changes, emit from posted messages after the repository operation returned; a call's
// group belt, a group's calls belt and its id belt emit at once, inside the operation. So a call
// joining or leaving the followed group, or the followed call moving, reaches the subscriber inside
// the operation, and a group that stops being live, or takes another id, at the next loop turn.
//
// Thread: the main thread (the message loop's, which also runs the debounce's messages).
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/Impl/CallRepositoryStorage.h"
#include "shared/EventHistory/Event.h"

namespace Call {

using CallArray = krel::array<krel::shared_ptr<const Base>>;

// The calls of the live group whose id is `groupId`, in joining order, as they change; the empty
// array while no live group has that id. Repeats of the same calls in the same order are dropped;
// a chain that completes without a value gives the empty array first. `dispatcher` runs the
// debounce (the default message loop when empty).
krel::belts::belt<CallArray> allCallsInGroupOnBelt(const RepositoryStorage& storage, krel::string groupId,
                                                  krel::shared_ptr<krel::message::dispatcher> dispatcher = {});

// The id of the live group of the call with that event, as it changes; empty while the call is not
// live or has no group. Repeats are dropped.
krel::belts::belt<krel::optional<krel::string>>
groupWithCallOnBelt(const RepositoryStorage& storage, Rurezizer::EventHistory::CallEvent::Pointer event);

} // namespace Call
