// The choice of the local interfaces RTP media may use, and their order, by the user's network-use
// preference (the "wo" key: "off", "on" or "prefer3G"), the call's hint addresses and the current
// network type.
//
// Thread: the caller's; a pure function of its arguments.
#pragma once

#include "Rtp_HintAddresses.h"
#include "krel_net_interface.h"
#include "krel_string.h"
#include "shared/NetworkType.h"

namespace Rurezizer {

// Narrows and orders `interfaces` in place. The rating is the media platform's; until it is in, the
// list is left as the session chose it.
void filterAndSortInterfacesForRtp(krel::network::interface_snapshot& interfaces, krel::string_ref networkUse,
                                   const Rtp::HintAddresses& hints, Network::Type status);

} // namespace Rurezizer
