// libFuzzer target: web-service definitions read from configuration documents of arbitrary bytes.
// Properties:
//  - the method and the timeout agree with reference readings of their texts (a method name in any
//    letter case and nothing else; a whole decimal number that fits 32 bits, else 0);
//  - the definition written back as entries of a new document reads again as the same definition.
// Seeds: the method, timeout and full-definition tables of context_web_services_test.cpp.
#include "shared/WebService/DefinitionReader.h"

#include "fuzz_support.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

using Rurezizer::WebService::Definition;

namespace {

// Folds only the ASCII letters A to Z and passes other bytes through unchanged, so the result does
// not depend on the locale.
std::string lowered(std::string_view t) {
    std::string out;
    for (const char c : t)
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The first child whose name matches without regard to case.
std::string text(const krel::xml::tree& root, const std::string& name) {
    for (std::int32_t i = 0; i < root.nodes.size(); ++i)
        if (lowered(fuzz::view(root.nodes[i].name.view())) == lowered(name))
            return std::string(fuzz::view(root.nodes[i].data.view()));
    // A missing child gives the same empty text as an empty one, so the reference readings below
    // turn both into no method and a timeout of 0.
    return {};
}

// The position in the list plus one is the enum value, so "Post" is folded to "post", found at
// index 1 and returned as value 2. The list must keep the order of Definition::Method. The whole
// text has to match: "get " with a trailing space gives None.
Definition::Method referenceMethod(const std::string& t) {
    const std::string lower = lowered(t);
    const char* const names[] = {"get", "post", "put", "head", "delete", "patch"};
    for (int i = 0; i < 6; ++i)
        if (lower == names[i])
            return static_cast<Definition::Method>(i + 1);
    return Definition::Method::None;
}

std::uint32_t referenceTimeout(const std::string& t) {
    // One leading sign is skipped. An empty text or a sign alone leaves no digits and reads as 0.
    std::size_t i = t.empty() ? 0 : (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size())
        return 0;
    std::uint64_t value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(t[i] - '0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is. 4294967295 is accepted, while
        // 4294967296 makes the whole text read as 0.
        if (value > 0xffffffffULL)
            return 0;
    }
    // The text is not empty here, since that case returned above, so t[0] is valid. "-5" gives 0,
    // and "+5" gives 5.
    return t[0] == '-' && value != 0 ? 0 : static_cast<std::uint32_t>(value);
}

void put(krel::xml::tree& root, const std::string& name, krel::array_const_ref<char> value) {
    std::string upper;
    for (const char c : name)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    root.add_node(krel::stable_array<char>(fuzz::chars(upper)), krel::stable_array<char>(value));
}

// Each field compared here needs a matching put in the round trip below; without one, the
// definition read back would lack that value and the check could fail on good input.
bool same(const Definition& a, const Definition& b) {
    return a.url == b.url.view() && a.postData == b.postData.view() && a.contentType == b.contentType.view() &&
           a.customHeaders == b.customHeaders.view() && a.method == b.method && a.timeout == b.timeout &&
           a.authUsername == b.authUsername.view() && a.authPassword == b.authPassword.view() &&
           a.authType == b.authType.view() && a.builtInBody == b.builtInBody.view() && a.logging == b.logging &&
           a.badTokenStatusCode == b.badTokenStatusCode.view() && a.logOutStatusCode == b.logOutStatusCode.view() &&
           a.replacementMissingCode == b.replacementMissingCode.view();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::xml::tree root;
    // Bytes that do not parse as a document are skipped, not reported as a failure.
    if (!root.parse(fuzz::chars(data, size)))
        return 0;
    for (const std::string service : {"x", "invitationCreated"}) {
        const Definition d = Rurezizer::WebService::readDefinition(root, fuzz::chars(service));
        FUZZ_CHECK(d.method == referenceMethod(text(root, service + "Method")));
        FUZZ_CHECK(d.timeout == referenceTimeout(text(root, service + "Timeout")));

        // Both tables are indexed by the enum's numeric value, so their order must follow the
        // enums; the empty first entry stands for Method::None. The mixed letter case makes the
        // second reading depend on case-blind matching of the values too.
        static const char* const methods[] = {"", "GET", "post", "Put", "HEAD", "delete", "PATCH"};
        static const char* const logging[] = {"none", "BASIC", "includeResponse", "Full"};
        krel::xml::tree written(krel::stable_array<char>(fuzz::chars("config")));
        // Written in another letter case than read: the names match without regard to it.
        put(written, service + "Url", d.url.view());
        put(written, service + "PostData", d.postData.view());
        put(written, service + "ContentType", d.contentType.view());
        put(written, service + "CustomHeaders", d.customHeaders.view());
        put(written, service + "Method", fuzz::chars(methods[static_cast<int>(d.method)]));
        // The number is written, not the original text: "+007" was read as 7 and goes out as "7",
        // and a rejected text goes out as "0". The round trip therefore compares definitions, not
        // documents.
        const std::string timeout = std::to_string(d.timeout);
        put(written, service + "Timeout", fuzz::chars(timeout));
        put(written, service + "AuthUsername", d.authUsername.view());
        put(written, service + "AuthPassword", d.authPassword.view());
        put(written, service + "AuthType", d.authType.view());
        put(written, service + "BuiltInBody", d.builtInBody.view());
        put(written, service + "Logging", fuzz::chars(logging[static_cast<int>(d.logging)]));
        put(written, service + "BadTokenStatusCode", d.badTokenStatusCode.view());
        put(written, service + "LogOutStatusCode", d.logOutStatusCode.view());
        put(written, service + "ReplacementMissingCode", d.replacementMissingCode.view());
        FUZZ_CHECK(same(Rurezizer::WebService::readDefinition(written, fuzz::chars(service)), d));
    }
    return 0;
}
