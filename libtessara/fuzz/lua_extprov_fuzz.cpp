// libFuzzer target: an external-provisioning script and the account it runs against.
//
// Input: the account's settings document, NUL, the script (no NUL: the whole input is the script,
// run against a small fixed account). Seeds: the tables of tests/lua_context_test.cpp. Properties:
//  - the evaluation never outlives its limits: it ends within the time limit plus a margin, so no
//    library loop escapes the instruction count and the clock (a run that escaped would be seen
//    here, or as a libFuzzer time-out);
//  - the answer is null or well typed: every field an element without children whose name is an
//    ASCII XML name, whose text and priority hold no character XML cannot carry, and which carries
//    "source" "extProv" with a priority;
//  - the answer's XML text reads back as an equal tree, so a script cannot rewrite the settings
//    document it is merged into.
#include "fuzz_support.h"
#include "lua_run_limits.h"

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Lua/Impl/LuaServiceImpl.h"
#include "shared/Mergeable/MergedTree.h"

namespace {

using namespace Rurezizer;

bool isAsciiName(const krel::stable_array<char>& name) {
    if (name.empty())
        return false;
    for (std::int32_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(i > 0 && other))
            return false;
    }
    return true;
}

bool isXmlText(const krel::stable_array<char>& text) {
    for (std::int32_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

void run(krel::string_ref input) {
    std::int32_t nul = 0;
    while (nul < input.size() && input[nul] != '\0')
        ++nul;
    krel::xml::tree document;
    krel::string_ref script = input;
    if (nul < input.size()) {
        if (!document.parse(input.sub(0, nul)))
            return;
        script = input.sub(nul + 1);
    } else if (!document.parse(krel::string_ref("<account><username>alice</username><host priority=\"10\">pbx</host></account>"))) {
        return;
    }
    const auto account = Mergeable::mergedTreeFromXml(document);

    Lua::LuaServiceImpl service(fuzz::luaLimits());
    const auto result = fuzz::withinLuaTimeLimit([&] { return service.evaluateExtProv(script, *account); });
    if (!result)
        return;

    const krel::xml::tree& root = result->root();
    FUZZ_CHECK(fuzz::view(root.name.view()) == "account");
    for (const krel::xml::tree& field : root.nodes) {
        FUZZ_CHECK(isAsciiName(field.name));
        FUZZ_CHECK(field.nodes.empty());
        FUZZ_CHECK(isXmlText(field.data));
        FUZZ_CHECK(fuzz::view(field.attributes.value_of("source").view()) == "extProv");
        FUZZ_CHECK(!field.attributes.value_of("priority").empty());
        for (const krel::xml::attribute& attribute : field.attributes) {
            const std::string_view name = fuzz::view(attribute.name.view());
            FUZZ_CHECK(name == "priority" || name == "source");
            FUZZ_CHECK(isXmlText(attribute.value));
        }
    }
    const krel::string text = krel::xml::to_string(root);
    krel::xml::tree reread;
    // As the settings storage reads its file: leaf texts kept exactly.
    FUZZ_CHECK(reread.parse_keeping_leaf_text(text.view()));
    FUZZ_CHECK(reread == root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    run(fuzz::chars(data, size));
    return 0;
}
