// libFuzzer target: MIME content types, dispositions and parameter lists, and multipart bodies.
//
// Input: a selector byte (fuzz_seed_support.h), then the text; multipart reads "boundary NUL body".
//  - content type and disposition: a value read and written is read again into the same value and
//    writes the same text;
//  - parameter list: reading never raises and keeps the names it reports;
//  - multipart: a body read with a boundary and written with it reads back to the same preamble, parts
//    and epilogue, and the stream form delivers exactly the bytes the written form holds.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_mime.h"
#include "krel_multipart.h"
#include "krel_multipart_stream.h"
#include "krel_read_all.h"

#include <cstring>

namespace {

bool same_parameters(const krel::mime::parameters& a, const krel::mime::parameters& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!(a[i].name.view() == b[i].name.view()) || !(a[i].value.view() == b[i].value.view()))
            return false;
    return true;
}

void content_type(krel::array_const_ref<char> text) {
    krel::mime::content_type first;
    if (!first.parse(text))
        return;
    krel::string written;
    first.append_to(written);
    krel::mime::content_type second;
    FUZZ_CHECK(second.parse(written.view()));
    FUZZ_CHECK(fuzz::view(second.type) == fuzz::view(first.type));
    FUZZ_CHECK(fuzz::view(second.subtype) == fuzz::view(first.subtype));
    krel::string rewritten;
    second.append_to(rewritten);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void content_disposition(krel::array_const_ref<char> text) {
    krel::mime::content_disposition first;
    if (!first.parse(text))
        return;
    krel::string written;
    first.append_to(written);
    if (written.empty())
        return; // a value that is no token writes nothing
    krel::mime::content_disposition second;
    FUZZ_CHECK(second.parse(written.view()));
    FUZZ_CHECK(fuzz::view(second.value) == fuzz::view(first.value));
    krel::string rewritten;
    second.append_to(rewritten);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void parameter_list(krel::array_const_ref<char> text) {
    krel::mime::parameters list;
    (void)list.parse(text);
    for (const auto& p : list)
        FUZZ_CHECK(list.find(p.name.view()) != nullptr);
}

bool same_multipart(const krel::mime::multipart& a, const krel::mime::multipart& b) {
    if (!(a.preamble.view() == b.preamble.view()) || !(a.epilogue.view() == b.epilogue.view()) ||
        a.parts.size() != b.parts.size())
        return false;
    for (std::int32_t i = 0; i < a.parts.size(); ++i)
        if (!same_parameters(a.parts[i]->headers, b.parts[i]->headers) ||
            !(a.parts[i]->body.view() == b.parts[i]->body.view()))
            return false;
    return true;
}

void multipart(krel::array_const_ref<char> input) {
    const void* separator = std::memchr(input.data(), 0, static_cast<std::size_t>(input.size()));
    if (!separator)
        return;
    const std::int32_t boundary_length = static_cast<std::int32_t>(static_cast<const char*>(separator) - input.data());
    const krel::array_const_ref<char> boundary(input.data(), boundary_length);
    const krel::array_const_ref<char> body(input.data() + boundary_length + 1, input.size() - boundary_length - 1);

    krel::mime::multipart first;
    if (!first.parse(body, boundary))
        return;
    krel::string written;
    try {
        first.format(written, boundary);
    } catch (const krel::general_exception&) {
        return; // a boundary or header the writer refuses
    }
    krel::mime::multipart second;
    FUZZ_CHECK(second.parse(written.view(), boundary));
    FUZZ_CHECK(same_multipart(first, second));

    krel::deserializer2 stream = first.format_and_stream(boundary);
    krel::string streamed;
    FUZZ_CHECK(krel::append_all(stream, streamed));
    FUZZ_CHECK(fuzz::view(streamed) == fuzz::view(written));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % fuzz_seed::mime_selectors) {
    case fuzz_seed::mime_content_type:
        content_type(text);
        break;
    case fuzz_seed::mime_content_disposition:
        content_disposition(text);
        break;
    case fuzz_seed::mime_parameters:
        parameter_list(text);
        break;
    case fuzz_seed::mime_multipart:
        multipart(text);
        break;
    }
    return 0;
}
