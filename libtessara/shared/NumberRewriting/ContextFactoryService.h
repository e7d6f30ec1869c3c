// Builds the facts a number-rewriting evaluation tests for an account (Impl/ContextFactoryServiceImpl.h).
// Without a running registry, callers evaluate with a neutral context (no Wi-Fi name, no default
// country code, no network, no account property, no contact).
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace NumberRewriting {

class ContextFactoryService : public virtual krel::service_base {
public:
    // The context of the default account; the same as contextWithAccountId(DefaultAccountMarker).
    virtual Context defaultContext() = 0;
    // Every provider of the context is set. The providers keep the selector and ask the services
    // each time a rule asks, so a context may be kept; it must not outlive the registry.
    virtual Context contextWithAccountId(const Rurezizer::Account::AccountSelector& account) = 0;

    // The registered service's context for the account id, or the neutral context without the service.
    static Context contextFor(krel::string_ref accountId);
};

} // namespace NumberRewriting
