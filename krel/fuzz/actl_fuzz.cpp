// libFuzzer target: lexes, parses and renders one template against one root value.
//
// Input: the template's bytes, optionally followed by a NUL byte and the root value as JSON text (a root
// that does not read is null). The filter table holds the built-in filters and the test suite's filters of
// every shape. A rendering may fail with a syntax or run-time error, and a filter's typed reader may throw
// krel::json::parse_exception past it; anything else (a crash, a sanitizer report, a hang, another
// exception) is a finding.
//
//     cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DSOFTPHONE_FUZZ=ON \
//         -DSOFTPHONE_TESTS=OFF -DSOFTPHONE_BENCH=OFF
//     cmake --build build/fuzz --target actl_fuzz actl_fuzz_corpus
//     ./build/fuzz/krel/fuzz/actl_fuzz -dict=krel/fuzz/actl.dict -max_total_time=120 -timeout=30 \
//         build/fuzz/krel/fuzz/actl_corpus
#include "actl_test_cases.h"
#include "krel_actl.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const krel::actl::filter_table& fuzz_filters() {
    static const krel::actl::filter_table filters = [] {
        krel::actl::filter_table table;
        krel::actl::add_builtin_filters(table);
        actl_test::add_test_filters(table);
        return table;
    }();
    return filters;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000)
        return -1;
    const char* bytes = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::int32_t>(size);
    const void* separator = std::memchr(bytes, 0, size);
    const std::int32_t text_length =
        separator ? static_cast<std::int32_t>(static_cast<const char*>(separator) - bytes) : length;

    krel::json2::object root;
    if (separator) {
        krel::json2::object read;
        if (krel::json2::object::parse(
                read, krel::array_const_ref<char>(bytes + text_length + 1, length - text_length - 1)))
            root = std::move(read);
    }
    try {
        const auto rendered =
            krel::actl::render(krel::array_const_ref<char>(bytes, text_length), root, fuzz_filters());
        krel::string text;
        if (rendered)
            text.append(rendered.value());
        else
            krel::format(text, "%{}", rendered.error());
    } catch (const krel::json::parse_exception&) {
    }
    return 0;
}
