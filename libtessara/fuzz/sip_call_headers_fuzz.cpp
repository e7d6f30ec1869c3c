// libFuzzer target: what the SIP call object reads from an INVITE's headers. The first byte chooses:
//  0: "answer-after" values, one per line; the answer agrees with a plain reading (the first value
//     that is a whole signed 32-bit decimal decides, a negative one ends the search);
//  1: an "X-Push-ID" value after a byte '1' or '0' ("useDialogId"); the identifier recorded is one of
//     the value's parts or the whole three-part value, never has more than two separators, and reading
//     it again gives it back unchanged.
// Seeds: the tables of sip_call_rules_test.cpp.
#include "shared/Call/DirizivCall.h"

#include "fuzz_support.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace Rules = Call::EngineCallRules;

// The plain reading of one value: optional '-', then decimal digits only, in range.
bool plainInteger(const std::string& v, long long& out) {
    std::size_t i = v.size() > 0 && v[0] == '-' ? 1 : 0;
    if (i == v.size())
        return false;
    for (std::size_t k = i; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9')
            return false;
    errno = 0;
    out = std::strtoll(v.c_str(), nullptr, 10);
    return errno == 0 && out >= INT32_MIN && out <= INT32_MAX;
}

void answerAfter(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    std::vector<krel::string> values;
    for (const std::string& l : lines)
        values.push_back(krel::string(krel::string_ref(l.data(), static_cast<std::int32_t>(l.size()))));
    krel::optional<std::int32_t> expected;
    for (const std::string& l : lines) {
        long long v = 0;
        if (l.find('\0') != std::string::npos || !plainInteger(l, v))
            continue;
        if (v >= 0)
            expected = static_cast<std::int32_t>(v);
        break;
    }
    const krel::optional<std::int32_t> got = Rules::answerAfterSeconds(values);
    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (got)
        FUZZ_CHECK(*got == *expected);
}

void pushId(bool useDialogId, const std::string& value) {
    const krel::string_ref ref(value.data(), static_cast<std::int32_t>(value.size()));
    const krel::optional<krel::string> got = Rules::pushCallIdFor(ref, useDialogId);
    if (!got)
        return;
    const std::string id(got->data(), static_cast<std::size_t>(got->size()));
    FUZZ_CHECK(!id.empty());
    std::size_t bars = 0;
    for (char c : id)
        bars += c == '|' ? 1 : 0;
    FUZZ_CHECK(bars == 0 || bars == 2);
    // Either the whole value or its first part.
    FUZZ_CHECK(id == value || value.compare(0, id.size() + 1, id + "|") == 0);
    const krel::optional<krel::string> again =
        Rules::pushCallIdFor(krel::string_ref(id.data(), static_cast<std::int32_t>(id.size())), useDialogId);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->view() == got->view());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0)
        answerAfter(rest);
    else if (data[0] == 1 && !rest.empty())
        pushId(rest[0] == '1', rest.substr(1));
    return 0;
}
