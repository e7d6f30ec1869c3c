/*
 * Builds a Definition by looking up one child of the configuration tree per field. readDefinition
 * calls entry with the service name and a fixed suffix, stores text fields as found and passes the
 * method, timeout and logging texts through their parsers. Nothing is kept between calls, and each
 * lookup scans the children from the start.
 */
#include "shared/WebService/DefinitionReader.h"

#include "krel_integer_text.h"

#include <limits>

namespace Rurezizer::WebService {

namespace {

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(krel::array_const_ref<char> a, krel::array_const_ref<char> b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// For service "login" and suffix "Url" this looks for a child named "loginUrl"; a missing child
// and an empty one both give the empty string.
krel::string entry(const krel::xml::tree& configuration, krel::array_const_ref<char> serviceName,
                   const char* suffix) {
    krel::string name(serviceName);
    name += suffix;
    // Names are matched without regard to case; the first match in document order counts.
    for (std::int32_t i = 0; i < configuration.nodes.size(); ++i)
        if (equalsNoCase(configuration.nodes[i].name.view(), name.view()))
            return krel::string(configuration.nodes[i].data.view());
    return krel::string();
}

} // namespace

Definition::Method parseMethod(krel::array_const_ref<char> text) noexcept {
    static const char* const names[] = {"get", "post", "put", "head", "delete", "patch"};
    if (text.empty())
        return Definition::Method::None;
    // The position in names plus one is the enumerator, so "put" at index 2 gives 3, Put; the
    // array must keep the enum's order.
    for (std::int32_t i = 0; i < 6; ++i)
        if (equalsNoCase(text, krel::string_ref(names[i])))
            return static_cast<Definition::Method>(i + 1);
    return Definition::Method::None;
}

std::uint32_t parseTimeout(krel::array_const_ref<char> text) noexcept {
    // Parsed as 64 bits so the range can be checked before narrowing: 4294967295 is kept,
    // 4294967296 becomes 0.
    const std::int64_t value = krel::parse_llong_or_zero(text);
    // A negative or oversized number is no timeout at all rather than a wrapped one.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return 0;
    return static_cast<std::uint32_t>(value);
}

Definition::Logging parseLogging(krel::array_const_ref<char> text) noexcept {
    static const char* const names[] = {"basic", "includeResponse", "full"};
    for (std::int32_t i = 0; i < 3; ++i)
        if (equalsNoCase(text, krel::string_ref(names[i])))
            return static_cast<Definition::Logging>(i + 1);
    return Definition::Logging::None;
}

Definition readDefinition(const krel::xml::tree& configuration, krel::array_const_ref<char> serviceName) {
    Definition d;
    d.url = entry(configuration, serviceName, "Url");
    d.postData = entry(configuration, serviceName, "PostData");
    d.contentType = entry(configuration, serviceName, "ContentType");
    d.customHeaders = entry(configuration, serviceName, "CustomHeaders");
    // The temporary string from entry lives until the end of the statement, so its view stays
    // valid while the parser reads it.
    d.method = parseMethod(entry(configuration, serviceName, "Method").view());
    d.timeout = parseTimeout(entry(configuration, serviceName, "Timeout").view());
    d.authUsername = entry(configuration, serviceName, "AuthUsername");
    d.authPassword = entry(configuration, serviceName, "AuthPassword");
    d.authType = entry(configuration, serviceName, "AuthType");
    d.builtInBody = entry(configuration, serviceName, "BuiltInBody");
    d.logging = parseLogging(entry(configuration, serviceName, "Logging").view());
    d.badTokenStatusCode = entry(configuration, serviceName, "BadTokenStatusCode");
    d.logOutStatusCode = entry(configuration, serviceName, "LogOutStatusCode");
    d.replacementMissingCode = entry(configuration, serviceName, "ReplacementMissingCode");
    return d;
}

} // namespace Rurezizer::WebService
