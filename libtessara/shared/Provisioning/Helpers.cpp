/*
 * Decides whether a value satisfies a provisioning rule text, and renders a provisioning document
 * for the log with its secrets masked. matchesRules cuts the rules into alternatives and
 * conditions and hands each condition to holds, which picks the comparison by operator; one Digest
 * goes along so that a call computes the SHA-1 at most once. documentTextForLog walks a copy of
 * the tree with child, and the mask functions register a value with the sensitive-fields service
 * before they overwrite it.
 */
#include "shared/Provisioning/Helpers.h"

#include "krel_string.h"

#include "krel_hash_sha1.h"
#include "krel_integer_text.h"
#include "krel_xml_writer.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <cstdint>

namespace Rurezizer::Provisioning {

namespace {

using Text = krel::array_const_ref<char>;

// A fixed set instead of the C library's isspace, so the answer depends on no locale and a
// negative char, such as a byte of UTF-8 text, needs no cast.
bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

Text trimmed(Text t) noexcept {
    std::int32_t from = 0;
    std::int32_t to = t.size();
    while (from < to && isSpace(t[from]))
        ++from;
    // The bound is from, not 0: for an all-blank text the first loop has already moved from up to
    // the end, and the result is empty.
    while (to > from && isSpace(t[to - 1]))
        --to;
    return t.sub(from, to - from);
}

namespace {

std::int32_t find(Text t, char c, std::int32_t from = 0) noexcept {
    for (std::int32_t i = from; i < t.size(); ++i)
        if (t[i] == c)
            return i;
    return -1;
}

bool startsWith(Text t, Text prefix) noexcept {
    return t.size() >= prefix.size() && t.sub(0, prefix.size()) == prefix;
}

// The size test comes first because the offset would be negative for a suffix longer than the
// text.
bool endsWith(Text t, Text suffix) noexcept {
    return t.size() >= suffix.size() && t.sub(t.size() - suffix.size()) == suffix;
}

bool contains(Text t, Text part) noexcept {
    if (t.empty())
        return false;
    for (std::int32_t i = 0; i + part.size() <= t.size(); ++i)
        if (t.sub(i, part.size()) == part)
            return true;
    return false;
}

bool hasPiece(Text t, Text piece) noexcept {
    std::int32_t start = 0;
    // The index runs one past the last character so that the end closes the final piece as a comma
    // would: "a, b" gives "a" and "b". An empty text has one empty piece, which only an empty
    // operand equals.
    for (std::int32_t i = 0; i <= t.size(); ++i)
        if (i == t.size() || t[i] == ',') {
            if (trimmed(t.sub(start, i - start)) == piece)
                return true;
            start = i + 1;
        }
    return false;
}

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The digest is made once per evaluation, at the first "hash" condition.
class Digest {
public:
    // Keeps a view of the value, so its characters must outlive the digest.
    explicit Digest(Text value) : _value(value) {}
    bool equals(Text operand) {
        if (!_made) {
            unsigned char bytes[20];
            krel::hash::sha1::computer_optimized sha;
            sha.update(reinterpret_cast<const unsigned char*>(_value.data()), static_cast<std::size_t>(_value.size()));
            sha.finish(bytes);
            static const char digits[] = "0123456789abcdef";
            for (int i = 0; i < 20; ++i) {
                _hex[2 * i] = digits[bytes[i] >> 4];
                _hex[2 * i + 1] = digits[bytes[i] & 15];
            }
            _made = true;
        }
        if (operand.size() != 40)
            return false;
        for (std::int32_t i = 0; i < 40; ++i)
            if (lower(operand[i]) != _hex[i])
                return false;
        return true;
    }

private:
    Text _value;
    char _hex[40] = {};
    bool _made = false;
};

// Whether the condition holds; a malformed port fails it whatever its negation.
bool holds(Text condition, Text value, Digest& digest) {
    if (condition == Text("empty:"))
        return value.empty();
    // Only the first colon separates, so "starts:sip:4" has the operand "sip:4". The operand is
    // not trimmed on its own: a space right after the colon takes part in the comparison.
    const std::int32_t colon = find(condition, ':');
    Text op = colon < 0 ? Text() : condition.sub(0, colon);
    const Text operand = colon < 0 ? condition : condition.sub(colon + 1);
    bool negated = false;
    // "!:abc" leaves an empty operator and means "not equal to abc", while "!abc" has no colon and
    // is compared literally, exclamation mark included.
    if (!op.empty() && op[0] == '!') {
        negated = true;
        op = op.sub(1);
    }
    bool result;
    if (colon < 0)
        result = value == operand;
    else if (op.empty())
        result = value == operand;
    else if (op == Text("starts"))
        result = startsWith(value, operand);
    else if (op == Text("ends"))
        result = endsWith(value, operand);
    else if (op == Text("contains"))
        result = contains(value, operand);
    else if (op == Text("has"))
        result = hasPiece(value, operand);
    else if (op == Text("hash"))
        result = digest.equals(operand);
    else if (op == Text("hostEndsWith")) {
        Text host = value;
        std::int32_t last = -1;
        for (std::int32_t i = 0; i < value.size(); ++i)
            if (value[i] == ':')
                last = i;
        if (last >= 0) {
            std::int64_t port = 0;
            const Text portText = value.sub(last + 1);
            Text rest;
            if (!krel::parse_decimal_integer(port, 0, 65535, portText, &rest) || !rest.empty())
                return false;
            host = value.sub(0, last);
        }
        // Host names compare without regard to case (DNS): a rule written "EXAMPLE.com" still
        // recognises sip.example.com.
        result = host.size() >= operand.size() &&
                 krel::equals_nocase(host.sub(host.size() - operand.size()), operand);
    } else {
        // Returns before the negation is applied, so an unknown operator holds with "!" as well.
        return true;
    }
    return result != negated;
}

bool isDsnName(Text name) noexcept {
    return name.size() >= 3 && name.sub(name.size() - 3) == Text("Dsn");
}

void note(Text value) {
    if (!value.empty())
        Security::SensitiveFieldsServiceImpl::instance().add(value);
}

void maskText(krel::xml::tree* element) {
    if (!element || element->data.empty())
        return;
    // Has to precede the replacement, after which the element no longer has the original text.
    note(element->data.view());
    element->data = krel::stable_array<char>(Text("*****"));
}

void maskDefault(krel::xml::tree* prop) {
    if (!prop)
        return;
    krel::xml::attribute* value = prop->attributes.find("default");
    if (!value || value->value.empty())
        return;
    note(value->value.view());
    value->value = krel::stable_array<char>(Text("*****"));
}

// Null passes through, so lookups can be chained over missing elements. The result points into the
// parent's node list; it stays valid here because masking changes texts and attribute values, not
// the list.
krel::xml::tree* child(krel::xml::tree* node, Text name) {
    if (!node)
        return nullptr;
    const std::int32_t i = node->find_node_index(name);
    return i < 0 ? nullptr : &node->nodes[i];
}

void maskProps(krel::xml::tree* props, bool (*secret)(Text)) {
    if (!props)
        return;
    for (krel::xml::tree& prop : props->nodes)
        if (prop.name.view() == Text("prop") && secret(prop.attributes.value_of("name").view()))
            maskDefault(&prop);
}

} // namespace

bool matchesRules(Text rules, Text value) {
    // Without this test an empty rule text would give one empty alternative, whose empty condition
    // equals only an empty value.
    if (rules.empty())
        return true;
    Digest digest(value);
    std::int32_t start = 0;
    // With "starts:49&!ends:0|empty:" the value "4931" passes the first alternative; "4930" fails
    // it at "!ends:0", then fails "empty:", and the result is false. The cuts are made before a
    // condition is read, so an operand cannot contain "|" or "&".
    for (std::int32_t i = 0; i <= rules.size(); ++i) {
        if (i < rules.size() && rules[i] != '|')
            continue;
        const Text alternative = trimmed(rules.sub(start, i - start));
        start = i + 1;
        bool all = true;
        std::int32_t from = 0;
        // Stops at the first failed condition, so a "hash" condition after it costs no digest.
        for (std::int32_t j = 0; j <= alternative.size() && all; ++j) {
            if (j < alternative.size() && alternative[j] != '&')
                continue;
            all = holds(trimmed(alternative.sub(from, j - from)), value, digest);
            from = j + 1;
        }
        if (all)
            return true;
    }
    return false;
}

bool isSecretSettingName(Text name) noexcept {
    return ::PreferenceKeys::isSecretKeyName(name) || isDsnName(name);
}

krel::string documentTextForLog(const krel::xml::tree& document) {
    krel::xml::tree copy(document);
    krel::xml::tree* modifications = child(&copy, "modifications");
    krel::xml::tree* modifiedKeys = child(modifications, "prefKeys");
    maskText(child(modifiedKeys, "globalPassword"));
    if (modifiedKeys)
        for (krel::xml::tree& key : modifiedKeys->nodes)
            if (isSecretSettingName(key.name.view()))
                maskText(&key);
    krel::xml::tree* prefKeys = child(&copy, "prefKeys");
    const auto fixedOrSecret = [](Text name) { return name == Text("globalPassword") || isSecretSettingName(name); };
    maskProps(prefKeys, +fixedOrSecret);
    krel::xml::tree* account = child(&copy, "account");
    krel::xml::tree* core = child(account, "core");
    maskText(child(core, "password"));
    maskText(child(core, "cloud_password"));
    const auto accountSecret = [](Text name) { return name == Text("password") || name == Text("cloud_password"); };
    maskProps(child(account, "props"), +accountSecret);
    // Listed accounts have their passwords directly beneath them, without the "core" level of the
    // single account.
    if (krel::xml::tree* accounts = child(&copy, "accounts"))
        for (krel::xml::tree& listed : accounts->nodes)
            if (listed.name.view() == Text("account")) {
                maskText(child(&listed, "password"));
                maskText(child(&listed, "cloud_password"));
            }
    return krel::xml::to_string_indented(copy, 2, 0);
}

} // namespace Rurezizer::Provisioning
