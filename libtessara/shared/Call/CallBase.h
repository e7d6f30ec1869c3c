// The SDK's call object, as far as the registration agents hand it around: they return owned calls
// from placing and reading incoming calls; the call model gives it its body.
//
// The operations below answer inert values here: the call kinds override those they support.
#pragma once

#include "krel_string.h"
#include "shared/Call/CallState.h"

namespace Call {

class SipPushed;

class Base {
public:
    virtual ~Base();

    // What the incoming-call tracking entry records; the call kinds that know it override these.
    virtual krel::string remoteNumber() const { return {}; }
    // Video in either direction.
    virtual bool hasVideo() const { return false; }

    virtual State::Type state() const { return State::Unknown; }
    // Whether the call was cancelled now (false when it was over already or cannot be cancelled).
    virtual bool cancelAsMissed() { return false; }
    virtual bool cancelAsAnsweredElsewhere() { return false; }
    virtual void hangUp(krel::string_ref reason) { (void)reason; }
    // The placeholder of a pushed call; null for every other kind.
    virtual SipPushed* asSipPushed() noexcept { return nullptr; }
};

} // namespace Call
