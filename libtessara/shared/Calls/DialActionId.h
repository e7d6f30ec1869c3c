// A dial-action identifier, held as its text ("autoCall", "off", "options", "text", "gsmCall",
// "gsmOptions", ...).
#pragma once

#include "krel_string.h"

namespace Rurezizer::DialAction {

struct Id {
    krel::string text;

    friend bool operator==(const Id& a, const Id& b) noexcept { return a.text.view() == b.text.view(); }
};

} // namespace Rurezizer::DialAction
