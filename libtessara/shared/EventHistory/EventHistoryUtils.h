// Small helpers of the event history: the custom SIP headers an event carries for the requests
// built from it, and the names of directions.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}

namespace Rurezizer::EventHistory {

// The SDK's shared preference keys, or null outside the stages that hold them (tests of the history
// alone, a context going away): the callers then use their defaults.
PreferenceKeys::LibtessaraSharedKeys* sharedKeysOrNull() noexcept;

// One node (name = header name, data = text) for each member of the transient "customHeaders"
// object whose value is a text, in member order; other members are skipped. The handle is released
// (which may write the event).
krel::xml::node_list addCustomHeaders(Event::Pointer&& event);

// "Unspecified", "Incoming", "Outgoing"; "<invalid>" for any other value.
krel::array_const_ref<char> directionName(std::uint32_t direction) noexcept;

} // namespace Rurezizer::EventHistory
