// Resolvers that answer placeholders at once. A resolver list asks its resolvers in order and takes
// the first answer.
#pragma once

#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Rurezizer::Placeholders {

class SynchronousResolver {
public:
    virtual ~SynchronousResolver() = default;

    // The placeholder's text, or empty when this resolver has no answer for that name and scope.
    virtual krel::optional<krel::stable_array<char>> resolve(krel::string_ref name,
                                                              const krel::optional<krel::stable_array<char>>& scope) = 0;
};

} // namespace Rurezizer::Placeholders
