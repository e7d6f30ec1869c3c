#include "Posix/krel_system_error_Posix.h"

#include <cerrno>
#include <cstring>

namespace krel::posix {

namespace {

// GNU strerror_r returns the text (possibly a static one); the XSI form fills the buffer. Both are
// handled so the build does not depend on which one the headers select.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* message_of(const char* result, const char*) {
    return result;
}

} // namespace

array_const_ref<char> system_error::_domain::name() const noexcept {
    return "ERRNO";
}

void system_error::_domain::code_text(string& out, std::int32_t code) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    char prefix[12] = {'0', 'x'};
    const auto bits = static_cast<std::uint32_t>(code);
    for (int i = 0; i < 8; ++i)
        prefix[2 + i] = hex[(bits >> (28 - 4 * i)) & 0xF];
    prefix[10] = ';';
    prefix[11] = ' ';
    out.append(array_const_ref<char>(prefix, 12));

    char buffer[256] = {};
    const int saved = errno;
    const char* text = message_of(::strerror_r(code, buffer, sizeof(buffer)), buffer);
    errno = saved;
    std::size_t length = text ? std::strlen(text) : 0;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' ||
                          text[length - 1] == '\n'))
        --length;
    if (length == 0) {
        out.append("Cannot obtain error message.");
        return;
    }
    out.append(array_const_ref<char>(text, static_cast<std::int32_t>(length)));
}

const error_domain& system_error::get_domain() noexcept {
    static const _domain* const domain = new _domain;
    return *domain;
}

error_value system_error::last() noexcept {
    return make(errno);
}

} // namespace krel::posix
