// The country-code rules a user has by default ("00" and the trunk "0" to "+" forms) and a detector
// over them with the default formatting map: shared by the detector's fuzz target and its benchmark.
#pragma once

#include "krel_small_string_map.h"
#include "krel_xml_tree.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include <string_view>

namespace country_code_fixture {

inline const NumberRewriting::Rewriter& defaultRules() {
    static const NumberRewriting::Rewriter loaded = [] {
        krel::xml::tree document;
        (void)document.parse(krel::string_ref(
            "<rewriting><rule><conditions><condition type='startsWith' param='00'/></conditions><actions>"
            "<action type='replace' param='+'/></actions></rule><rule><conditions><condition type='startsWith' "
            "param='0'/></conditions><actions><action type='replace' param='+%defaultCC%'/></actions></rule>"
            "</rewriting>"));
        NumberRewriting::Rewriter r;
        r.loadFromXml(document);
        return r;
    }();
    return loaded;
}

// "+" printed by one group of one character, as the shared keys' default.
inline krel::small_string_map defaultIddFormatting() {
    krel::small_string_map idd;
    idd.set(krel::string("+"), krel::string(std::string_view("1\0\0", 3)));
    return idd;
}

inline Rurezizer::CountryCode::DefaultDetector& defaultDetector() {
    static Rurezizer::CountryCode::DefaultDetector made(defaultRules(), defaultIddFormatting());
    return made;
}

} // namespace country_code_fixture
