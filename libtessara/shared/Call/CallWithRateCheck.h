// The rate check of a call (the price per minute the account's rate service reports). Calls over
// an engine call carry it so that the registration agents and the repository find it on every
// call; the check itself belongs to the rate feature, not built into this class yet.
#pragma once

namespace Call {

class CallWithRateCheck {
public:
    virtual ~CallWithRateCheck() = default;
};

} // namespace Call
