// The session's tick (every 200 ms on the shared ticker): incoming source addresses, one ICE check
// per stream, and the updated offer that a concluded ICE asks of the controlling agent.

#include "Rtp_Session_IceLink.h"

namespace Rtp {

void Session::onTick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networks.onTick();
}

void Session::Networks::onTick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_session.natTraversal().UseIncomingMediaAddressForOutgoingMedia) {
        refreshIncomingAddresses(_session._audio);
        refreshIncomingAddresses(_session._video);
    }
    if (!_ice)
        return;
    // The checks are paced by this tick itself: one per stream and tick.
    _ice->sendPendingChecks();
    if (_ice->updateOurOfferFlag() && _session._state == State::NotInTransaction) {
        _ice->clearUpdateOurOffer();
        _session.setState(State::PreparingOurOffer);
        _session._negotiation.finishOurOffer();
    }
}

} // namespace Rtp
