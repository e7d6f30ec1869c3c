// Placeholders for the session operations whose parts are not built yet: each does nothing. A part
// that is built deletes its placeholders here and defines the operations in its own source file.

#include "Rtp_Session.h"

namespace Rtp {

void Session::prepareOurOffer() {}
void Session::processTheirOffer(const krel::sdp::session_description&) {}
void Session::processTheirOffer(const krel::sdp::session_description&, bool) {}
void Session::processTheirAnswer(const krel::sdp::session_description&, const krel::sdp::session_description&, bool,
                                 bool) {}
void Session::ourOfferFailed(const krel::sdp::session_description&) {}
std::unique_ptr<krel::sdp::session_description> Session::takeOurAnswer() { return nullptr; }
void Session::networkParametersChanged() {}
void Session::noNetworkTimeout() {}
void Session::setDesiredMedia(std::uint32_t) {}
void Session::setStateError(krel::error_value, krel::string_ref, krel::string_ref) {}
void Session::finishOurOffer() {}
void Session::finishOurAnswer() {}
void Session::handlePendingChanges() {}
void Session::concludeEarlySession(bool) {}

void Session::initializeNetworks() {}
void Session::someNetworkChanged() {}
void Session::updateIceFromTheirDescription(const krel::sdp::session_description*, const StreamInfo*,
                                            const StreamInfo*, const krel::sdp::session_description&) {}
void Session::resetIce() {}
void Session::onTick() {}

void Session::updateStatusReports() {}

} // namespace Rtp
