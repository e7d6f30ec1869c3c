// Placeholders for the session operations whose parts are not built yet: each does nothing. A part
// that is built deletes its placeholders here and defines the operations in its own source file.

#include "Rtp_Session.h"

namespace Rtp {

bool Session::processTheirSessionDescription(krel::sdp::session_description&, const krel::sdp::session_description&,
                                             std::unique_ptr<StreamInfo>&, std::unique_ptr<StreamInfo>&) {
    return false;
}
void Session::updateStreams(std::unique_ptr<StreamInfo>, std::unique_ptr<StreamInfo>) {}
void Session::applyStreamInfos(std::unique_ptr<StreamInfo>, std::unique_ptr<StreamInfo>) {}
void Session::setHoldState(HoldState) {}

} // namespace Rtp
