/*
 * Applies ordered rewriting rules to a phone number and converts rule sets to and from XML. An
 * evaluation cuts off the scheme prefix, puts the rest into a State and hands that State to
 * applyRule for one rule after another. There evaluate tests the conditions and leaves a match
 * range or a compiled expression behind, which apply then uses to edit the number, while its other
 * actions fill the Result. The stop flag in the State decides whether the next rule is tried. The
 * narrower queries, such as dialOut and recordCall, run a full rewrite and read one part of its
 * Result.
 */
#include "shared/NumberRewriting/NumberRewriter.h"

#include <algorithm>
#include <string>

#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/Regex/Pattern.h"

namespace NumberRewriting {

namespace {

// The view borrows the text of its argument, so it must not outlive that string; a temporary lasts
// only to the end of the full expression.
std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }
// Sizes are 32-bit here, so the text must be shorter than 2 GiB for the cast to keep its length.
krel::array_const_ref<char> chars(std::string_view text) noexcept {
    return krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()));
}

// Accepts an optional sign followed by nothing but digits, and writes the value only on success. A
// lone "+", "4x" and an empty text are refused, and so is "2147483648", while "-2147483648"
// passes.
bool wholeInt32(std::string_view text, std::int32_t& value) noexcept {
    if (text.empty())
        return false;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        i = 1;
    if (i == text.size())
        return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
        // Checking after each digit keeps the 64-bit sum far from overflow. The bound is one above
        // the largest int32 because the sign is applied later and -2147483648 must get through.
        if (v > 2147483648LL)
            return false;
    }
    if (negative)
        v = -v;
    // Catches the one magnitude the loop lets through that is valid only with a minus sign.
    if (v > 2147483647LL)
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

// A number wins over a name, so "3" and "equals" both give 3 with the condition table. "0" fails
// the first test, equals no name and ends as 0. A number outside the table, such as "99", is
// returned as it is and falls to the default branch of evaluate or apply.
template <std::size_t N> std::int32_t codeOf(std::string_view text, const std::string_view (&names)[N]) noexcept {
    std::int32_t number = 0;
    if (wholeInt32(text, number) && number != 0)
        return number;
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            return static_cast<std::int32_t>(i + 1);
    return 0;
}

// The position fixes the code: the entry at index i belongs to code i + 1, so "contains" at index
// 8 is Condition::Contains, 9. A name added anywhere but at the end shifts the codes of those
// after it away from the enumeration.
constexpr std::string_view conditionNames[] = {
    "startsWith", "doesntStartWith", "equals", "lengthEquals", "shorterThan", "longerThan",
    "networkType", "ssid", "contains", "numeric", "regexMatches", "regexDoesNotMatch",
    "contactLabelMatches", "contactLabelDoesNotMatch", "contactIsFromSource", "contactIsNotFromSource",
    "accountPropertyEquals"};
// Bound to Action::Type by position in the same way: "setHeader" at index 8 is code 9.
constexpr std::string_view actionNames[] = {
    "replace", "prepend", "append", "continue", "callThrough", "dialOut", "recordCall", "overrideDialAction",
    "setHeader", "rejectCall", "forwardCall", "answerImmediately", "overrideLocationPolicy", "regexReplace",
    "showAlert"};
// Inverse of codeOf for codes in the table. The lower bound keeps code 0 from indexing before the
// first name.
template <std::size_t N> std::string_view nameOf(std::int32_t code, const std::string_view (&names)[N]) noexcept {
    return code >= 1 && static_cast<std::size_t>(code) <= N ? names[code - 1] : std::string_view();
}

constexpr std::string_view placeholder = "%defaultCC%";

// Replaces each placeholder in a single pass: with the country code "44", "+%defaultCC%20" becomes
// "+4420". Inserted text is not searched again, so the loop ends whatever the country code
// contains. An empty country code simply removes the placeholder.
std::string substitute(std::string_view param, std::string_view countryCode) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = param.find(placeholder, from);
        if (at == std::string_view::npos)
            break;
        out.append(param.substr(from, at - from));
        out.append(countryCode);
        from = at + placeholder.size();
    }
    out.append(param.substr(from));
    return out;
}

// As substitute, but the parameter itself when it names no placeholder (most do): no copy is made.
std::string_view substituted(std::string_view param, std::string_view countryCode, std::string& storage) {
    // The result points either into param or into storage, so the caller has to keep both alive
    // and unchanged while it uses the view.
    if (param.find(placeholder) == std::string_view::npos)
        return param;
    storage = substitute(param, countryCode);
    return storage;
}

// Takes a decoded code point, not a byte: a no-break space arrives here as 0xA0, after isNumeric
// has joined its two UTF-8 bytes.
bool isNumberSpace(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A dialled-number shape: valid UTF-8, an ASCII digit somewhere, and nothing but digits, the dialling
// marks and white space.
bool isNumeric(std::string_view text) noexcept {
    // Remembers whether a digit was seen, so an empty text or one of marks alone, such as "+-", is
    // not numeric.
    bool digit = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = 0;
        std::size_t length = 0;
        // The lead byte gives the sequence length and the top bits of the code point. 0xC0 and
        // 0xC1 could only start overlong forms and bytes above 0xF4 only values past 0x10FFFF, so
        // they end in the last branch together with stray continuation bytes.
        if (b < 0x80) {
            c = b;
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            length = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 80 89 goes from 0x2 over 0x80 to 0x2009, a
            // thin space, which isNumberSpace accepts.
            c = (c << 6) | (t & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: overlong three- and four-byte forms,
        // surrogates and values above 0x10FFFF.
        if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)))
            return false;
        i += length;
        if (c >= '0' && c <= '9') {
            digit = true;
            continue;
        }
        // The ASCII test comes first because the cast to char would cut a larger code point down
        // to a byte that might look like a mark.
        if (c < 0x80 && std::string_view("*#,+;-()/.").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        if (!isNumberSpace(c))
            return false;
    }
    return digit;
}

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

// What one walk over the rules carries along. After a rule with Continue, the next rule tests and
// edits the number as that rule left it.
struct State {
    std::string number;
    std::string countryCode;
    // Start and length of the matched range, in bytes of the number. StartsWith, Equals and
    // Contains set them and Replace consumes them; a length of zero or less means there is nothing
    // to replace.
    std::int32_t matchStart = 0;
    std::int32_t matchLength = 0;
    // Filled by a RegexMatches condition that holds, the latest one winning. RegexReplace does
    // nothing while it is empty.
    krel::optional<Rurezizer::Regex::Pattern> matchedExpression;
    // Set by applyRule when a rule holds and cleared again by its Continue action.
    bool stop = false;
    // Where the actions write: the caller's answer itself, so nothing is moved out at the end.
    Result* result = nullptr;
};

bool fullMatch(const Rurezizer::Regex::Pattern& pattern, const std::string& text) {
    return pattern.fullMatch(chars(text));
}

// A fresh party for the number, filled by the context's matcher. Nothing is kept between conditions:
// each asks again, so that a condition sees the contact as it stands.
Rurezizer::EventHistory::StreamParty matchedParty(const std::string& number, const Context& context) {
    // The matcher's return value is dropped; the conditions read the outcome from the fields it
    // filled in the party.
    Rurezizer::EventHistory::StreamParty party{chars(number)};
    (void)context.matchContact(party);
    return party;
}

// The source conditions dereference contactSource only after this has returned true.
bool hasContact(const Rurezizer::EventHistory::StreamParty& party) noexcept {
    return party.contactSource.has_value() && !party.contactId.empty();
}

// Tests one condition against the working number. Besides the answer it may leave a range or an
// expression in the State for the actions of the rule; when several conditions of a rule set a
// range, the last one counts.
bool evaluate(const Condition& condition, State& s, const Context& context) {
    std::string storage;
    // The parameter with the country code filled in. It may point into storage, which is why
    // storage lives as long as the whole call.
    const std::string_view p = substituted(sv(condition.param), s.countryCode, storage);
    const std::string& n = s.number;
    // Lengths count bytes, so a character outside ASCII counts more than once in the length
    // conditions.
    const auto size = [](std::string_view t) { return static_cast<std::int32_t>(t.size()); };
    std::int32_t length = 0;
    switch (condition.type) {
    case Condition::StartsWith:
        // An empty parameter holds for every number but leaves a range of length 0, which Replace
        // ignores.
        if (n.size() < p.size() || n.compare(0, p.size(), p) != 0)
            return false;
        s.matchStart = 0;
        s.matchLength = size(p);
        return true;
    case Condition::DoesntStartWith:
        if (n.size() < p.size())
            return true;
        // The opposite of StartsWith, also for an empty parameter, which never holds here. With
        // "00", the numbers "0" and "+44" hold and "0044" does not.
        return !p.empty() && n.compare(0, p.size(), p) != 0;
    case Condition::Equals:
        if (n != p)
            return false;
        s.matchStart = 0;
        s.matchLength = size(n);
        return true;
    case Condition::LengthEquals:
        // A parameter that is not a whole number makes each of the three length conditions fail.
        // For "+4420", five bytes long, LengthEquals "5" holds while ShorterThan "5" and
        // LongerThan "5" do not.
        return wholeInt32(p, length) && size(n) == length;
    case Condition::ShorterThan:
        return wholeInt32(p, length) && size(n) < length;
    case Condition::LongerThan:
        return wholeInt32(p, length) && size(n) > length;
    case Condition::NetworkType: {
        const Rurezizer::Network::Type t = context.networkType();
        if (p == "wifi")
            return t == Rurezizer::Network::Type::Wifi;
        if (p == "cellular")
            return t == Rurezizer::Network::Type::Cellular;
        if (p == "any")
            return t != Rurezizer::Network::Type::None;
        // Every other parameter, an empty one included, asks for the absence of a network.
        return t == Rurezizer::Network::Type::None;
    }
    case Condition::Ssid:
        // The string returned by ssid() is a temporary that lives until this comparison is done,
        // so its view must not be stored for later use.
        return equalsNocase(p, sv(context.ssid()));
    case Condition::Contains: {
        // Needed because find would report an empty parameter at position 0 even in an empty
        // number.
        if (n.empty())
            return false;
        const std::size_t at = n.find(p);
        if (at == std::string::npos)
            return false;
        // Only the first occurrence is recorded: "044" in "0044044" gives start 1 and length 3,
        // and Replace leaves the second one alone.
        s.matchStart = static_cast<std::int32_t>(at);
        s.matchLength = size(p);
        return true;
    }
    case Condition::Numeric:
        return isNumeric(n);
    case Condition::RegexMatches: {
        Rurezizer::Regex::Pattern pattern(chars(p));
        if (!fullMatch(pattern, n))
            return false;
        // Kept compiled for RegexReplace, which runs it on the number as earlier actions have left
        // it.
        s.matchedExpression = std::move(pattern);
        return true;
    }
    case Condition::RegexDoesNotMatch: {
        // A refused pattern says nothing about the number: the rule must not fire on it.
        const Rurezizer::Regex::Pattern pattern(chars(p));
        return pattern.errorCode() == 0 && !fullMatch(pattern, n);
    }
    case Condition::ContactLabelMatches:
    case Condition::ContactLabelDoesNotMatch: {
        const Rurezizer::EventHistory::StreamParty party = matchedParty(n, context);
        // Without a contact this is false, so ContactLabelDoesNotMatch holds for an unknown
        // number.
        const bool labelled = hasContact(party) && sv(party.contactLabel) == p;
        return labelled == (condition.type == Condition::ContactLabelMatches);
    }
    case Condition::ContactIsFromSource:
    case Condition::ContactIsNotFromSource: {
        const krel::optional<Rurezizer::Contacts::ContactSourceType> source =
            Rurezizer::Contacts::ContactSourceType::from_string(chars(p), false);
        // An unrecognised source name fails both conditions. Without this test the negated one
        // would hold for every number as soon as the name is misspelt.
        if (!source)
            return false;
        const Rurezizer::EventHistory::StreamParty party = matchedParty(n, context);
        // A quick dial record counts as source "qd" even when no contact was found; otherwise the
        // contact's own source decides.
        const bool fromSource = (!party.quickDialRecordId.empty() && *source == Rurezizer::Contacts::ContactSourceType::qd()) ||
                                (hasContact(party) && *party.contactSource == *source);
        return fromSource == (condition.type == Condition::ContactIsFromSource);
    }
    case Condition::AccountPropertyEquals: {
        // Uses the parameter as written, without the country code. The first "=" separates name
        // and value, so "plan=a=b" compares the property "plan" with "a=b". A missing "=" or an
        // empty name fails the condition, and "plan=" asks for a property that is present but
        // empty.
        const std::string_view raw = sv(condition.param);
        const std::size_t eq = raw.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return false;
        const krel::optional<krel::string> value = context.accountProperty(raw.substr(0, eq));
        return value.has_value() && sv(*value) == raw.substr(eq + 1);
    }
    default:
        // An unknown type never holds, which keeps its whole rule from firing.
        return false;
    }
}

// Relies on the headers already being sorted. The scan stops at the first name not below the new
// one, which is either the same name, to be overwritten, or the place to insert: "B" goes to index
// 1 between "A" and "C".
void setHeader(Result& r, std::string_view name, std::string_view value) {
    auto& headers = r.headers;
    std::int32_t i = 0;
    while (i < headers.size() && sv(headers[i].first) < name)
        ++i;
    if (i < headers.size() && sv(headers[i].first) == name) {
        headers[i].second = krel::string(value);
        return;
    }
    headers.insert(i, std::pair<krel::string, krel::string>(krel::string(name), krel::string(value)));
}

// Runs one action of a rule that holds. Actions share the State, so each one sees the number as
// the one before left it, while the match range keeps the offsets the conditions gave it.
void apply(const Action& action, State& s) {
    const std::string_view raw = sv(action.param);
    Result& r = *s.result;
    switch (action.type) {
    case Action::Replace: {
        // Covers both the -1 of a rule whose conditions set no range and the 0 left by an empty
        // parameter.
        if (s.matchLength <= 0)
            return;
        // A range an earlier action pushed past the end of the number is clipped to it.
        const std::size_t start = std::min(static_cast<std::size_t>(std::max(s.matchStart, 0)), s.number.size());
        // The start never exceeds the size, so the subtraction cannot wrap. For "0044123" with
        // range 0 and 2, the parameter "+" gives "+44123".
        const std::size_t count = std::min(static_cast<std::size_t>(s.matchLength), s.number.size() - start);
        std::string storage;
        s.number.replace(start, count, substituted(raw, s.countryCode, storage));
        return;
    }
    case Action::Prepend: {
        std::string storage;
        s.number.insert(0, substituted(raw, s.countryCode, storage));
        return;
    }
    case Action::Append: {
        std::string storage;
        s.number.append(substituted(raw, s.countryCode, storage));
        return;
    }
    case Action::Continue:
        // Position among the actions does not matter: the flag is read only after all of them have
        // run, and those after this one still take effect.
        s.stop = false;
        return;
    case Action::CallThrough:
        // Shares its field with OverrideDialAction, so whichever of the two runs last decides.
        r.dialActionId = krel::string("callThrough");
        return;
    case Action::DialOut:
        r.dialOutSet = true;
        // Only the exact text "1" means yes; "true" or an empty parameter gives false.
        r.dialOutValue = raw == "1";
        return;
    case Action::RecordCall:
        r.recordCallFlag = true;
        return;
    case Action::OverrideDialAction:
        r.dialActionId = krel::string(raw);
        // An action without an element leaves in place the one an earlier action may have put into
        // the result.
        if (!action.element.empty())
            r.dialActionElement = action.element;
        return;
    case Action::SetHeader: {
        // The country code goes in before the split at the first ":". "X-Route:a:b" sets "X-Route"
        // to "a:b", white space is kept, and a text without a colon names a header with an empty
        // value.
        const std::string p = substitute(raw, s.countryCode);
        const std::size_t colon = p.find(':');
        if (colon == std::string::npos)
            setHeader(r, p, {});
        else
            setHeader(r, std::string_view(p).substr(0, colon), std::string_view(p).substr(colon + 1));
        return;
    }
    case Action::RejectCall:
        r.callAction = CallAction::Reject;
        // Clears the target that a ForwardCall from an earlier rule with Continue may have left.
        r.callTarget = krel::string();
        return;
    case Action::ForwardCall:
        r.callAction = CallAction::Forward;
        r.callTarget = krel::string(substitute(raw, s.countryCode));
        return;
    case Action::AnswerImmediately:
        r.callAction = CallAction::AnswerImmediately;
        r.callTarget = krel::string();
        return;
    case Action::OverrideLocationPolicy:
        r.locationPolicyText = krel::string(raw);
        return;
    case Action::RegexReplace: {
        if (!s.matchedExpression)
            return;
        // The replacement works on a separate text, and the number takes it over only when replace
        // returns true.
        krel::string text{krel::string_ref(s.number)};
        const std::string rewrite = substitute(raw, s.countryCode);
        if (s.matchedExpression->replace(text, chars(rewrite)))
            s.number.assign(sv(text));
        return;
    }
    case Action::ShowAlert:
        r.alertText = krel::string(raw);
        return;
    default:
        return;
    }
}

// The conditions are tested in order and the first failure ends the rule before any action runs. A
// rule without conditions holds for every number.
void applyRule(const Rule& rule, State& s, const Context& context) {
    // Marks that no range is set yet, so Replace cannot use one left by an earlier rule.
    s.matchLength = -1;
    for (const Condition& c : rule.conditions) {
        if (!evaluate(c, s, context)) {
            // Drops a range that an earlier condition of this failed rule may have set.
            s.matchStart = 0;
            s.matchLength = 0;
            return;
        }
    }
    // Must come before the actions, or Continue would have no effect. A failed rule leaves the
    // flag as it found it, which is false, since both walks either end or start afresh once it is
    // set.
    s.stop = true;
    for (const Action& a : rule.actions)
        apply(a, s);
}

// The scheme prefix (everything up to and including the first ':') and the number after it.
std::pair<std::string_view, std::string_view> splitScheme(std::string_view input) noexcept {
    // Both parts are views into the input, and the prefix keeps its colon so that plain joining
    // restores the text: "sip:100" gives "sip:" and "100".
    const std::size_t colon = input.find(':');
    if (colon == std::string_view::npos)
        return {std::string_view(), input};
    return {input.substr(0, colon + 1), input.substr(colon + 1)};
}

State freshState(std::string_view number, const Context& context, Result& result) {
    State s;
    // The State keeps a bare pointer, so the Result has to outlive it and stay in place.
    s.result = &result;
    s.number.assign(number);
    // Asked once per State, so all rules evaluated with it see the same country code.
    s.countryCode.assign(sv(context.defaultCountryCode()));
    return s;
}

void warnAboutRefusedPatterns(const Rule& rule, std::int32_t index) {
    for (const Condition& c : rule.conditions) {
        if (c.type != Condition::RegexMatches && c.type != Condition::RegexDoesNotMatch)
            continue;
        // The parameter may still carry "%defaultCC%", which the country code replaces only at
        // evaluation; a pattern that compiles once the placeholder is gone is not worth a warning.
        const std::string probe = substitute(sv(c.param), "1");
        const Rurezizer::Regex::Pattern pattern(chars(probe));
        if (pattern.errorCode() == 0)
            continue;
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message(krel::string::format("Number rewriting rule %{} never matches: RE2 refuses its pattern (error %{})",
                                             index, pattern.errorCode()));
    }
}

void setAttribute(krel::xml::tree& element, const char* name, std::string_view value) {
    element.attributes.set(krel::stable_array<char>(name), krel::stable_array<char>(chars(value)));
}

} // namespace

std::int32_t Condition::typeFromString(std::string_view text) noexcept { return codeOf(text, conditionNames); }
std::int32_t Action::typeFromString(std::string_view text) noexcept { return codeOf(text, actionNames); }
std::string_view Condition::typeToString(std::int32_t type) noexcept { return nameOf(type, conditionNames); }
std::string_view Action::typeToString(std::int32_t type) noexcept { return nameOf(type, actionNames); }

Action::Action(std::int32_t actionType) : type(actionType) {
    // An empty parameter would read as no in apply, which accepts only "1" as yes.
    if (actionType == DialOut)
        param = krel::string("1");
}

std::int32_t Rule::indexOfCondition(std::int32_t conditionType) const noexcept {
    for (std::int32_t i = 0; i < conditions.size(); ++i)
        if (conditions[i].type == conditionType)
            return i;
    return -1;
}

// Has to stay the exact inverse of callActionToString, so that a name written by one gives the
// same value in the other.
CallAction callActionFromString(std::string_view text) noexcept {
    if (text == "rejectCall")
        return CallAction::Reject;
    if (text == "forwardCall")
        return CallAction::Forward;
    if (text == "answerImmediately")
        return CallAction::AnswerImmediately;
    return CallAction::None;
}

std::string_view callActionToString(CallAction action) noexcept {
    switch (action) {
    case CallAction::Reject:
        return "rejectCall";
    case CallAction::Forward:
        return "forwardCall";
    case CallAction::AnswerImmediately:
        return "answerImmediately";
    default:
        return "none";
    }
}

void Rewriter::loadFromXml(const krel::xml::tree& ruleSet) {
    _rules = krel::array<Rule>();
    for (const krel::xml::tree& element : ruleSet.nodes) {
        if (element.name.view() != krel::string_ref("rule"))
            continue;
        Rule rule;
        // The label is set only when the attribute exists, so saveToXml can tell a missing label
        // from an empty one.
        if (element.attributes.find("label"))
            rule.label = krel::string(element.attributes.value_of("label").view());
        // A negative index means there is no such child, and the rule then holds for every number.
        // A condition of unknown type is kept with code 0 instead of being skipped; skipping it
        // would let the rule fire on numbers it was meant to exclude.
        const std::int32_t conditions = element.find_node_index("conditions");
        if (conditions >= 0)
            for (const krel::xml::tree& c : element.nodes[conditions].nodes)
                if (c.name.view() == krel::string_ref("condition"))
                    rule.conditions.push_back(
                        Condition{Condition::typeFromString(std::string_view(c.attributes.value_of("type").view())),
                                  krel::string(c.attributes.value_of("param").view())});
        const std::int32_t actions = element.find_node_index("actions");
        if (actions >= 0)
            for (const krel::xml::tree& a : element.nodes[actions].nodes) {
                if (a.name.view() != krel::string_ref("action"))
                    continue;
                Action action(Action::typeFromString(std::string_view(a.attributes.value_of("type").view())),
                              krel::string(a.attributes.value_of("param").view()), a);
                // A dialOut without a parameter means yes, in line with the constructor for
                // actions made in code.
                if (action.type == Action::DialOut && action.param.empty())
                    action.param = krel::string("1");
                rule.actions.push_back(std::move(action));
            }
        // Runs before the rule is appended, while it is still whole and the list's size equals its
        // index; the first rule is reported as 0.
        warnAboutRefusedPatterns(rule, _rules.size());
        _rules.push_back(std::move(rule));
    }
    _savedRules = _rules;
}

void Rewriter::saveToXml(krel::xml::tree& ruleSet) {
    if (ruleSet.name.empty())
        ruleSet.name = krel::stable_array<char>("rewriting");
    ruleSet.nodes.clear();
    ruleSet.attributes.clear();
    ruleSet.data = krel::stable_array<char>();
    for (const Rule& rule : _rules) {
        krel::xml::tree& element = ruleSet.add_node(krel::stable_array<char>("rule"));
        if (rule.label)
            setAttribute(element, "label", sv(*rule.label));
        krel::xml::tree& conditions = element.add_node(krel::stable_array<char>("conditions"));
        krel::xml::tree& actions = element.add_node(krel::stable_array<char>("actions"));
        for (const Condition& c : rule.conditions) {
            krel::xml::tree& written = conditions.add_node(krel::stable_array<char>("condition"));
            // A type read as a number goes out as its name: "3" becomes "equals".
            setAttribute(written, "type", Condition::typeToString(c.type));
            if (!c.param.empty())
                setAttribute(written, "param", sv(c.param));
        }
        for (const Action& a : rule.actions) {
            // Starting from the element that was read keeps its other attributes and children; an
            // action made in code gets a bare "action" element.
            krel::xml::tree& written =
                a.element.empty() ? actions.add_node(krel::stable_array<char>("action")) : actions.add_node(a.element);
            setAttribute(written, "type", Action::typeToString(a.type));
            if (!a.param.empty())
                setAttribute(written, "param", sv(a.param));
        }
    }
    _savedRules = _rules;
}

Rule& Rewriter::addRule() {
    _rules.push_back(Rule());
    // The reference points into the rule list, so it must not be used after loadFromXml has
    // replaced that list.
    return _rules[_rules.size() - 1];
}

Result Rewriter::rewrite(std::string_view number, const Context& context) const {
    const auto [prefix, input] = splitScheme(number);
    Result r;
    State s = freshState(input, context, r);
    // A rule with Continue hands its changed number to the next one; the first rule that leaves
    // the stop flag set ends the walk. If no rule holds, the number comes out as it went in.
    for (const Rule& rule : _rules) {
        applyRule(rule, s, context);
        if (s.stop)
            break;
    }
    // Joins the prefix and the working number: "sip:0044123" with StartsWith "00" and Replace "+"
    // gives "sip:+44123".
    r.number.reserve(static_cast<std::int32_t>(prefix.size() + s.number.size()));
    r.number.append(chars(prefix));
    r.number.append(chars(s.number));
    return r;
}

krel::array<krel::string> Rewriter::allRewrites(std::string_view number, const Context& context) const {
    const auto [prefix, input] = splitScheme(number);
    krel::array<krel::string> out;
    // The actions need a Result to write to, but only the numbers are wanted here.
    Result discarded;
    State s = freshState(input, context, discarded);
    for (const Rule& rule : _rules) {
        applyRule(rule, s, context);
        if (!s.stop)
            continue;
        out.push_back(krel::string(std::string_view(s.number)));
        discarded = Result();
        // Each rule that stops is followed by a restart from the input, so later rules do not see
        // its changes. With a rule that prepends "1" and then one that prepends "2" and continues,
        // "sip:5" gives "15" and "sip:25".
        s = freshState(input, context, discarded);
    }
    // Differs only when rules with Continue changed the number after the last restart.
    if (s.number != input) {
        std::string full(prefix);
        full.append(s.number);
        out.push_back(krel::string(std::string_view(full)));
    }
    return out;
}

bool Rewriter::dialOut(std::string_view number, const Context& context, bool& parameterIsOne) const {
    const Result r = rewrite(number, context);
    // Stays true when no dialOut action ran, since that is the Result's default; the return value
    // tells the two cases apart.
    parameterIsOne = r.dialOutValue;
    return r.dialOutSet;
}

bool Rewriter::dialAction(std::string_view number, krel::string& out, const Context& context) const {
    Result r = rewrite(number, context);
    // An action that chose an empty text counts as no choice, and out is then left untouched.
    if (r.dialActionId.empty())
        return false;
    out = std::move(r.dialActionId);
    return true;
}

bool Rewriter::locationPolicy(std::string_view number, krel::string& out, const Context& context) const {
    Result r = rewrite(number, context);
    // The text is returned as the rule gives it, "none" included, although overridesLocationPolicy
    // treats that word as declining.
    if (r.locationPolicyText.empty())
        return false;
    out = std::move(r.locationPolicyText);
    return true;
}

bool overridesLocationPolicy(const Rule& rule) noexcept {
    for (const Action& action : rule.actions)
        if (action.type == Action::OverrideLocationPolicy)
            return sv(action.param) != "none";
    return false;
}

bool Rewriter::overridesLocationPolicy() const noexcept {
    // The namespace has to be spelled out because the member of the same name hides the free
    // function.
    return std::any_of(_rules.begin(), _rules.end(), [](const Rule& rule) { return NumberRewriting::overridesLocationPolicy(rule); });
}

bool Rewriter::recordCall(std::string_view number, const Context& context) const {
    // Tells only whether a RecordCall action ran; the context's recordingAllowed plays no part in
    // it.
    return rewrite(number, context).recordCallFlag;
}

Result rewriteCaller(const Rewriter& rules, krel::string& callerAddress, const Context& context) {
    const auto text = [](krel::array_const_ref<char> part) {
        return std::string_view(part.data(), static_cast<std::size_t>(part.size()));
    };
    const krel::generic_peer_address caller = krel::generic_peer_address::parse(callerAddress);
    const std::string_view number = text(caller.user_part());
    Result result = rules.rewrite(number, context);
    // The address stays as it is, but the result still carries the other actions, such as a
    // rejection.
    if (sv(result.number) == number)
        return result;
    // Only the user part changes: "sip:0044123@host" becomes "sip:+44123@host" when the rules turn
    // "00" into "+". The parts are views, so the new address is completed in its own buffer before
    // callerAddress is overwritten.
    std::string rebuilt;
    if (const auto scheme = caller.scheme()) {
        rebuilt.append(text(*scheme));
        rebuilt.push_back(':');
    }
    rebuilt.append(sv(result.number));
    if (const auto host = caller.host_part()) {
        rebuilt.push_back('@');
        rebuilt.append(text(*host));
    }
    callerAddress = krel::string(std::string_view(rebuilt));
    return result;
}

} // namespace NumberRewriting
