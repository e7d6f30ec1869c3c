// The "%{}" formatter and the shortest double digits beside snprintf and std::to_chars, on the same
// values in the same run. Run: build/release/bench/krel_bench --benchmark_filter=Format
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "detail/krel_dragon4_reference.h"
#include "krel_float_digits.h"
#include "krel_formatter.h"

namespace {

// The static local is filled on the first call and shared afterwards, and the seed is fixed, so
// the integer benchmarks of one run read the same values in the same order. The size has to stay a
// power of two, because callers wrap with a mask: 1023 & 1023 is the last element and 1024 & 1023
// is 0 again.
const std::vector<std::int64_t>& int_values() {
    static const std::vector<std::int64_t> values = [] {
        std::mt19937_64 random(1);
        std::vector<std::int64_t> v(1024);
        // The shift count runs from 0 to 59, so at least 5 and at most 64 random bits are left
        // before the sign is picked.
        for (auto& x : v) {
            // Mixed lengths: most log and protocol numbers are short.
            x = static_cast<std::int64_t>(random() >> (random() % 60)) * (random() % 2 ? 1 : -1);
        }
        return v;
    }();
    return values;
}

// The exponent, not the value, is uniform, so magnitudes spread evenly over the decades from 1e-10
// to 1e10, with both signs and no zero, infinity or NaN. About a third of the values lie below
// 0.0005 and therefore round to zero at three decimals. The size must match the 1023 mask used by
// the callers.
const std::vector<double>& double_values() {
    static const std::vector<double> values = [] {
        std::mt19937_64 random(2);
        std::uniform_real_distribution<double> exponent(-10.0, 10.0);
        std::vector<double> v(1024);
        for (auto& x : v) {
            x = std::pow(10.0, exponent(random)) * (random() % 2 ? 1 : -1);
        }
        return v;
    }();
    return values;
}

void BM_FormatInt_krel(benchmark::State& state) {
    krel::string out;
    out.reserve(64);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        krel::format(out, "%{}", int_values()[i++ & 1023]);
        // The barrier makes the compiler treat the text as used; without it the formatting could
        // be dropped as dead work.
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatInt_krel);

void BM_FormatInt_snprintf(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // The cast is needed because "%lld" demands exactly long long, while std::int64_t is plain
        // long on some platforms. The longest result is 20 characters and a terminator, well
        // inside the 64 bytes.
        std::snprintf(out, sizeof out, "%lld", static_cast<long long>(int_values()[i++ & 1023]));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatInt_snprintf);

void BM_FormatInt_to_chars(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // std::to_chars writes no terminator and returns the end of the text, so this end pointer
        // is what is kept alive.
        auto result = std::to_chars(out, out + sizeof out, int_values()[i++ & 1023]);
        benchmark::DoNotOptimize(result.ptr);
    }
}
BENCHMARK(BM_FormatInt_to_chars);

void BM_FormatHexWidth_krel(benchmark::State& state) {
    krel::string out;
    out.reserve(64);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        // The cast keeps the low 32 bits, so negative values are formatted too: -1 becomes
        // FFFFFFFF. The snprintf benchmark narrows in the same way and gets the same numbers.
        krel::format(out, "%{08X}", static_cast<std::uint32_t>(int_values()[i++ & 1023]));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatHexWidth_krel);

void BM_FormatHexWidth_snprintf(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // The width of 8 with zero padding gives eight digits for every 32-bit value, for example
        // 0000002A for 42.
        std::snprintf(out, sizeof out, "%08X", static_cast<unsigned>(int_values()[i++ & 1023]));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatHexWidth_snprintf);

void BM_FormatLine_krel(benchmark::State& state) {
    krel::string out;
    out.reserve(128);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        // Only the id changes from one iteration to the next; the two strings and the port are
        // constants, as in the snprintf twin. Change both format strings together or the two stop
        // being comparable.
        krel::format(out, "Session %{} port %{5d} state %{} id %{08X}", "call-1", 5060, "active",
                     static_cast<std::uint32_t>(int_values()[i++ & 1023]));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatLine_krel);

void BM_FormatLine_snprintf(benchmark::State& state) {
    char out[128];
    std::size_t i = 0;
    for (auto _ : state) {
        // The width of 5 pads the port to " 5060", so a line comes to 50 characters and fits the
        // buffer without truncation.
        std::snprintf(out, sizeof out, "Session %s port %5d state %s id %08X", "call-1", 5060, "active",
                      static_cast<unsigned>(int_values()[i++ & 1023]));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatLine_snprintf);

// Shortest round-trip text of a double.
void BM_FormatDoubleShortest_krel(benchmark::State& state) {
    krel::string out;
    out.reserve(64);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        krel::format(out, "%{}", double_values()[i++ & 1023]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatDoubleShortest_krel);

void BM_FormatDoubleShortest_snprintf17g(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // The printf family has no shortest form. Seventeen significant digits are enough to read
        // any double back exactly, but are often more than needed: 0.1 comes out as
        // 0.10000000000000001.
        std::snprintf(out, sizeof out, "%.17g", double_values()[i++ & 1023]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatDoubleShortest_snprintf17g);

void BM_FormatDoubleShortest_to_chars(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // Without a precision argument std::to_chars yields the fewest digits that read back to
        // the same double; the scientific flag fixes the layout, so 1234.5 becomes 1.2345e+03.
        auto result =
            std::to_chars(out, out + sizeof out, double_values()[i++ & 1023], std::chars_format::scientific);
        benchmark::DoNotOptimize(result.ptr);
    }
}
BENCHMARK(BM_FormatDoubleShortest_to_chars);

// Three decimals, as statistics and SDP values are written.
void BM_FormatDoubleFixed3_krel(benchmark::State& state) {
    krel::string out;
    out.reserve(64);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        krel::format(out, "%{.3f}", double_values()[i++ & 1023]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatDoubleFixed3_krel);

void BM_FormatDoubleFixed3_snprintf(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        std::snprintf(out, sizeof out, "%.3f", double_values()[i++ & 1023]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatDoubleFixed3_snprintf);

void BM_FormatDoubleFixed3_to_chars(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        // With fixed and a precision of 3 the result is rounded rather than shortest: 1234.5678
        // becomes 1234.568. The largest magnitudes need a sign, 11 digits, a point and 3 decimals,
        // 16 characters in all.
        auto result =
            std::to_chars(out, out + sizeof out, double_values()[i++ & 1023], std::chars_format::fixed, 3);
        benchmark::DoNotOptimize(result.ptr);
    }
}
BENCHMARK(BM_FormatDoubleFixed3_to_chars);

// The digit generator alone against std::to_chars's shortest digits, and the plain multiword
// generator it falls back on (what every value cost before the fast paths).
template <class Generator> void shortest_digits(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The generator is built anew for each value, so splitting the double and the set-up count
        // towards the time along with the digits.
        Generator digits(krel::hidden::split_float(double_values()[i++ & 1023]),
                         krel::hidden::digit_mode::free_format);
        std::int32_t sum = 0;
        // A negative digit marks the end and is tested before it is added, so it never reaches the
        // sum. Summing makes every digit used without storing any text.
        for (auto d = digits.next_digit(); d.digit >= 0; d = digits.next_digit()) {
            sum += d.digit;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_ShortestDigits_dragon4(benchmark::State& state) {
    shortest_digits<krel::hidden::double_digits>(state);
}
BENCHMARK(BM_ShortestDigits_dragon4);

// Runs the same loop as the dragon4 benchmark, so the generator type is the only difference
// between the two results.
void BM_ShortestDigits_reference(benchmark::State& state) {
    shortest_digits<krel::hidden::reference_double_digits>(state);
}
BENCHMARK(BM_ShortestDigits_reference);

// Digits rounded to three decimals, as "%{.3f}" asks for them.
template <class Generator> void fixed3_digits(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The cutoff of -3 is a decimal position, not a digit count: digits stop at the
        // thousandths however large the value is.
        Generator digits(krel::hidden::split_float(double_values()[i++ & 1023]),
                         krel::hidden::digit_mode::absolute_cutoff, -3);
        std::int32_t sum = 0;
        for (auto d = digits.next_digit(); d.digit >= 0; d = digits.next_digit()) {
            sum += d.digit;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Fixed3Digits_dragon4(benchmark::State& state) {
    fixed3_digits<krel::hidden::double_digits>(state);
}
BENCHMARK(BM_Fixed3Digits_dragon4);

void BM_Fixed3Digits_reference(benchmark::State& state) {
    fixed3_digits<krel::hidden::reference_double_digits>(state);
}
BENCHMARK(BM_Fixed3Digits_reference);

// The overload without a format picks the shorter of fixed and scientific text, so 100000 becomes
// 1e+05 while 0.5 stays 0.5. It also writes sign, point and exponent, which the digit loops above
// leave out.
void BM_ShortestDigits_to_chars(benchmark::State& state) {
    char out[64];
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = std::to_chars(out, out + sizeof out, double_values()[i++ & 1023]);
        benchmark::DoNotOptimize(result.ptr);
    }
}
BENCHMARK(BM_ShortestDigits_to_chars);

} // namespace
