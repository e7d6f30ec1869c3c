// Builds the facts a number-rewriting evaluation tests for an account. The SDK module registers a
// reduced implementation (Impl/ContextFactoryServiceImpl.h); without a running registry, callers
// evaluate with a neutral context (no Wi-Fi name, no default country code, no network, no account
// property).
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace NumberRewriting {

class ContextFactoryService : public virtual krel::service_base {
public:
    // The context of the default account.
    virtual Context defaultContext() = 0;
    virtual Context contextWithAccountId(krel::string_ref accountId) = 0;

    // The registered service's context for the account, or the neutral context without the service.
    static Context contextFor(krel::string_ref accountId);
};

} // namespace NumberRewriting
