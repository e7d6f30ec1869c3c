// The stand-by command URIs: every address is empty, every action unsupported. Registered by the SDK
// module in the ContextFree stage.
#pragma once

#include "krel_service_locator.h"
#include "shared/CommandUri/CommandUriService.h"

namespace Rurezizer::CommandUri {

class CommandUriServiceImpl_Empty final : public CommandUriService {
public:
    // Under CommandUriService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // CommandUriService
    krel::string callUri(krel::string_ref number) override;
    krel::string videoCallUri(krel::string_ref number) override;
    krel::string messageUri(krel::string_ref number) override;
    krel::string emailUri(krel::string_ref address) override;
    krel::string chatUri(krel::string_ref address) override;
    krel::string meetingUri(krel::string_ref address) override;
    krel::string contactUri(krel::string_ref contactId) override;
    bool supportsCall() override;
    bool supportsVideoCall() override;
    bool supportsMessage() override;
    bool supportsEmail() override;
    bool supportsChat() override;
    bool supportsMeeting() override;
    bool supportsContact() override;
};

} // namespace Rurezizer::CommandUri
