#pragma once

// Expat feeding krel's tree builder: the reference reader that the XML and settings benchmarks set the
// library's own parser against, building the same krel::xml::tree.

#include "krel_xml_tree.h"

#include <expat.h>

#include <string_view>

namespace krel_bench {

// The text's tree into `out`; false (and `out` untouched) when Expat refuses the text.
inline bool expat_tree(std::string_view text, krel::xml::tree& out) {
    krel::xml::tree_builder builder;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &builder);
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* name, const XML_Char** attributes) {
            auto& b = *static_cast<krel::xml::tree_builder*>(d);
            b.element_begin(name);
            for (const XML_Char** a = attributes; *a; a += 2)
                b.attribute(a[0], a[1]);
        },
        [](void* d, const XML_Char* name) { static_cast<krel::xml::tree_builder*>(d)->element_end_named(name); });
    XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
        static_cast<krel::xml::tree_builder*>(d)->characters(krel::array_const_ref<char>(s, len));
    });
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok || !builder.root())
        return false;
    out.swap(*builder.root());
    return true;
}

} // namespace krel_bench
