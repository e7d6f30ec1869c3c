// The SDK's call object, as far as the registration agents hand it around: they return owned calls
// from placing and reading incoming calls; the call model gives it its body.
#pragma once

namespace Call {

class Base {
public:
    virtual ~Base();
};

} // namespace Call
