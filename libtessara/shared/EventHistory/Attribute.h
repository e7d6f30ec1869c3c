// The typed text attributes that events, streams, parties, remote users and attachments carry, and
// the strict number readers every stored text goes through.
//
// Plain values; one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"

namespace Rurezizer::EventHistory {

// Bits of Attribute::type.
enum AttributeFlags : std::uint32_t {
    AttributeText = 0,
    // The value names a stored file; the database counts the references to it.
    AttributeFileReference = 1024,
    // The value is a path with placeholders, expanded before use.
    AttributeExpandablePath = 2048,
};

struct Attribute {
    std::uint32_t type = AttributeText;
    krel::string value;

    friend bool operator==(const Attribute& a, const Attribute& b) noexcept {
        return a.type == b.type && a.value == b.value.view();
    }
};

// Sorted by key byte-wise (a key before its longer extensions); keys unique.
using AttributeMap = krel::array_map<krel::string, Attribute>;

// The same keys in the same order with the same types and values.
bool sameAttributes(const AttributeMap& a, const AttributeMap& b) noexcept;

// The attribute every look-up of a missing key answers (type 0, empty value); lives as long as the
// process.
const Attribute& emptyAttribute() noexcept;

// The attribute under `key`, or emptyAttribute().
const Attribute& findAttribute(const AttributeMap& map, krel::array_const_ref<char> key) noexcept;

// Stores {type, value} under `key`, inserting the key at its sorted place when missing.
void putAttribute(AttributeMap& map, krel::array_const_ref<char> key, krel::array_const_ref<char> value,
                  std::uint32_t type = AttributeText);

// Stored numbers are read strictly: the whole text must be a decimal number (an optional sign, then
// digits, nothing around them) within [minimum, maximum]; anything else reads as 0.
std::int64_t strictInteger(krel::array_const_ref<char> text, std::int64_t minimum, std::int64_t maximum) noexcept;
std::int32_t strictInt32(krel::array_const_ref<char> text) noexcept;
// As strictInteger, but tells a failed read apart from a stored 0.
[[nodiscard]] bool parseStrictInteger(std::int64_t& out, krel::array_const_ref<char> text, std::int64_t minimum,
                                      std::int64_t maximum) noexcept;

// A stored floating-point time: the whole text as a decimal number in the C locale ("12", "-3.5",
// "1e3"), finite; anything else reads as 0.
double strictDouble(krel::array_const_ref<char> text) noexcept;

// A time in seconds as stored text: the integer part, then, when the fraction rounded to 8 digits
// is not 0, "." and exactly 8 fraction digits (a fraction that rounds up to 1 carries into the
// integer part). Negative times keep their sign.
krel::string timeText(double seconds);

} // namespace Rurezizer::EventHistory
