// The kind of an account and the "type" texts of the account document's root that name it.
//
// Reading compares exactly, letter case included: "sip" and the empty text (a missing attribute
// reads as empty) are SIP, "xmpp" and "gsm" their kinds, anything else Unknown. Writing gives the
// empty text for SIP and "?" for Unknown, so every Unknown kind shares the text "?".
#pragma once

#include <cstdint>

#include "krel_array.h"

namespace Rurezizer::Account {

enum class Kind : std::int32_t {
    Unknown = 0,
    Sip = 1,
    Xmpp = 2,
    Gsm = 3,
};

// The kind a "type" text names.
Kind kindFromTypeText(krel::array_const_ref<char> type) noexcept;
// The "type" text written for a kind; also the key of every per-kind table.
krel::array_const_ref<char> typeTextOf(Kind kind) noexcept;

} // namespace Rurezizer::Account
