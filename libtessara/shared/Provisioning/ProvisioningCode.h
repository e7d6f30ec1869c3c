// A provisioning code as typed by the user: "ACME*" matches every code that begins with "ACME", and
// a "?" separates the code from a suffix handed on as it is.
#pragma once

#include "krel_string.h"

namespace Rurezizer::Provisioning {

struct Code {
    krel::string fullText;
    // The part before the first "?" holds a "*".
    bool wildcard = false;
    // The part before the first "?" up to its first "*", upper case.
    krel::string prefix;
    // The part before the first "?", upper case.
    krel::string code;
    // The part after the first "?" (empty when there is none).
    krel::string suffix;

    static Code fromText(krel::string_ref text);

    friend bool operator==(const Code& a, const Code& b) noexcept { return a.fullText.view() == b.fullText.view(); }
};

} // namespace Rurezizer::Provisioning
