/*
 * Creates, prints and parses 128-bit identifiers. One template writes the text for both narrow and
 * wide output, and parsing reads the same fixed layout back, field by field. Generation takes its
 * words from the shared random generator under that generator's lock, then overwrites the version
 * and variant bits.
 */
#include "krel_uuid.h"

#include "detail/krel_text_codec_support.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"

namespace krel {
namespace {

// Builds all 36 characters (32 digits and 4 dashes) in a local buffer and appends them in one
// call, after whatever out already holds.
template <class Char> void append_text(array<Char>& out, const uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    Char text[36];
    std::int32_t at = 0;
    // Writes the highest digit first and keeps leading zeros: value 0x0A with 2 digits gives "0a".
    const auto put = [&](std::uint32_t value, int digit_count) {
        for (int shift = 4 * (digit_count - 1); shift >= 0; shift -= 4)
            text[at++] = static_cast<Char>(digits[(value >> shift) & 15]);
    };
    const auto dash = [&] { text[at++] = static_cast<Char>('-'); };
    put(id.time_low, 8);
    dash();
    put(id.time_mid, 4);
    dash();
    put(id.time_hi_and_version, 4);
    dash();
    put(id.clock_seq_and_node[0], 2);
    put(id.clock_seq_and_node[1], 2);
    dash();
    for (int i = 2; i < 8; ++i)
        put(id.clock_seq_and_node[i], 2);
    out.append(array_const_ref<Char>(text, 36));
}

// Reads count hexadecimal digits from text at `at`. Signs and other characters fail: a field is
// digits only.
bool read_field(const char* text, int at, int count, std::uint32_t& value) noexcept {
    // Accumulates locally, so value is unchanged on failure. "1f" goes from 1 to 0x1F; at most 8
    // digits fit into 32 bits.
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        const int d = hidden::hex_digit_value(text[at + i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    value = v;
    return true;
}

} // namespace

uuid uuid::random() {
    std::uint32_t words[4];
    {
        // One lock for the four draws, so that no other user's draw falls between them.
        random::uniform::shared_generator_state& shared = random::uniform::shared_generator();
        scoped_lock lock(shared.lock);
        for (auto& word : words)
            word = shared.value(0xFFFFFFFF);
    }
    uuid id;
    id.time_low = words[0];
    id.time_mid = static_cast<std::uint16_t>(words[1] >> 16);
    id.time_hi_and_version = static_cast<std::uint16_t>(words[1]);
    // Splits each word from its top byte down: 0x11223344 in words[2] fills bytes 0 to 3 with 11,
    // 22, 33, 44.
    for (int i = 0; i < 4; ++i) {
        id.clock_seq_and_node[i] = static_cast<std::uint8_t>(words[2] >> (24 - 8 * i));
        id.clock_seq_and_node[4 + i] = static_cast<std::uint8_t>(words[3] >> (24 - 8 * i));
    }
    // RFC 4122, section 4.4: version 4 in the top nibble of time_hi_and_version, variant 10x in the
    // top bits of clock_seq_hi_and_reserved.
    id.time_hi_and_version = static_cast<std::uint16_t>((id.time_hi_and_version & 0x0FFF) | 0x4000);
    // Six of the 128 drawn bits are now fixed, leaving 122 random. A byte of 0xFF becomes 0xBF
    // here.
    id.clock_seq_and_node[0] = static_cast<std::uint8_t>((id.clock_seq_and_node[0] & 0x3F) | 0x80);
    return id;
}

string& uuid::to_string(string& out, const uuid& id) {
    append_text(out, id);
    return out;
}

string& uuid::format(string& out, const uuid& id, array_const_ref<char>) {
    append_text(out, id);
    return out;
}

array<char16_t>& uuid::to_wstring(array<char16_t>& out, const uuid& id) {
    append_text(out, id);
    return out;
}

bool uuid::parse(array_const_ref<char> text, uuid& id) noexcept {
    const char* p = text.data();
    std::int32_t n = text.size();
    // Only a matching pair is stripped, so 38 characters become 36; with "{" closed by "]" the
    // length stays 38 and fails below. The n >= 2 test comes first because p[n - 1] is read.
    if (n >= 2 && ((p[0] == '{' && p[n - 1] == '}') || (p[0] == '[' && p[n - 1] == ']'))) {
        ++p;
        n -= 2;
    }
    // The length test must stay first: it keeps the dash reads inside the text.
    if (n != 36 || p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-')
        return false;
    // Filled separately so that a bad digit late in the text leaves id unchanged.
    uuid parsed;
    std::uint32_t v = 0;
    if (!read_field(p, 0, 8, v))
        return false;
    parsed.time_low = v;
    if (!read_field(p, 9, 4, v))
        return false;
    parsed.time_mid = static_cast<std::uint16_t>(v);
    if (!read_field(p, 14, 4, v))
        return false;
    parsed.time_hi_and_version = static_cast<std::uint16_t>(v);
    // Text offsets of the last eight bytes; the step from 21 to 24 passes over the dash at 23.
    static constexpr int byte_at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!read_field(p, byte_at[i], 2, v))
            return false;
        parsed.clock_seq_and_node[i] = static_cast<std::uint8_t>(v);
    }
    id = parsed;
    return true;
}

} // namespace krel
