#include "shared/Media/RtpInterfaceFilter.h"

namespace Rurezizer {

void filterAndSortInterfacesForRtp(krel::network::interface_snapshot&, krel::string_ref, const Rtp::HintAddresses&,
                                   Network::Type) {}

} // namespace Rurezizer
