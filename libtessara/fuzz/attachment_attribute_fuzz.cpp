// libFuzzer target: the stored attachment and call texts the event history reads back.
// Properties, for the input as one stored value:
//  - "contentLength" reads as a length exactly when the strict integer reader accepts the whole
//    text in the signed 64-bit range, with its value, and a length written back reads the same;
//  - an "encryptionKey" that reads as bytes is written again as Base64 that reads back to the
//    same bytes;
//  - "callDuration" reads as the C library's strtod of the text in the C locale, and a finite
//    duration written back reads within the six written decimals;
//  - a path accepted as an attachment file (roots "/" and "/tmp") is rooted, written exactly as the
//    input and holds no "." or ".." segment.
// Seeds: the attachment and call tables of the event tests.
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/EventAttachment.h"

#include "fuzz_support.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace Rurezizer::EventHistory;

void checkLength(krel::string_ref text) {
    EventAttachment attachment;
    attachment.setAttribute(EventAttachment::contentLengthKey, text);
    std::int64_t strict = 0;
    const bool accepted = parseStrictInteger(strict, text, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
    const krel::optional<std::int64_t> length = attachment.contentLength();
    FUZZ_CHECK(length.has_value() == accepted);
    if (!accepted)
        return;
    FUZZ_CHECK(*length == strict);
    EventAttachment again;
    again.setContentLength(strict);
    again.cachedContentLength.reset();
    FUZZ_CHECK(again.contentLength() && *again.contentLength() == strict);
}

void checkKey(krel::string_ref text) {
    EventAttachment attachment;
    attachment.setAttribute(EventAttachment::encryptionKeyKey, text);
    krel::optional<krel::array<unsigned char>> key = attachment.encryptionKey();
    if (!key)
        return;
    const krel::array<unsigned char> bytes = *key;
    EventAttachment again;
    again.setEncryptionKey(key);
    const krel::optional<krel::array<unsigned char>> back = again.encryptionKey();
    if (bytes.empty()) {
        FUZZ_CHECK(!back);
        return;
    }
    FUZZ_CHECK(back && back->size() == bytes.size());
    for (std::int32_t i = 0; i < bytes.size(); ++i)
        FUZZ_CHECK((*back)[i] == bytes[i]);
}

void checkDuration(krel::string_ref text, const std::string& terminated) {
    Event::Pointer event = Event::create(EventType::Call);
    CallEvent& call = static_cast<CallEvent&>(*event);
    call.setAttribute(CallEvent::callDurationKey, text);
    const double read = callDuration(call);
    char* end = nullptr;
    const double reference = std::strtod(terminated.c_str(), &end);
    const double expected = end == terminated.c_str() ? 0 : reference;
    FUZZ_CHECK((std::isnan(read) && std::isnan(expected)) || read == expected);
    if (!std::isfinite(read))
        return;
    setCallDuration(call, read);
    // Six decimals are written; reading back rounds once more to the nearest double.
    const double ulp = std::nextafter(std::fabs(read), std::numeric_limits<double>::infinity()) - std::fabs(read);
    FUZZ_CHECK(std::fabs(callDuration(call) - read) <= 5e-7 + 2 * ulp);
}

void checkPath(krel::string_ref text) {
    static const krel::array<krel::filesystem2::path> roots = [] {
        krel::array<krel::filesystem2::path> out;
        out.push_back(krel::filesystem2::path(krel::string_ref("/")));
        out.push_back(krel::filesystem2::path(krel::string_ref("/tmp")));
        return out;
    }();
    static const ScopedAttachmentFolders scoped(roots);
    EventAttachment attachment;
    attachment.setAttribute(EventAttachment::contentPathKey, text);
    const krel::optional<krel::filesystem2::path> file = attachment.contentPath();
    if (!file)
        return;
    FUZZ_CHECK(isAttachmentFilePath(*file, roots));
    FUZZ_CHECK(!text.empty() && text[0] == '/');
    FUZZ_CHECK(file->to_string() == text);
    for (const krel::string& segment : file->segments())
        FUZZ_CHECK(segment != krel::string_ref(".") && segment != krel::string_ref(".."));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const krel::string_ref text(input.data(), static_cast<std::int32_t>(input.size()));
    checkLength(text);
    checkKey(text);
    checkDuration(text, input);
    checkPath(text);
    return 0;
}
