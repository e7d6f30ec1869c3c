// The facade's security area: media security of calls and ZRTP trust.
//
// Every call event of a call with a security side carries its streams' security under the JSON key
// "security" (the event's transient data), refreshed whenever the call re-reads it, and the observer
// hears of each refresh (onSecurityStatusChanged).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/EventHistory/Event.h"
#include "shared/Interface/Instance.h"

#include "krel_string.h"

#include <memory>

namespace Rurezizer {

class Instance::Security {
public:
    class ZRTP;

    virtual ~Security();

    // Built with the area and owned by it.
    std::unique_ptr<ZRTP> zrtp;
};

// Each operation names its call by the call's history event. Without such a call (never made, buried,
// or the SDK stopped) or without a security side it changes nothing and answers false or empty.
// The trust marks live in the device's ZRTP cache under the peer's ZID, so they outlast the call.
class Instance::Security::ZRTP {
public:
    using CallEventPointer = EventHistory::CallEvent::Pointer;

    virtual ~ZRTP();

    // Established calls only: the call announces its security again; false in any other state.
    virtual bool refreshSecurityStatus(const CallEventPointer& call) = 0;
    virtual bool isSecurityStatusRefreshed(const CallEventPointer& call) = 0;
    // Established or ended calls only. Verifying first makes the secret this call agreed on the
    // peer's retained one.
    virtual void setSasVerified(const CallEventPointer& call, bool verified) = 0;
    // Established or ended calls only: trusts the peer (and marks it verified), or withdraws both.
    virtual void togglePbxEnrollment(const CallEventPointer& call) = 0;
    virtual bool isPbxEnrollmentToggled(const CallEventPointer& call) = 0;
    // Empty when the cache has no entry for the call's peer.
    virtual krel::string getPeerName(const CallEventPointer& call) = 0;
    // Marks the peer verified, then names it; false when the cache has no entry for the peer.
    virtual bool setPeerName(const CallEventPointer& call, const krel::string& name) = 0;
    // Forgets every peer: deletes the cache file and starts an empty cache.
    virtual void clearZrtpCache() = 0;
};

} // namespace Rurezizer
