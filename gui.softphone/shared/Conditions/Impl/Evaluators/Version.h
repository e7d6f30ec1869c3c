// The version of a "version" condition: major, minor and patch, unsigned 16-bit each, compared in that
// order. Its text is one to three components separated by "."; each, with white space around it
// trimmed, is a decimal number from 0 to 65535 filling the whole component; missing trailing
// components are 0 ("2" is 2.0.0). Four components, an empty one or any other character: no version.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Conditions::Evaluator {

struct Version {
    std::uint16_t major = 0, minor = 0, patch = 0;

    static krel::optional<Version> parse(krel::string_ref text) noexcept;
    friend auto operator<=>(const Version&, const Version&) = default;
};

} // namespace Rurezizer::Conditions::Evaluator
