// The session's tick (every 200 ms on the shared ticker): incoming source addresses, one ICE check
// per stream, and the updated offer that a concluded ICE asks of the controlling agent.

#include "Rtp_Session_IceLink.h"

namespace Rtp {

void Session::onTick() {
    if (natTraversal().UseIncomingMediaAddressForOutgoingMedia) {
        refreshIncomingAddresses(_audio);
        refreshIncomingAddresses(_video);
    }
    if (!_ice)
        return;
    // The checks are paced by this tick itself: one per stream and tick.
    _ice->sendPendingChecks();
    if (_ice->updateOurOfferFlag() && _state == State::NotInTransaction) {
        _ice->clearUpdateOurOffer();
        setState(State::PreparingOurOffer);
        finishOurOffer();
    }
}

} // namespace Rtp
