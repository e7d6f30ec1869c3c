// A failure of the audio-processing library behind the echo-canceller wrappers: what failed and the
// library's result code, in the codes the wrappers speak (12000 and up; see codeText).
//
// Its text is "WebRTC AEC: " + message + ": " + the code's text, for example
// "WebRTC AEC: Failed to set echo mode: Bad parameter".
#pragma once

#include "krel_exception.h"
#include "krel_string.h"

namespace WebRTC {

class LibraryException : public krel::exception {
public:
    // Result codes of the echo cancellers.
    static constexpr int unspecifiedError = 12000;
    static constexpr int unsupportedFunction = 12001;
    static constexpr int uninitializedInstance = 12002;
    static constexpr int nullPointer = 12003;
    static constexpr int badParameter = 12004;
    // A delay outside 0..500 ms was clamped; the block was still processed. A warning, never raised.
    static constexpr int delayClampedWarning = 12100;

    LibraryException(krel::string_ref message, int code);
    LibraryException(const LibraryException& other) noexcept;
    LibraryException& operator=(const LibraryException& other) noexcept;
    ~LibraryException() override;

    void message(krel::string& out) const override;

    krel::string_ref what() const noexcept { return _message.view(); }
    int code() const noexcept { return _code; }

    // "AEC3 error" (0), "Unspecified error", "Unsupported function", "Uninitialized instance",
    // "Unexpected null pointer", "Bad parameter" (12000..12004), "Unknown error" for any other.
    static krel::string_ref codeText(int code) noexcept;

private:
    krel::string _message;
    int _code;
};

} // namespace WebRTC
