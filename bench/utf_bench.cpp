// UTF-8 <-> UTF-16 conversion speed, ours beside ICU's u_strFromUTF8 / u_strToUTF8, on the same
// texts: ASCII, accented Latin, CJK and emoji-heavy chat text, about 16 KiB of UTF-8 each.

#include "krel_convert.h"
#include "krel_utf.h"

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

namespace {

std::string make_text(int kind) {
    const char* sample = "";
    switch (kind) {
    case 0:
        sample = "The quick brown fox jumps over the lazy dog. 0123456789 ";
        break;
    case 1:
        sample = "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBEslu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 "
                "\xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1"
                "belsk\xC3\xA9 \xC3\xB3"
                "dy; Gr\xC3\xBC\xC3\x9F"
                "e! ";
        break;
    case 2:
        sample = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7"
                "\xE3\x81\x99\xE3\x80\x82\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xE3\x80\x82";
        break;
    default:
        sample = "ok \xF0\x9F\x98\x80\xF0\x9F\x91\x8D see you \xF0\x9F\x8E\x89\xF0\x9F\x8E\x89 at 8 ";
    }
    std::string text;
    while (text.size() < 16 * 1024)
        text += sample;
    return text;
}

const char* const kind_names[] = {"ascii", "latin", "cjk", "emoji"};

void set_counters(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetLabel(kind_names[state.range(0)]);
}

void Utf8ToUtf16_Krel(benchmark::State& state) {
    const std::string text = make_text(static_cast<int>(state.range(0)));
    const krel::array_const_ref<char> in(text.data(), static_cast<std::int32_t>(text.size()));
    for (auto _ : state) {
        krel::array<char16_t> wide;
        krel::utf::utf16_pair_writer writer(wide);
        auto cursor = krel::utf::decoder::over<krel::utf::utf8_form>(in);
        krel::convert::hidden::utf8_to_wide(writer, cursor);
        benchmark::DoNotOptimize(wide.data());
    }
    set_counters(state, text.size());
}

void Utf8ToUtf16Bytes_KrelConvert(benchmark::State& state) {
    const std::string text = make_text(static_cast<int>(state.range(0)));
    const krel::array_const_ref<char> in(text.data(), static_cast<std::int32_t>(text.size()));
    for (auto _ : state) {
        krel::string out;
        benchmark::DoNotOptimize(
            krel::convert::append_converted(out, krel::encoding::utf16le, in, krel::encoding::utf8, 0xFFFD));
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, text.size());
}

void Utf8ToUtf16_Icu(benchmark::State& state) {
    const std::string text = make_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<UChar> out(text.size() + 1);
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(length);
    }
    set_counters(state, text.size());
}

std::u16string to_utf16(const std::string& text) {
    std::u16string out(text.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

void Utf16ToUtf8_Krel(benchmark::State& state) {
    const std::string text = make_text(static_cast<int>(state.range(0)));
    const std::u16string wide = to_utf16(text);
    const krel::array_const_ref<char> in(reinterpret_cast<const char*>(wide.data()),
                                         static_cast<std::int32_t>(wide.size() * 2));
    for (auto _ : state) {
        krel::string out;
        auto cursor = krel::utf::decoder::over<krel::utf::utf16le_form>(in);
        benchmark::DoNotOptimize(krel::convert::hidden::utf16le_to_utf8(out, cursor));
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, text.size());
}

void Utf16ToUtf8_Icu(benchmark::State& state) {
    const std::string text = make_text(static_cast<int>(state.range(0)));
    const std::u16string wide = to_utf16(text);
    for (auto _ : state) {
        std::string out(wide.size() * 3 + 1, '\0');
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(),
                           static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &status);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(length);
    }
    set_counters(state, text.size());
}

BENCHMARK(Utf8ToUtf16_Krel)->DenseRange(0, 3);
BENCHMARK(Utf8ToUtf16Bytes_KrelConvert)->DenseRange(0, 3);
BENCHMARK(Utf8ToUtf16_Icu)->DenseRange(0, 3);
BENCHMARK(Utf16ToUtf8_Krel)->DenseRange(0, 3);
BENCHMARK(Utf16ToUtf8_Icu)->DenseRange(0, 3);

} // namespace
