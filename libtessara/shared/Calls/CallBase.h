// The SDK's call object, as far as the registration agents hand it around: they return owned calls
// from placing and reading incoming calls; the call model gives it its body.
#pragma once

#include "krel_string.h"

namespace Call {

class Base {
public:
    virtual ~Base();

    // What the incoming-call tracking entry records; the call kinds that know it override these.
    virtual krel::string remoteNumber() const { return {}; }
    // Video in either direction.
    virtual bool hasVideo() const { return false; }
};

} // namespace Call
