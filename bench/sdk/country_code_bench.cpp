// Country detection of history numbers beside libphonenumber on the same 10,000 numbers: our detect
// (the country-code rules, the prefix trie and the display form) against libphonenumber's Parse and
// GetRegionCodeForNumber, each with its state kept for the loop as a caller would (the detector and
// the rewriting context; the PhoneNumberUtil singleton and a reused PhoneNumber). The numbers are "+"
// forms under rows both sides place in the same country; every number's country is checked equal
// before either is timed. Goal: at most the time of libphonenumber.

#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/CountryCode/CountryCodePrefixTable.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include "../../libtessara/fuzz/country_code_rules.h"

#include <benchmark/benchmark.h>
#include <phonenumbers/phonenumberutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Rurezizer::CountryCode::DefaultDetector;
using Rurezizer::CountryCode::DetectionResult;
using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

DefaultDetector& detector() { return country_code_fixture::defaultDetector(); }

const NumberRewriting::Context& context() {
    static const NumberRewriting::Context made = [] {
        NumberRewriting::Context c;
        c.setDefaultCountryCode([] { return krel::string("41"); });
        return c;
    }();
    return made;
}

std::string region(const std::string& number, PhoneNumber& parsed) {
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    std::string code;
    if (util.Parse(number, "ZZ", &parsed) == PhoneNumberUtil::NO_PARSING_ERROR)
        util.GetRegionCodeForNumber(parsed, &code);
    return code;
}

// 10,000 numbers: rows' prefixes padded with pseudo-random digits to twelve characters, kept where
// libphonenumber names the row's own country.
const std::vector<std::string>& numbers() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        unsigned seed = 2026;
        PhoneNumber parsed;
        while (out.size() < 10000) {
            for (const Rurezizer::CountryCode::PrefixRow* row = Rurezizer::CountryCode::prefixTable();
                 row->prefix != nullptr && out.size() < 10000; ++row) {
                if (row->countryCode[0] == '\0')
                    continue;
                std::string n = std::string("+") + row->prefix;
                while (n.size() < 12) {
                    seed = seed * 1103515245u + 12345u;
                    n += static_cast<char>('0' + (seed >> 16) % 10);
                }
                DetectionResult ours;
                if (detector().detect(krel::string(std::string_view(n)), ours, &context()) &&
                    std::string(ours.countryCode.view()) == region(n, parsed))
                    out.push_back(n);
            }
        }
        return out;
    }();
    return list;
}

void checkSame() {
    static const bool same = [] {
        PhoneNumber parsed;
        for (const std::string& n : numbers()) {
            DetectionResult ours;
            if (!detector().detect(krel::string(std::string_view(n)), ours, &context()) ||
                std::string(ours.countryCode.view()) != region(n, parsed) || ours.formattedNumber.empty()) {
                std::fprintf(stderr, "country of %s differs\n", n.c_str());
                return false;
            }
        }
        return true;
    }();
    if (!same)
        std::abort();
}

void BM_DetectAndFormat(benchmark::State& state) {
    checkSame();
    std::vector<krel::string> texts;
    for (const std::string& n : numbers())
        texts.emplace_back(std::string_view(n));
    for (auto _ : state) {
        for (const krel::string& n : texts) {
            DetectionResult result;
            benchmark::DoNotOptimize(detector().detect(n, result, &context()));
            benchmark::DoNotOptimize(result.formattedNumber.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_DetectAndFormat)->Unit(benchmark::kMillisecond);

void BM_DetectFloorLibphonenumber(benchmark::State& state) {
    checkSame();
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    std::string code;
    for (auto _ : state) {
        for (const std::string& n : numbers()) {
            benchmark::DoNotOptimize(util.Parse(n, "ZZ", &parsed));
            util.GetRegionCodeForNumber(parsed, &code);
            benchmark::DoNotOptimize(code.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numbers().size()));
}
BENCHMARK(BM_DetectFloorLibphonenumber)->Unit(benchmark::kMillisecond);

} // namespace
