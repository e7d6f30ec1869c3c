/*
 * Carries a failure's text and code, and builds the full message only when asked, by appending to
 * the caller's string.
 */
#include "shared/WebRTC/LibraryException.h"

namespace WebRTC {

LibraryException::LibraryException(krel::string_ref message, int code) : _message(message), _code(code) {}

LibraryException::LibraryException(const LibraryException& other) noexcept
    : krel::exception(other), _message(), _code(other._code) {
    // A copy that cannot take the text keeps the code; the text is only diagnostic.
    try {
        // The constructor is noexcept, so an exception escaping from here would end the program.
        // After a failure _message stays empty.
        _message = krel::string(other._message.view());
    } catch (...) {
    }
}

LibraryException& LibraryException::operator=(const LibraryException& other) noexcept {
    if (this != &other) {
        krel::exception::operator=(other);
        _code = other._code;
        try {
            _message = krel::string(other._message.view());
        } catch (...) {
            // Clears the old text so that it is not shown beside the newly copied code.
            _message = krel::string();
        }
    }
    return *this;
}

LibraryException::~LibraryException() = default;

void LibraryException::message(krel::string& out) const {
    out.append("WebRTC AEC: ");
    out.append(_message.view());
    out.append(": ");
    out.append(codeText(_code));
}

krel::string_ref LibraryException::codeText(int code) noexcept {
    switch (code) {
    case 0:
        return "AEC3 error";
    case unspecifiedError:
        return "Unspecified error";
    case unsupportedFunction:
        return "Unsupported function";
    case uninitializedInstance:
        return "Uninitialized instance";
    case nullPointer:
        return "Unexpected null pointer";
    case badParameter:
        return "Bad parameter";
    // Also reached by delayClampedWarning (12100), which has no text of its own.
    default:
        return "Unknown error";
    }
}

} // namespace WebRTC
