// Resolvers that answer placeholders as values that follow changes: a caller that keeps a templated
// text current (a URL shown while an account's settings change) hands one to the variable resolver.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Rurezizer::Placeholders {

class ReactiveResolver {
public:
    virtual ~ReactiveResolver() = default;

    // The placeholder's text as it changes; empty while this resolver has no answer for that name and
    // scope. Never an empty belt.
    virtual krel::belts::belt<krel::optional<krel::stable_array<char>>>
    resolveOnBelt(krel::string_ref name, const krel::optional<krel::stable_array<char>>& scope) = 0;
};

} // namespace Rurezizer::Placeholders
