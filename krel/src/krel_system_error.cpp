/*
 * Turns errno values into error values of one shared domain and writes their text, the hexadecimal
 * code first and then the system's message.
 */
#include "krel_system_error.h"

#include "Posix/krel_system_error_Posix.h"
#include "krel_string.h"

#include <cerrno>

namespace krel {

array_const_ref<char> system_error::_domain::name() const noexcept {
    return "ERRNO";
}

void system_error::_domain::code_text(string& out, std::int32_t code) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    char prefix[12] = {'0', 'x'};
    const auto bits = static_cast<std::uint32_t>(code);
    // Highest digit first: code 2 comes out as 0x00000002.
    for (int i = 0; i < 8; ++i)
        prefix[2 + i] = hex[(bits >> (28 - 4 * i)) & 0xF];
    prefix[10] = ';';
    prefix[11] = ' ';
    out.append(array_const_ref<char>(prefix, 12));
    if (!posix::append_error_message(out, code))
        out.append("Cannot obtain error message.");
}

const error_domain& system_error::get_domain() noexcept {
    // Created on first use and not deleted, so references to it stay valid during static
    // destruction.
    static const _domain* const domain = new _domain;
    return *domain;
}

error_value system_error::last() noexcept {
    return make(errno);
}

} // namespace krel
