#include "Posix/krel_system_error_Posix.h"

#include "krel_string.h"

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

bool append_error_message(string& out, int code) {
    char buffer[256] = {};
    const int saved = errno;
    const char* text = message_of(::strerror_r(code, buffer, sizeof(buffer)), buffer);
    errno = saved;
    std::size_t length = text ? std::strlen(text) : 0;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' ||
                          text[length - 1] == '\n'))
        --length;
    if (length == 0)
        return false;
    out.append(array_const_ref<char>(text, static_cast<std::int32_t>(length)));
    return true;
}

} // namespace krel::posix
