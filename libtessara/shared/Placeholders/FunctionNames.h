// The functions of the placeholder language by name. The resolver tests a name against them in the
// order of the enumeration; "gmt_unix_timestamp" and "gmtUnixTimestamp" name the same function.
// Names compare exactly, letter case included.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>
#include <string_view>

namespace Rurezizer::Placeholders {

enum class Function : std::int32_t {
    Sha1,
    Sha256,
    Md5,
    Base64,
    Replace,
    Lower,
    Upper,
    Store, // its argument splits at the first "="
    Load,
    Nonce, // its argument is a signed 32-bit integer
    GmtUnixTimestamp,
};

struct FunctionNames {
    Function function;
    std::string_view names[2]; // the second empty unless the function has two names
};

inline constexpr FunctionNames functionNames[] = {
    {Function::Sha1, {"sha1"}},
    {Function::Sha256, {"sha256"}},
    {Function::Md5, {"md5"}},
    {Function::Base64, {"base64"}},
    {Function::Replace, {"replace"}},
    {Function::Lower, {"lower"}},
    {Function::Upper, {"upper"}},
    {Function::Store, {"store"}},
    {Function::Load, {"load"}},
    {Function::Nonce, {"nonce"}},
    {Function::GmtUnixTimestamp, {"gmt_unix_timestamp", "gmtUnixTimestamp"}},
};

// The function of that name, or none.
krel::optional<Function> functionNamed(krel::string_ref name) noexcept;

} // namespace Rurezizer::Placeholders
