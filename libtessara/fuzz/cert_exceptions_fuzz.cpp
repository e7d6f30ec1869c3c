// libFuzzer target: the plain text of the certificate exceptions file over arbitrary bytes.
// Properties:
//  - every fingerprint list read is in byte order without duplicates;
//  - the text written for what was read reads back as the same exceptions, and writing those again
//    gives the same text (the writer's form is a fixed point);
//  - reading the written text on top of what was read changes nothing (loading adds, never doubles).
// Seeds: the text table of certificate_verifier_test.cpp.
#include "shared/Security/Certificates/VerifierBase.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

using Security::Certificates::VerifierBase;

namespace {

std::string_view sv(krel::array_const_ref<char> t) {
    return std::string_view(t.data(), static_cast<std::size_t>(t.size()));
}

bool same(const VerifierBase::Exceptions& a, const VerifierBase::Exceptions& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        const auto& x = a.entry_at(i);
        const auto& y = b.entry_at(i);
        if (sv(x.first.view()) != sv(y.first.view()) || x.second.size() != y.second.size())
            return false;
        for (std::int32_t j = 0; j < x.second.size(); ++j)
            if (sv(x.second[j].view()) != sv(y.second[j].view()))
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const krel::array_const_ref<char> input(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    VerifierBase::Exceptions read;
    VerifierBase::parseExceptionsText(input, read);
    for (const auto& [host, list] : read)
        for (std::int32_t j = 1; j < list.size(); ++j)
            FUZZ_CHECK(sv(list[j - 1].view()) < sv(list[j].view()));

    const krel::string written = VerifierBase::exceptionsText(read);
    VerifierBase::Exceptions again;
    VerifierBase::parseExceptionsText(written.view(), again);
    FUZZ_CHECK(same(read, again));
    FUZZ_CHECK(sv(VerifierBase::exceptionsText(again).view()) == sv(written.view()));

    VerifierBase::parseExceptionsText(written.view(), read);
    FUZZ_CHECK(same(read, again));
    return 0;
}
