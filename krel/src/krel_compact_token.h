// Compact web tokens (the compact serialisation of RFC 7519 / RFC 7515: base64url header, ".",
// base64url payload, optionally "." and a base64url signature) split and decoded so that their
// claims can be read. Only the form is checked: the signature is never verified, so nothing read
// here may be trusted for anything but deciding when to ask the issuer again (an expiry, say).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_json.h"
#include "krel_string.h"

namespace krel::json {

inline constexpr std::int32_t compact_token_ok = 0;
inline constexpr std::int32_t compact_token_malformed = 2;

// Reads a token of one dot (no signature) or two. The header must decode (base64url, padding and
// white space allowed, every character used) to a JSON dictionary; the payload and the signature must
// be well-formed base64url (krel::base64::is_valid). On success returns compact_token_ok, replaces
// `header` and appends the decoded payload bytes to `payload` (the caller parses them); otherwise
// returns compact_token_malformed and leaves both alone. Any thread; no state.
[[nodiscard]] std::int32_t read_compact_token(krel::array_const_ref<char> token, dict& header,
                                              krel::string& payload);

} // namespace krel::json
