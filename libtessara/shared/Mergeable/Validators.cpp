/*
 * Checks settings against rules built from XML definitions. The definition's "type" selects a
 * validator class in create, and the constructor reads its limits, lists, flags and messages once,
 * so validating does not go back to the definition. The validate function at the end takes the
 * rules in order, hands each validator the field's node together with the whole settings element,
 * and stops at the first failure. A failing check fills the caller's Error through Base::fail, and
 * the field name is added after that. The text helpers at the top carry the pattern, suffix and
 * host comparisons.
 */
#include "shared/Mergeable/Validators.h"

#include <limits>
#include <string_view>
#include <utility>

#include "krel_exception.h"
#include "krel_integer_text.h"
#include "krel_net_http_headers.h"
#include "krel_network_address.h"

#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Mergeable::Validator {

namespace {

// Folds ASCII letters only and ignores the locale; bytes of other characters are compared exactly,
// even when case is ignored.
char folded(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal sizes are established first, which lets one index run over both texts.
bool sameBytes(krel::string_ref a, krel::string_ref b, bool ignoreCase) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (ignoreCase ? folded(a[i]) != folded(b[i]) : a[i] != b[i])
            return false;
    return true;
}

// Tries the starts at which part still fits: a part longer than the text gives false without a
// comparison, and an empty part is found at once.
bool contains(krel::string_ref text, krel::string_ref part, bool ignoreCase) noexcept {
    for (std::int32_t start = 0; start + part.size() <= text.size(); ++start)
        if (sameBytes(text.sub(start, part.size()), part, ignoreCase))
            return true;
    return false;
}

// The size test has to come first, since sub would otherwise be asked for more characters than the
// text holds.
bool beginsWith(krel::string_ref text, krel::string_ref prefix, bool ignoreCase) noexcept {
    return prefix.size() <= text.size() && sameBytes(text.sub(0, prefix.size()), prefix, ignoreCase);
}

// An empty suffix fits any text, the empty one included; matchesPattern relies on this for the
// pattern "*".
bool endsWith(krel::string_ref text, krel::string_ref suffix, bool ignoreCase) noexcept {
    return suffix.size() <= text.size() && sameBytes(text.sub(text.size() - suffix.size()), suffix, ignoreCase);
}

LocalizableText message(const krel::xml::tree& definition, const char* element, const char* fallback) {
    return readLocalizableText(definition, element,
                               LocalizableText{krel::stable_array<char>(fallback), true, krel::stable_array<char>()});
}

// Only the exact text "1" switches a flag on; "true" or " 1" leaves it off.
bool flagOn(const krel::xml::tree& definition, const char* name) {
    return definition.attributes.value_of(name) == "1";
}

// A missing or unreadable attribute leaves has and bound as they were, so a limit that cannot be
// read is not applied. "3000000000" is such a case, being outside the signed 32-bit range.
void readBound(const krel::xml::tree& definition, const char* name, bool& has, std::int32_t& bound) {
    const krel::xml::attribute* attribute = definition.attributes.find(name);
    if (attribute == nullptr)
        return;
    const krel::optional<std::int32_t> number = parseAttributeNumber(attribute->value.view());
    if (number.has_value()) {
        has = true;
        bound = *number.get_if();
    }
}

krel::array<krel::string> readList(const krel::xml::tree& definition) {
    krel::array<krel::string> list;
    const krel::xml::attribute* attribute = definition.attributes.find("list");
    if (attribute == nullptr)
        return list;
    const krel::string_ref text = attribute->value.view();
    std::int32_t start = 0;
    // Runs one step past the last character so that the entry after the final comma is stored too.
    // "a, b," gives "a", "b" and an empty entry, which matches nothing because matchesPattern
    // refuses an empty pattern.
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            list.push_back(krel::string(krel::network::http::trimmed(text.sub(start, i - start))));
            start = i + 1;
        }
    }
    return list;
}

// The address a value names, and whether it names one: a host name, or an IPv4 or IPv6 address other
// than the unspecified one.
bool readAddress(krel::string_ref value, krel::network::address& address) {
    address = krel::network::address::parse(value, 0, true);
    return !address.host.empty() || address.ipv4 != 0 || address.has_ipv6();
}

} // namespace

Error::Error(krel::string_ref typeName, krel::string_ref errorCode, LocalizableText errorMessage)
    : type(typeName), code(errorCode), message(std::move(errorMessage)) {}

// Copies field as well, so assigning a newly made Error discards the field name of an earlier
// failure.
void Error::assign(const Error& other) {
    type = other.type;
    code = other.code;
    field = other.field;
    message = other.message;
}

// Always returns false, which lets a validator write "condition || fail(...)": the error is
// touched only when the condition does not hold.
bool Base::fail(Error& error, const char* code, const LocalizableText& failureMessage) const {
    error.assign(Error(_typeName.view(), krel::string_ref(code), failureMessage));
    return false;
}

// Both limits are inclusive and the lower one is tested first. With min 3 and max 5, the number 2
// is too low, 3 and 5 pass, and 6 is too high. The number is 64-bit, so comparing it with the
// 32-bit limits loses nothing.
bool Base::checkBounds(const Bounds& bounds, std::int64_t number, Error& error) const {
    if (bounds.hasMin && number < bounds.min)
        return fail(error, tooLow, bounds.tooLowMessage);
    if (bounds.hasMax && number > bounds.max)
        return fail(error, tooHigh, bounds.tooHighMessage);
    return true;
}

Bounds::Bounds(const krel::xml::tree& definition, LocalizableText tooLow, LocalizableText tooHigh)
    : tooLowMessage(std::move(tooLow)), tooHighMessage(std::move(tooHigh)) {
    readBound(definition, "min", hasMin, min);
    readBound(definition, "max", hasMax, max);
}

bool endsWithNoCase(krel::string_ref text, krel::string_ref suffix) noexcept {
    return endsWith(text, suffix, true);
}

// A "*" has a meaning only as the first or last character; elsewhere it is compared literally.
// "*abc" tests the ending, "abc*" the beginning, "*abc*" any position, and "abc" the whole value.
bool matchesPattern(krel::string_ref value, krel::string_ref pattern, bool ignoreCase) noexcept {
    if (pattern.empty())
        return false;
    const bool starts = pattern[0] == '*';
    const bool ends = pattern[pattern.size() - 1] == '*';
    // The size test keeps a lone "*", which is first and last character at once, out of this
    // branch, where sub would get a length of -1. The two patterns also differ: "**" needs a
    // non-empty value, while "*" falls through to endsWith and accepts an empty one.
    if (pattern.size() >= 2 && starts && ends) {
        const krel::string_ref inner = pattern.sub(1, pattern.size() - 2);
        return inner.empty() ? !value.empty() : contains(value, inner, ignoreCase);
    }
    if (starts)
        return endsWith(value, pattern.sub(1), ignoreCase);
    if (ends)
        return beginsWith(value, pattern.sub(0, pattern.size() - 1), ignoreCase);
    return sameBytes(value, pattern, ignoreCase);
}

// Whitespace is accepted unless the attribute is exactly "0", the reverse of the flags read by
// flagOn, which are off unless set.
Required::Required(const krel::xml::tree& definition)
    : Cloneable("required"), _allowWhitespace(!(definition.attributes.value_of("allowWhitespace") == "0")),
      _message(message(definition, "message", "Value is required.")) {}

// A value of one space passes while whitespace is allowed; otherwise it is trimmed to nothing and
// fails.
bool Required::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    const krel::string_ref text = _allowWhitespace ? value.data.view() : krel::network::http::trimmed(value.data.view());
    return !text.empty() || fail(error, valueMissing, _message);
}

// The messages for the limits come from the elements "message1" and "message2", whereas Length
// reads "tooLowMessage" and "tooHighMessage"; the names belong to the definition format and cannot
// be unified here alone.
Numeric::Numeric(const krel::xml::tree& definition)
    : Cloneable("numeric"), _notANumberMessage(message(definition, "message", "Entered value is not a number.")),
      _bounds(definition, message(definition, "message1", "Value is too low."),
              message(definition, "message2", "Value is too high.")) {}

bool Numeric::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    const krel::string_ref text = value.data.view();
    // Empty text passes, so a number that must be present needs a "required" rule beside this one.
    if (text.empty())
        return true;
    std::int64_t number = 0;
    krel::string_ref rest;
    // The whole text has to be the number: "12a" is reported as not a number before any limit is
    // looked at.
    if (!krel::parse_decimal_integer(number, 0, std::numeric_limits<std::int32_t>::max(), text, &rest) || !rest.empty())
        return fail(error, notANumber, _notANumberMessage);
    return checkBounds(_bounds, number, error);
}

Host::Host(const krel::xml::tree& definition) : Cloneable("host"), _message(message(definition, "message", "Wrong host.")) {}

// Empty text passes here too; only a non-empty value has to name an address.
bool Host::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (value.data.empty())
        return true;
    krel::network::address address;
    return readAddress(value.data.view(), address) || fail(error, wrongHost, _message);
}

Email::Email(const krel::xml::tree& definition)
    : Cloneable("email"), _message(message(definition, "message", "Invalid format of email.")) {}

bool Email::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    const std::string_view text(value.data.data(), static_cast<std::size_t>(value.data.size()));
    const std::size_t n = text.size();
    const std::size_t at = text.find('@');
    const std::size_t dot = text.rfind('.');
    // Positions are counted from 0; three characters must follow the "@", two the last ".".
    const bool good = n > 0 && at != std::string_view::npos && at != 0 && at + 3 < n && dot != std::string_view::npos &&
                      dot != at + 1 && dot + 2 < n;
    return good || fail(error, wrongEmail, _message);
}

EndsWith::EndsWith(const krel::xml::tree& definition)
    : Cloneable("endsWith"), _text(definition.attributes.value_of("text").view()), _ignoreCase(flagOn(definition, "ignoreCase")),
      _allowEmpty(flagOn(definition, "allowEmpty")), _message(message(definition, "message", "Wrong ending.")) {}

// allowEmpty is tested first because an empty value cannot end with a non-empty text and would
// fail below.
bool EndsWith::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (_allowEmpty && value.data.empty())
        return true;
    return endsWith(value.data.view(), _text.view(), _ignoreCase) || fail(error, wrongValue, _message);
}

OneOf::OneOf(const krel::xml::tree& definition)
    : Cloneable("oneOf"), _list(readList(definition)), _ignoreCase(flagOn(definition, "ignoreCase")),
      _allowEmpty(flagOn(definition, "allowEmpty")),
      _message(message(definition, "message", "Should be one of the listed values.")) {}

// Entries are patterns, not just plain texts, and the first match decides. With an empty list,
// only an empty value under allowEmpty can pass.
bool OneOf::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (_allowEmpty && value.data.empty())
        return true;
    for (const krel::string& entry : _list)
        if (matchesPattern(value.data.view(), entry.view(), _ignoreCase))
            return true;
    return fail(error, wrongValue, _message);
}

SameAsOther::SameAsOther(const krel::xml::tree& definition)
    : Cloneable("sameAs"), _prop(definition.attributes.value_of("prop").view()),
      _message(message(definition, "message", "Should be same as other.")) {}

// A missing sibling counts as empty text, so an empty value equals it and a non-empty one fails.
// The comparison is exact, including case and white space.
bool SameAsOther::validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const {
    const std::int32_t index = parent.find_node_index(_prop.view());
    const krel::string_ref other = index < 0 ? krel::string_ref() : parent.nodes[index].data.view();
    return value.data.view() == other || fail(error, wrongValue, _message);
}

Length::Length(const krel::xml::tree& definition)
    : Cloneable("length"), _bounds(definition, message(definition, "tooLowMessage", "Length of value too low."),
                                   message(definition, "tooHighMessage", "Length of value too high.")) {}

// Counts the bytes of the text, so a character that takes two bytes in UTF-8 counts as two. Empty
// text is not exempt: it has length 0 and fails a min of 1.
bool Length::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    return checkBounds(_bounds, value.data.size(), error);
}

HostOneOf::HostOneOf(const krel::xml::tree& definition)
    : Cloneable("hostOneOf"), _list(readList(definition)), _allowEmpty(flagOn(definition, "allowEmpty")),
      _message(message(definition, "message", "Host should be one of the listed values.")) {}

// The patterns are held against the host of the parsed address rather than the raw value, and
// always without regard to case. A value that names no address ends in the same wrongValue error
// as one that is not listed.
bool HostOneOf::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (_allowEmpty && value.data.empty())
        return true;
    krel::network::address address;
    if (readAddress(value.data.view(), address)) {
        for (const krel::string& entry : _list)
            if (!entry.empty() && matchesPattern(address.host.view(), entry.view(), true))
                return true;
    }
    return fail(error, wrongValue, _message);
}

HostEndsWith::HostEndsWith(const krel::xml::tree& definition)
    : Cloneable("hostEndsWith"), _allowEmpty(flagOn(definition, "allowEmpty")),
      _message(message(definition, "message", "Wrong ending of host.")) {
    // A port written after the host is dropped.
    const krel::string_ref text = definition.attributes.value_of("text").view();
    // Starts as the full length, so a text without a colon is kept whole. The scan goes backwards
    // to the last colon: in "host:5060" that is position 4, which leaves "host".
    std::int32_t colon = text.size();
    for (std::int32_t i = text.size() - 1; i >= 0; --i) {
        if (text[i] == ':') {
            colon = i;
            break;
        }
    }
    _text = text.sub(0, colon);
}

bool HostEndsWith::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (_allowEmpty && value.data.empty())
        return true;
    krel::network::address address;
    // Without an address there is no host to compare, so the check ends here with the same error
    // as a wrong ending.
    if (!readAddress(value.data.view(), address))
        return fail(error, wrongValue, _message);
    return endsWith(address.host.view(), _text.view(), true) || fail(error, wrongValue, _message);
}

// Type names are matched exactly, including case, and equal the name each constructor passes to
// its base, which ends up in Error::type; change both together. A missing or unknown type gives a
// null pointer, which must not be put into a Rule because validate throws on it.
krel::shared_ptr<Base> create(const krel::xml::tree& definition) {
    const krel::xml::attribute* type = definition.attributes.find("type");
    if (type == nullptr)
        return krel::shared_ptr<Base>();
    const krel::string_ref name = type->value.view();
    if (name == krel::string_ref("required"))
        return krel::make_shared<Required>(definition);
    if (name == krel::string_ref("numeric"))
        return krel::make_shared<Numeric>(definition);
    if (name == krel::string_ref("host"))
        return krel::make_shared<Host>(definition);
    if (name == krel::string_ref("email"))
        return krel::make_shared<Email>(definition);
    if (name == krel::string_ref("endsWith"))
        return krel::make_shared<EndsWith>(definition);
    if (name == krel::string_ref("oneOf"))
        return krel::make_shared<OneOf>(definition);
    if (name == krel::string_ref("sameAs"))
        return krel::make_shared<SameAsOther>(definition);
    if (name == krel::string_ref("length"))
        return krel::make_shared<Length>(definition);
    if (name == krel::string_ref("hostOneOf"))
        return krel::make_shared<HostOneOf>(definition);
    if (name == krel::string_ref("hostEndsWith"))
        return krel::make_shared<HostEndsWith>(definition);
    return krel::shared_ptr<Base>();
}

} // namespace Rurezizer::Mergeable::Validator

namespace Rurezizer::Mergeable {

// Returns true for an empty rule list. When every rule passes, this function leaves error as the
// caller handed it in.
bool validate(const krel::xml::tree& settings, krel::array_const_ref<Validator::Rule> rules, Validator::Error& error) {
    for (const Validator::Rule& rule : rules) {
        KREL_THROW_IF(!rule.validator);
        const std::int32_t index = settings.find_node_index(rule.field.view());
        // A setting that is absent is still checked, as the null tree, so that "required" can
        // report it; skipping it would let missing values through.
        const krel::xml::tree& value = index < 0 ? krel::xml::tree::null_tree() : settings.nodes[index];
        if (!rule.validator->validate(value, settings, error)) {
            // Has to follow the validator's call, since fail replaces the whole error, field
            // included.
            error.field = rule.field;
            return false;
        }
    }
    return true;
}

} // namespace Rurezizer::Mergeable
