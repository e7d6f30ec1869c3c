// The media-security side of a call (ZRTP marks, SAS, the peer's name). Calls over an engine call
// carry it so that the repository and the screens can ask every call the same way; what it records
// is filled in by the security feature, which this part of the call model does not hold yet.
#pragma once

namespace Call {

class CallWithSecurity {
public:
    virtual ~CallWithSecurity() = default;
};

} // namespace Call
