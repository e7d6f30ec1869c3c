// The choice of the local interfaces RTP media may use, and their order, by the user's network-use
// preference (the "wo" key: "off", "on" or "prefer3G") and the call's hint addresses.
//
// Thread: the caller's; no state. The route look-up runs on the caller's thread too (an interface
// detector's operations belong to its owner's thread, which is the engine's, where sessions run).
#pragma once

#include "Rtp_HintAddresses.h"
#include "krel_net_interface.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <functional>

namespace Rurezizer {

// The local interface the system would use towards a destination (the unspecified address: the
// default route), as an address whose host is the interface's name; the empty address when there is
// none.
using LocalInterfaceLookup = std::function<krel::network::address(const krel::network::address& destination)>;
// A custom rating that may change the sorted list; called last.
using InterfaceRatingCallback = std::function<void(krel::network::interface_snapshot& interfaces)>;

// The look-up over an interface detector; with none every look-up finds nothing.
LocalInterfaceLookup localInterfaceLookup(krel::shared_ptr<krel::network::interface_detector_base> detector);

// Narrows and orders `interfaces` in place:
//  - only interfaces that are up and not loopback stay;
//  - with "on", or when signalling runs over a loopback address, cellular ones (and tunnels over
//    cellular, or over an unknown kind while a cellular interface is present) are dropped;
//  - the rest are rated against the hint interface (the one towards the media peer, else the
//    signalling one: our signalling address, else the route towards the signalling peer, else the
//    default route): a same-address match, then a same-family one, rate higher; "prefer3G" turns
//    the preference towards cellular. Equal ratings keep their order.
// Every step is logged at Info level with the field "State".
void filterAndSortInterfacesForRtp(krel::network::interface_snapshot& interfaces, krel::string_ref networkUse,
                                   const Rtp::HintAddresses& hints, const LocalInterfaceLookup& route,
                                   const InterfaceRatingCallback& rating = {});

} // namespace Rurezizer
