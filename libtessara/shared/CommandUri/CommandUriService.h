// Command URIs: addresses through which another application on the device carries out a contact's
// actions (calling, messaging, a video call ...) on the SDK's behalf. The desktop has no such
// applications; its service is the stand-by one (Impl/CommandUriServiceImpl_Empty.h), which builds
// no address and supports nothing, so contacts offer only the SDK's own actions.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::CommandUri {

class CommandUriService : public virtual krel::service_base {
public:
    // The address that carries out the action for the contact's number or address; empty when none.
    virtual krel::string callUri(krel::string_ref number) = 0;
    virtual krel::string videoCallUri(krel::string_ref number) = 0;
    virtual krel::string messageUri(krel::string_ref number) = 0;
    virtual krel::string emailUri(krel::string_ref address) = 0;
    virtual krel::string chatUri(krel::string_ref address) = 0;
    virtual krel::string meetingUri(krel::string_ref address) = 0;
    virtual krel::string contactUri(krel::string_ref contactId) = 0;

    // Whether the action can be carried out through a command URI at all.
    virtual bool supportsCall() = 0;
    virtual bool supportsVideoCall() = 0;
    virtual bool supportsMessage() = 0;
    virtual bool supportsEmail() = 0;
    virtual bool supportsChat() = 0;
    virtual bool supportsMeeting() = 0;
    virtual bool supportsContact() = 0;
};

} // namespace Rurezizer::CommandUri
