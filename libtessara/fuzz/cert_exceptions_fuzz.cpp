// libFuzzer target: the plain text of the certificate exceptions file. The input is read as the text
// that decryption yields; properties:
//  - what the reader keeps is well formed: every host has at least one fingerprint, the lists are in
//    ascending byte order without duplicates, and no kept text holds a line feed, "=", or (in a
//    fingerprint) ",", or blanks at its ends;
//  - writing the map and reading the text back gives the same map, and writing that gives the same
//    text (a round trip through the writer).
// Seeds: the plain-text table of certificate_verifier_test.cpp.
#include "shared/Security/Certificates/VerifierBase.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using Security::Certificates::ExceptionMap;
using Security::Certificates::VerifierBase;

std::string_view viewOf(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

bool blankAtEnds(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    return !s.empty() && (blank(s.front()) || blank(s.back()));
}

// Entry by entry, by the bytes (the library's == is ambiguous for nested arrays under C++20).
bool sameMap(const ExceptionMap& a, const ExceptionMap& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        const auto& x = a.entry_at(i);
        const auto& y = b.entry_at(i);
        if (viewOf(x.first.view()) != viewOf(y.first.view()) || x.second.size() != y.second.size())
            return false;
        for (std::int32_t j = 0; j < x.second.size(); ++j)
            if (viewOf(x.second[j].view()) != viewOf(y.second[j].view()))
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    ExceptionMap first;
    VerifierBase::parseExceptions(text, first);
    for (const auto& entry : first) {
        const std::string_view host = viewOf(entry.first.view());
        FUZZ_CHECK(host.find('\n') == std::string_view::npos && host.find('=') == std::string_view::npos);
        FUZZ_CHECK(!blankAtEnds(host));
        FUZZ_CHECK(!entry.second.empty());
        for (std::int32_t i = 0; i < entry.second.size(); ++i) {
            const std::string_view f = viewOf(entry.second[i].view());
            FUZZ_CHECK(!f.empty() && !blankAtEnds(f));
            FUZZ_CHECK(f.find_first_of(",=\n") == std::string_view::npos);
            if (i > 0)
                FUZZ_CHECK(viewOf(entry.second[i - 1].view()) < f);
        }
    }
    const krel::string written = VerifierBase::formatExceptions(first);
    ExceptionMap second;
    VerifierBase::parseExceptions(written.view(), second);
    FUZZ_CHECK(sameMap(second, first));
    FUZZ_CHECK(viewOf(VerifierBase::formatExceptions(second).view()) == viewOf(written.view()));
    return 0;
}
