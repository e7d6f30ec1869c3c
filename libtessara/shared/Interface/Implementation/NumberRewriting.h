// The SDK's number-rewriting area behind the facade: the context's rule sets and the accounts'
// rules, evaluated by NumberRewriting::Rewriter.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Contacts.h"
#include "shared/Interface/NumberRewriting.h"

namespace Rurezizer {

class Implementation::Contacts::NumberRewriting final : public Instance::Contacts::NumberRewriting {
public:
    NumberRewriting() = default;
    ~NumberRewriting() override;

    const krel::xml::tree& rules(const AccountSelector& account) override;
    bool setRules(const AccountSelector& account, const krel::xml::tree& rules) override;
    Result rewrite(const AccountSelector& account, krel::string_ref number) override;
    const krel::xml::tree& incomingRules() override;
    bool setIncomingRules(const krel::xml::tree& rules) override;
    krel::string rewriteIncoming(krel::string_ref number) override;

private:
    // The main and the incoming-call rules as last rendered: what rules() and incomingRules() hand out,
    // so that a reference stays valid until the next call of the same operation.
    krel::xml::tree _renderedMain;
    krel::xml::tree _renderedIncoming;
};

} // namespace Rurezizer
