// The smart-contacts service: the current single sign-on token from the SSO service, clients from
// the network service (both held weakly), the invitation address from the SDK context's invitation
// web-service description ("invitationCreated"). No state between calls besides those.
//
// Registered unconditionally by the SDK module in the ContextFree stage.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Net/NetworkService.h"
#include "shared/SSO/SSOService.h"
#include "shared/SmartContacts/SmartContactsService.h"

namespace Rurezizer::SmartContacts {

class SmartContactsServiceImpl final : public SmartContactsService {
public:
    // The base address of the invitation web service; empty when there is none.
    using BaseAddress = krel::callback<krel::string()>;

    // The address of the current SDK context's description.
    SmartContactsServiceImpl();
    explicit SmartContactsServiceImpl(BaseAddress baseAddress);

    // Under SmartContactsService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // The URL of the current context's invitation description; empty without a context or one.
    static krel::string contextBaseAddress();

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // SmartContactsService
    krel::shared_ptr<Invite::Request> invite(const krel::array<krel::string>& invitees, const krel::string& message,
                                             Invite::Request::Completion completion) override;

private:
    BaseAddress mBaseAddress;
    krel::weak_ptr<SSO::SSOService> mSso;
    krel::weak_ptr<Net::NetworkService> mNetwork;
};

} // namespace Rurezizer::SmartContacts
