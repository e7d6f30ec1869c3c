// libFuzzer target: both JSON models' readers and writers, and JSON path.
//
// Input: a selector byte (fuzz_seed_support.h; the high bit asks for indented output), then the text.
//  - lenient: the first model's reader; what it read, written and read again, writes the same text;
//  - shared: the shared reader into the second model; written and read again, the value is equal;
//  - into first: the shared reader into the first model; written by the shared writer and read again,
//    the text written is the same;
//  - path: path text, NUL, a document. The compiling constructor accepts exactly the texts try_parse
//    reads whole, and evaluation either selects values or raises the path's own syntax error.
// Each reader may refuse its text; a reader that fails to read back what a writer wrote is a finding.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_json2_path.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "krel_json_parser.h"

#include <cstring>

namespace {

void lenient(krel::array_const_ref<char> text, bool indented) {
    const krel::array_const_ref<char> indentation = indented ? "  " : "";
    krel::json::object first;
    if (!krel::json::object::parse(first, text))
        return;
    const krel::string written = krel::json::format(first, indentation);
    krel::json::object second;
    FUZZ_CHECK(krel::json::object::parse(second, written.view()));
    const krel::string rewritten = krel::json::format(second, indentation);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void shared(krel::array_const_ref<char> text, bool indented) {
    krel::json2::object first;
    krel::array_const_ref<char> rest;
    if (!krel::json2::object::parse(first, text, &rest))
        return;
    krel::json2::format_options options;
    options.width = indented ? 2 : 0;
    krel::string written;
    krel::json2::format(written, first, options);
    krel::json2::object second;
    krel::array_const_ref<char> after;
    FUZZ_CHECK(krel::json2::object::parse(second, written.view(), &after));
    for (const char c : after)
        FUZZ_CHECK(c == ' ' || c == '\n' || c == '\t' || c == '\r');
    // A NaN never equals itself, but the writer turns doubles without JSON form into null.
    FUZZ_CHECK(second == first || fuzz::view(written).find("null") != std::string_view::npos);
    krel::string rewritten;
    krel::json2::format(rewritten, second, options);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void into_first(krel::array_const_ref<char> text, bool indented) {
    krel::json::object first;
    if (!krel::json2::parse_json_object(first, text))
        return;
    krel::json2::format_options options;
    options.width = indented ? 2 : 0;
    krel::string written;
    krel::json2::format_json_object(written, first, options);
    krel::json::object second;
    FUZZ_CHECK(krel::json2::parse_json_object(second, written.view()));
    krel::string rewritten;
    krel::json2::format_json_object(rewritten, second, options);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void path(krel::array_const_ref<char> input) {
    const void* separator = std::memchr(input.data(), 0, static_cast<std::size_t>(input.size()));
    const std::int32_t path_length =
        separator ? static_cast<std::int32_t>(static_cast<const char*>(separator) - input.data()) : input.size();
    const krel::array_const_ref<char> text(input.data(), path_length);

    krel::json2::object root;
    if (separator) {
        krel::json2::object read;
        if (krel::json2::object::parse(
                read, krel::array_const_ref<char>(input.data() + path_length + 1, input.size() - path_length - 1)))
            root = std::move(read);
    }

    krel::json2::path parsed;
    krel::array_const_ref<char> rest;
    const bool whole = krel::json2::path::try_parse(parsed, text, &rest) && rest.empty();
    bool compiled = true;
    try {
        const krel::json2::path checked(text);
        FUZZ_CHECK(checked.segments.size() == parsed.segments.size());
    } catch (const krel::syntax_error_exception&) {
        compiled = false;
    }
    FUZZ_CHECK(compiled == whole);
    if (!whole)
        return;
    krel::array<krel::json2::object> results;
    try {
        krel::json2::evaluate_path(results, root, parsed);
    } catch (const krel::syntax_error_exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const bool indented = (data[0] & 0x80) != 0;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    switch ((data[0] & 0x7F) % fuzz_seed::json_selectors) {
    case fuzz_seed::json_lenient:
        lenient(text, indented);
        break;
    case fuzz_seed::json_shared:
        shared(text, indented);
        break;
    case fuzz_seed::json_into_first:
        into_first(text, indented);
        break;
    case fuzz_seed::json_path:
        path(text);
        break;
    }
    return 0;
}
