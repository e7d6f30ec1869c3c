// The SDK's security area behind the facade. It subscribes to the call repository's security
// notices for its whole life; on each it writes the call's "security" record into the call's event,
// tells the media bridge and the observer. Its ZRTP side forwards to the call's security side and to
// the device's ZRTP cache, looking both up at every call.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Security.h"

#include "krel_handle.h"
#include "krel_json.h"

namespace Call {
struct CallSecurityInfo;
}

namespace Rurezizer {

class Implementation::Security final : public Instance::Security, public krel::enable_handle2_disposer {
public:
    class ZRTP;

    explicit Security(Implementation& facade);
    ~Security() override;

    // The "security" record of the two streams, keys sorted as the JSON model keeps them.
    static krel::json::object securityRecord(const ::Call::CallSecurityInfo& info);

private:
    void securityChanged(const EventHistory::CallEvent::Pointer& event);

    Implementation& _facade; // outlives this area
};

class Implementation::Security::ZRTP final : public Instance::Security::ZRTP {
public:
    bool refreshSecurityStatus(const CallEventPointer& call) override;
    bool isSecurityStatusRefreshed(const CallEventPointer& call) override;
    void setSasVerified(const CallEventPointer& call, bool verified) override;
    void togglePbxEnrollment(const CallEventPointer& call) override;
    bool isPbxEnrollmentToggled(const CallEventPointer& call) override;
    krel::string getPeerName(const CallEventPointer& call) override;
    bool setPeerName(const CallEventPointer& call, const krel::string& name) override;
    void clearZrtpCache() override;
};

} // namespace Rurezizer
