#pragma once

// The session's ICE coordinator as the session names it: Rtp::Session::Ice is the coordinator of
// Rtp_Session_Ice.h itself, so the session's parts and its tests reach the coordinator's state
// (credentials, candidates, check lists, selected pairs) through session.ice() and nothing keeps a
// second copy of it.

#include "Rtp_Session.h"
#include "Rtp_Session_Ice.h"

namespace Rtp {

class Session::Ice final : public Private::SessionIce {
public:
    using SessionIce::SessionIce;
};

} // namespace Rtp
