// libFuzzer target: the international form of a contact's number. Properties: the form is empty or
// "+" followed by a calling code the prefix table knows; the form's own form is itself (a "+"
// number is not rewritten again); a URI text never has one.
// Seeds: the peer texts of country_code_test.cpp.
#include "shared/CountryCode/InternationalNumber.h"

#include "fuzz_support.h"
#include "krel_peer_address.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include <cstdint>
#include <string_view>

namespace {

// No rules: the number's own "+" form decides, and no registry is reached for a rewriting context.
class Detector final : public Rurezizer::CountryCode::DefaultDetector {
public:
    Detector() : DefaultDetector(noRules(), krel::small_string_map()) {}
    bool detect(krel::array_const_ref<char> number, Rurezizer::CountryCode::DetectionResult& result,
                const NumberRewriting::Context*) override {
        return DefaultDetector::detect(number, result, &neutral);
    }

private:
    static const NumberRewriting::Rewriter& noRules() {
        static const NumberRewriting::Rewriter rules;
        return rules;
    }
    const NumberRewriting::Context neutral;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256)
        return 0;
    static Detector detector;
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    const krel::string form = Rurezizer::CountryCode::internationalNumber(text, &detector);
    if (form.empty())
        return 0;
    FUZZ_CHECK(form.view().size() >= 2 && form.view()[0] == '+');
    FUZZ_CHECK(krel::generic_peer_address::parse(krel::string(text)).kind == krel::generic_peer_address::phone_number);
    FUZZ_CHECK(Rurezizer::CountryCode::internationalNumber(form, &detector).view() == form.view());
    return 0;
}
