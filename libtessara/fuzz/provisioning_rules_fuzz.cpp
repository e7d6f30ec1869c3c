// libFuzzer target: the rule language of provisioning "condition" attributes over arbitrary rule texts
// and values (the input is the rules, a line break, then the value).
// Properties:
//  - the answer agrees with a reference reading of the language written over std::string;
//  - alternatives combine as "or": "R|S" matches exactly when R or S matches (R and S without "|"),
//    and a conjunction "R&S" exactly when both do (R and S without "|" or "&").
// Seeds: the rule table of context_configuration_test.cpp.
#include "shared/Provisioning/Helpers.h"

#include "fuzz_support.h"
#include "krel_hash_sha1.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A text of nothing but white space has no first kept character, so it gives the empty string
// before substr could be called with npos, which would throw.
std::string trim(std::string_view t) {
    const char* const spaces = " \t\n\r\f\v";
    const std::size_t from = t.find_first_not_of(spaces);
    if (from == std::string_view::npos)
        return {};
    return std::string(t.substr(from, t.find_last_not_of(spaces) - from + 1));
}

// Cuts at every c and trims each part. Empty parts are kept, so there is at least one: "" gives
// one empty part and "a||b" gives "a", "" and "b".
std::vector<std::string> split(std::string_view t, char c) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = t.find(c, start);
        parts.push_back(trim(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Writes the 20 digest bytes as 40 lowercase digits, high half of each byte first.
std::string sha1Hex(std::string_view value) {
    unsigned char digest[20];
    krel::hash::sha1::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(value.data()), value.size());
    sha.finish(digest);
    std::string hex;
    for (const unsigned char b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// Evaluates one trimmed condition, split at its first colon into operator and operand, so an
// operand may itself hold colons. Without a colon the whole text is compared with the value: "!a"
// equals only the value "!a", while "!:a" matches everything except "a".
bool referenceCondition(const std::string& condition, const std::string& value) {
    if (condition == "empty:")
        return value.empty();
    const std::size_t colon = condition.find(':');
    std::string op = colon == std::string::npos ? std::string() : condition.substr(0, colon);
    const std::string operand = colon == std::string::npos ? condition : condition.substr(colon + 1);
    const bool negated = !op.empty() && op[0] == '!';
    if (negated)
        op.erase(0, 1);
    bool result;
    if (op.empty()) {
        result = value == operand;
    } else if (op == "starts") {
        result = value.compare(0, operand.size(), operand) == 0 && value.size() >= operand.size();
    } else if (op == "ends") {
        // The size test has to come first: for a shorter value the unsigned subtraction would wrap
        // and compare would throw.
        result = value.size() >= operand.size() && value.compare(value.size() - operand.size(), operand.size(), operand) == 0;
    } else if (op == "contains") {
        // An empty value contains nothing, not even an empty operand, which find alone would
        // report at position 0.
        result = !value.empty() && value.find(operand) != std::string::npos;
    } else if (op == "has") {
        result = false;
        for (const std::string& piece : split(value, ','))
            result = result || piece == operand;
    } else if (op == "hash") {
        std::string lower;
        for (const char c : operand)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        result = lower == sha1Hex(value);
    } else if (op == "hostEndsWith") {
        std::string host = value;
        // What follows the last colon must read as a port from 0 to 65535 with an optional sign. A
        // bad port returns false at once, past the negation at the end, so "h:x" fails both
        // "hostEndsWith:h" and "!hostEndsWith:h".
        const std::size_t last = value.rfind(':');
        if (last != std::string::npos) {
            const std::string port = value.substr(last + 1);
            const bool minus = !port.empty() && port[0] == '-';
            // Skips one sign; if nothing is left, the port was empty or a lone sign.
            std::size_t i = !port.empty() && (port[0] == '+' || minus) ? 1 : 0;
            if (i == port.size())
                return false;
            long number = 0;
            for (; i < port.size(); ++i) {
                if (port[i] < '0' || port[i] > '9')
                    return false;
                number = number * 10 + (port[i] - '0');
                // Tested after each digit, so a long run of digits stops before number can
                // overflow.
                if (number > 65535)
                    return false;
            }
            // "-0" is the one negative form accepted, with any number of zeros.
            if (minus && number != 0)
                return false;
            host = value.substr(0, last);
        }
        result = host.size() >= operand.size() &&
                 host.compare(host.size() - operand.size(), operand.size(), operand) == 0;
    } else {
        // An unknown operator holds whether negated or not. "!empty:" lands here too, since only
        // the exact text "empty:" is handled above.
        return true;
    }
    return result != negated;
}

// "|" is split first, so "&" binds tighter: "a|b&c" reads as a or (b and c). Only a zero-length
// text matches everything; a single space becomes one empty condition, which matches just the
// empty value.
bool reference(std::string_view rules, const std::string& value) {
    if (rules.empty())
        return true;
    for (const std::string& alternative : split(rules, '|')) {
        bool all = true;
        for (const std::string& condition : split(alternative, '&'))
            all = all && referenceCondition(condition, value);
        if (all)
            return true;
    }
    return false;
}

bool matches(std::string_view rules, std::string_view value) {
    return Rurezizer::Provisioning::matchesRules(fuzz::chars(rules), fuzz::chars(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Only the first line break separates, so the value may hold more of them. Without one, the
    // whole input is rules and the value is empty.
    const std::size_t newline = input.find('\n');
    const std::string_view rules = input.substr(0, newline);
    const std::string value(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
    FUZZ_CHECK(matches(rules, value) == reference(rules, value));
    // Split the rules in two at their middle byte and join the halves again with "|" and "&".
    const std::string left(rules.substr(0, rules.size() / 2));
    const std::string right(rules.substr(rules.size() / 2));
    const auto without = [](const std::string& t, const char* chars) { return t.find_first_of(chars) == std::string::npos; };
    // An empty rule text matches everything, whatever it is joined to: only non-empty halves.
    if (!trim(left).empty() && !trim(right).empty() && without(left, "|") && without(right, "|")) {
        FUZZ_CHECK(matches(left + "|" + right, value) == (matches(left, value) || matches(right, value)));
        // With a "|" in either half, the added "&" would bind only to the neighbouring
        // alternatives, and the equality would not hold in general.
        if (without(left, "&") && without(right, "&"))
            FUZZ_CHECK(matches(left + "&" + right, value) == (matches(left, value) && matches(right, value)));
    }
    return 0;
}
