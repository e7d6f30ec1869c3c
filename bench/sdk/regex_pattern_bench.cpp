// Number rewriting's patterns through Regex::Pattern beside bare RE2 on the same 12-digit numbers:
// whole matches with two groups (the pattern's capture form into a reused list against RE2 matching
// into two reused strings; the plain form against RE2 with the same string outputs and against RE2
// with none) and the first-match replacement (a krel::string changed in place against RE2::Replace
// on a std::string, each copied from the number into a buffer kept for the loop). Every pair is
// checked to give the same answers before either is timed. Goal: at most 1.2 times RE2.

#include "shared/Regex/Pattern.h"

#include <re2/re2.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Rurezizer::Regex::Pattern;

constexpr const char* matchPattern = "00(\\d{2})(\\d{8})";
constexpr const char* replacePattern = "^00(\\d{2})";
constexpr const char* rewrite = "+\\1 ";

// 64 numbers of 12 digits; one in four does not begin with "00" and so matches neither pattern.
const std::vector<std::string>& numbers() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        unsigned seed = 12345;
        for (int i = 0; i < 64; ++i) {
            std::string n = i % 4 == 3 ? "49" : "00";
            for (int d = 0; d < 10; ++d) {
                seed = seed * 1103515245u + 12345u;
                n += static_cast<char>('0' + (seed >> 16) % 10);
            }
            out.push_back(n);
        }
        return out;
    }();
    return list;
}

krel::string_ref view(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

const re2::RE2& bareMatch() {
    static const re2::RE2 re(matchPattern);
    return re;
}
const re2::RE2& bareReplace() {
    static const re2::RE2 re(replacePattern);
    return re;
}

bool bareFullMatch(const std::string& n, std::string& a, std::string& b) {
    return re2::RE2::FullMatch(n, bareMatch(), &a, &b);
}

std::string bareReplaced(const std::string& n) {
    std::string text = n;
    re2::RE2::Replace(&text, bareReplace(), rewrite);
    return text;
}

// The two sides agree on every number, or the run stops.
void checkSame() {
    static const bool checked = [] {
        const Pattern match(matchPattern);
        const Pattern replace(replacePattern);
        for (const std::string& n : numbers()) {
            std::string a, b;
            const bool bare = bareFullMatch(n, a, b);
            krel::array<krel::string> groups;
            const bool captured = match.fullMatch(view(n), groups);
            krel::string ours(view(n));
            (void)replace.replace(ours, rewrite);
            const std::string replaced = bareReplaced(n);
            if (match.fullMatch(view(n)) != bare || captured != bare ||
                (bare && (groups[0] != view(a) || groups[1] != view(b))) || ours != view(replaced)) {
                std::fprintf(stderr, "Regex::Pattern and RE2 disagree on %s\n", n.c_str());
                std::abort();
            }
        }
        return true;
    }();
    (void)checked;
}

void BM_PatternFullMatch(benchmark::State& state) {
    checkSame();
    const Pattern pattern(matchPattern);
    const auto& list = numbers();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern.fullMatch(view(list[i++ & 63])));
    }
}
BENCHMARK(BM_PatternFullMatch);

// The plain algorithm's floor: RE2 parsing both groups into strings, as a match with its captures does.
void BM_PatternFullMatchFloorRe2Captures(benchmark::State& state) {
    checkSame();
    const auto& list = numbers();
    std::size_t i = 0;
    std::string a, b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareFullMatch(list[i++ & 63], a, b));
    }
}
BENCHMARK(BM_PatternFullMatchFloorRe2Captures);

void BM_PatternFullMatchFloorRe2NoOutputs(benchmark::State& state) {
    checkSame();
    const auto& list = numbers();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(re2::RE2::FullMatch(list[i++ & 63], bareMatch()));
    }
}
BENCHMARK(BM_PatternFullMatchFloorRe2NoOutputs);

void BM_PatternFullMatchCaptures(benchmark::State& state) {
    checkSame();
    const Pattern pattern(matchPattern);
    const auto& list = numbers();
    std::size_t i = 0;
    krel::array<krel::string> groups;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern.fullMatch(view(list[i++ & 63]), groups));
    }
}
BENCHMARK(BM_PatternFullMatchCaptures);

void BM_PatternReplace(benchmark::State& state) {
    checkSame();
    const Pattern pattern(replacePattern);
    const auto& list = numbers();
    std::size_t i = 0;
    // The number is copied into a text kept for the loop, as a rewriter reuses its buffer.
    krel::string text;
    text.reserve(32);
    for (auto _ : state) {
        text.assign(view(list[i++ & 63]));
        benchmark::DoNotOptimize(pattern.replace(text, rewrite));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PatternReplace);

void BM_PatternReplaceFloorRe2(benchmark::State& state) {
    checkSame();
    const auto& list = numbers();
    std::size_t i = 0;
    std::string text;
    text.reserve(32);
    for (auto _ : state) {
        text.assign(list[i++ & 63]);
        benchmark::DoNotOptimize(re2::RE2::Replace(&text, bareReplace(), rewrite));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PatternReplaceFloorRe2);

} // namespace
