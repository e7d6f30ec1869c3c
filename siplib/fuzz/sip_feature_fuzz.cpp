// libFuzzer target: media feature values as peers put them in Contact parameters.
//
// Properties: scanning never fails outside the grammar's own refusal; a stored set written as Contact
// parameters reads back with the same tags and, for tokens, booleans and strings, the same values
// (numbers are written with six decimals, so only their kind and relation must survive).
#include "sip/sip_feature_tags.h"
#include "sip/sip_message.h"

#include "siplib_fuzz_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const krel::array_const_ref<char> value(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    Sip::feature_set set;
    Sip::add_feature(set, "sip.methods", value);
    Sip::add_feature(set, "x.custom", value);
    if (set.empty())
        return 0;
    SIPLIB_FUZZ_CHECK(set.size() == 2);
    Sip::tree contact("Contact");
    Sip::write_contact_features(set, contact);
    Sip::feature_set back;
    Sip::read_contact_features(back, contact);
    SIPLIB_FUZZ_CHECK(back.size() == set.size());
    for (const auto& e : set) {
        const Sip::feature_value_list* again = back.find(e.name.view());
        SIPLIB_FUZZ_CHECK(again != nullptr);
        // A single true boolean is written without a value and reads back as TRUE.
        if (e.values.size() == 1 && e.values[0].kind == Sip::feature_value::boolean &&
            e.values[0].positive == e.values[0].truth) {
            SIPLIB_FUZZ_CHECK(Sip::has_boolean_value(back, e.name.view(), true));
            continue;
        }
        SIPLIB_FUZZ_CHECK(again->size() == e.values.size());
        for (std::int32_t i = 0; i < e.values.size(); ++i) {
            const Sip::feature_value& a = e.values[i];
            const Sip::feature_value& b = (*again)[i];
            SIPLIB_FUZZ_CHECK(a.kind == b.kind && a.positive == b.positive);
            if (a.kind == Sip::feature_value::numeric)
                SIPLIB_FUZZ_CHECK(a.relation == b.relation);
            else
                SIPLIB_FUZZ_CHECK(a == b);
        }
    }
    return 0;
}
