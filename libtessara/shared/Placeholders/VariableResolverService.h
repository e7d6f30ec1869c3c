// The values of placeholder variables: what the placeholder service substitutes for a %name% or a
// %scope:name% of a templated text. The caller's own resolver answers first; what it does not know
// comes from the built-in variables (identifiers, versions, platform, locale, mobile network, push
// tokens, the default account) or, under a scope, from an account's properties ("account") or the
// global memory ("global"). See Impl/VariableResolverServiceImpl.h for the names.
//
// A value is asked for now (an optional text) or as a belt that follows the sources: absent means
// "no value", a present empty text is a value.
//
// Thread: the SDK's main thread; no lock.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/Placeholders/ReactiveResolver.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Placeholders {

using OptionalText = krel::optional<krel::stable_array<char>>;
using TextBelt = krel::belts::belt<OptionalText>;

class VariableResolverService : public virtual krel::service_base {
public:
    // The caller's answer when it has one (null resolver: none), else the built-in one.
    virtual OptionalText resolve(const Account::AccountSelector& account, const krel::shared_ptr<SynchronousResolver>& resolver,
                                 krel::string_ref name, const OptionalText& scope) = 0;
    // The caller's answer while it has one, the built-in value while it has none; delivers absent
    // where nothing is known. Never an empty belt.
    virtual TextBelt resolveOnBelt(const Account::AccountSelector& account, const krel::shared_ptr<ReactiveResolver>& resolver,
                                   krel::string_ref name, const OptionalText& scope) = 0;
};

} // namespace Rurezizer::Placeholders
