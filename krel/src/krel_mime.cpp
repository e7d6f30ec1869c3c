/*
 * Reads and writes header values of the shape "type/subtype; name=value; ..", plus the trimming
 * and name/value splitting that goes with them. Reading cuts off the head, checks it as a token,
 * then splits the rest into raw parameters, sorts their names by RFC 2231 shape and resolves them
 * into one list. Writing picks for each parameter the plainest form that the reader gives back
 * unchanged, and leaves out what has none. The two directions depend on each other: a change to
 * quoting, escaping or name shapes on one side needs its counterpart on the other.
 */
#include "krel_mime.h"

#include "detail/krel_text_codec_support.h"

#include <cstring>

namespace krel {

namespace {

bool is_c_space(char c) noexcept {
    // The range covers tab, line feed, vertical tab, form feed and carriage return, whatever the
    // locale. Bytes from 0x80 up fail both tests whether char is signed or not.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool contains(array_const_ref<char> set, char c) noexcept {
    for (char s : set)
        if (s == c)
            return true;
    return false;
}

array_const_ref<char> trim(array_const_ref<char> text) noexcept {
    return trim_left(trim_right(text));
}

} // namespace

// The result is a view into the same bytes, not a copy, so it lives no longer than the text. Blank
// text gives an empty view.
array_const_ref<char> trim_right(array_const_ref<char> text) noexcept {
    std::int32_t n = text.size();
    while (n > 0 && is_c_space(text[n - 1]))
        --n;
    return text.sub(0, n);
}

array_const_ref<char> trim_left(array_const_ref<char> text) noexcept {
    std::int32_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    return text.sub(i);
}

array_const_ref<char> skip_leading(array_const_ref<char> text, array_const_ref<char> set) noexcept {
    std::int32_t i = 0;
    while (i < text.size() && contains(set, text[i]))
        ++i;
    return text.sub(i);
}

// Splits at the first separator only: with '=', "a = b=c" gives "a" and "b=c". `out` is written
// only on success, so a caller's earlier pair survives a failure.
bool parse_name_value(name_value_ref& out, array_const_ref<char> text, char separator,
                      bool lenient) noexcept {
    std::int32_t at = 0;
    while (at < text.size() && text[at] != separator)
        ++at;
    const bool found = at < text.size();
    const array_const_ref<char> name = trim(text.sub(0, at));
    const array_const_ref<char> value = found ? trim(text.sub(at + 1)) : array_const_ref<char>();
    if (name.empty())
        return false;
    // Strict reading refuses both "a" and "a="; lenient reading accepts both, with an empty value.
    // An empty name is refused either way.
    if (!lenient && (!found || value.empty()))
        return false;
    out.first = name;
    out.second = value;
    return true;
}

namespace mime {

namespace {

constexpr char specials[] = "()<>@,;:\\\"/[]?=";

bool is_special(char c) noexcept {
    // The length leaves out the terminating zero of the array; with it, a zero byte would count as
    // a special.
    return std::memchr(specials, c, sizeof(specials) - 1) != nullptr;
}

bool is_control(char c) noexcept {
    // Without the cast, a signed char such as 0xE9 would be negative, pass as below 0x20 and be
    // taken for a control byte.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
}

// RFC 5987 section 3.2.1 attr-char.
bool is_attr_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The 12 characters of the literal, without its terminating zero. "*", "'" and "%" are absent
    // since they have a meaning of their own in the extended form, so the writer escapes them.
    return std::memchr("!#$&+-.^_`|~", c, 12) != nullptr;
}

bool equals_ascii_nocase(array_const_ref<char> a, const char* b) noexcept {
    return equals_nocase(a, array_const_ref<char>(b));
}

// The end of the parameter starting the text: the first ";" outside a quoted string. Inside quotes a
// backslash takes the next byte with it, so an escaped backslash before the closing quote ("a\\")
// still closes the string.
std::int32_t parameter_end(array_const_ref<char> text) noexcept {
    bool quoted = false;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\') {
            // A backslash as the last byte moves the index past the end, which just ends the loop.
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            return i;
        }
    }
    // Also reached when a quote is never closed: the parameter then takes the whole rest of the
    // text, semicolons included.
    return text.size();
}

void append_unquoted(string& out, array_const_ref<char> value) {
    // The size check keeps a lone quote from serving as both the opening and the closing one; it
    // is appended as it is, like other text not quoted at both ends.
    if (value.size() >= 2 && value[0] == '"' && value[value.size() - 1] == '"') {
        const array_const_ref<char> inner = value.sub(1, value.size() - 2);
        for (std::int32_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\') {
                // A backslash with nothing after it inside the quotes is dropped. Otherwise the
                // byte after it is taken literally, so a\"b between quotes becomes a"b.
                if (++i == inner.size())
                    break;
            }
            out.push_back(inner[i]);
        }
        return;
    }
    out.append(value);
}

// Percent-decodes `text` onto `out`; false on a malformed escape.
bool append_percent_decoded(string& out, array_const_ref<char> text) {
    for (std::int32_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie within the text: "%41" at index 0 needs size 3, while "%4" fails.
        // What was decoded before a failure stays in `out`, so the callers decode into a local
        // string and discard it.
        if (i + 2 >= text.size())
            return false;
        const int hi = krel::hidden::hex_digit_value(text[i + 1]);
        const int lo = krel::hidden::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

enum class charset_kind { unknown, utf8, latin1 };

charset_kind charset_of(array_const_ref<char> name) noexcept {
    // A missing charset name is read as UTF-8, and US-ASCII needs no conversion because it is a
    // subset of UTF-8.
    if (name.empty() || equals_ascii_nocase(name, "utf-8") || equals_ascii_nocase(name, "utf8") ||
        equals_ascii_nocase(name, "us-ascii"))
        return charset_kind::utf8;
    if (equals_ascii_nocase(name, "iso-8859-1") || equals_ascii_nocase(name, "latin1") ||
        equals_ascii_nocase(name, "iso_8859-1"))
        return charset_kind::latin1;
    return charset_kind::unknown;
}

string latin1_to_utf8(array_const_ref<char> bytes) {
    string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | b >> 6));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Splits "charset'language'rest"; false without the two apostrophes.
bool split_extended(array_const_ref<char> value, array_const_ref<char>& charset,
                    array_const_ref<char>& rest) noexcept {
    std::int32_t first = -1, second = -1;
    for (std::int32_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\'') {
            if (first < 0) {
                first = i;
            } else {
                second = i;
                // The search ends at the second apostrophe, so later ones belong to the rest:
                // "utf-8'en'a'b" gives "utf-8" and "a'b". The language between the two is dropped.
                break;
            }
        }
    }
    if (second < 0)
        return false;
    charset = value.sub(0, first);
    rest = value.sub(second + 1);
    return true;
}

// One parameter as read, before RFC 2231 names are resolved.
struct raw_parameter {
    // The name is a view into the text being parsed and must not outlive it. The value is owned
    // because removing quotes and backslashes changes its bytes.
    array_const_ref<char> name;
    string value;
};

// RFC 2231 name shapes: "base*" (extended), "base*N" and "base*N*" (continuations).
struct rfc2231_name {
    enum kind_t { plain, extended, section } kind = plain;
    array_const_ref<char> base;
    std::int32_t number = 0;
    bool encoded = false;
};

// A name that fits no shape is returned as plain, with an empty base, and is then used whole.
// "title*" is extended, "title*1*" is encoded section 1 of "title", while "*x", "title**" and
// "title*01" are plain.
rfc2231_name classify(array_const_ref<char> name) noexcept {
    rfc2231_name result;
    std::int32_t star = 0;
    while (star < name.size() && name[star] != '*')
        ++star;
    if (star == 0 || star == name.size())
        return result;
    const array_const_ref<char> base = name.sub(0, star);
    array_const_ref<char> suffix = name.sub(star + 1);
    if (suffix.empty()) {
        result.kind = rfc2231_name::extended;
        result.base = base;
        return result;
    }
    bool encoded = false;
    // The last star has to go before the digits are read: "1*" leaves "1" and marks the section as
    // percent-encoded.
    if (suffix[suffix.size() - 1] == '*') {
        encoded = true;
        suffix = suffix.sub(0, suffix.size() - 1);
    }
    // Section numbers without leading zeros (RFC 2231 section 7), and few enough that a list of
    // max_count pairs can hold them.
    if (suffix.empty() || suffix.size() > 3 || (suffix[0] == '0' && suffix.size() > 1))
        return result;
    std::int32_t number = 0;
    for (char c : suffix) {
        if (c < '0' || c > '9')
            return result;
        number = number * 10 + (c - '0');
    }
    result.kind = rfc2231_name::section;
    result.base = base;
    result.number = number;
    result.encoded = encoded;
    return result;
}

// `out` changes only on success; a missing apostrophe, an unknown charset or a bad escape leaves
// it alone, and the caller then keeps the raw value.
bool decode_extended(string& out, array_const_ref<char> value) {
    array_const_ref<char> charset, rest;
    if (!split_extended(value, charset, rest))
        return false;
    const charset_kind kind = charset_of(charset);
    if (kind == charset_kind::unknown)
        return false;
    string bytes;
    if (!append_percent_decoded(bytes, rest))
        return false;
    out = kind == charset_kind::latin1 ? latin1_to_utf8(bytes) : std::move(bytes);
    return true;
}

// Joins the sections 0, 1, 2, .. of `base` (stopping at the first missing number); section 0 may
// carry the charset when it is encoded.
bool decode_sections(string& out, const array<raw_parameter>& raw, const array<rfc2231_name>& names,
                     array_const_ref<char> base) {
    // Stays UTF-8 when section 0 is not encoded, as then no charset is named. Encoded sections
    // after it are still percent-decoded.
    charset_kind kind = charset_kind::utf8;
    string bytes;
    for (std::int32_t number = 0;; ++number) {
        std::int32_t found = -1;
        // The sections may come in any order in the text, so each number is searched from the
        // start. When a number occurs twice, the first one counts.
        for (std::int32_t i = 0; i < raw.size() && found < 0; ++i)
            if (names[i].kind == rfc2231_name::section && names[i].number == number &&
                equals_nocase(names[i].base, base))
                found = i;
        if (found < 0) {
            if (number == 0)
                return false;
            // A gap ends the join without failing it: sections 0, 1 and 3 give 0 and 1 joined.
            // Only a missing section 0 is a failure.
            break;
        }
        array_const_ref<char> text = raw[found].value;
        if (names[found].encoded) {
            if (number == 0) {
                array_const_ref<char> charset;
                // `text` can be both input and output because the function takes its input view by
                // value. Only section 0 is split; apostrophes in later sections are data.
                if (!split_extended(text, charset, text))
                    return false;
                kind = charset_of(charset);
                if (kind == charset_kind::unknown)
                    return false;
            }
            if (!append_percent_decoded(bytes, text))
                return false;
        } else {
            bytes.append(text);
        }
    }
    // Converted after joining, since the charset named in section 0 holds for the bytes of all
    // sections.
    out = kind == charset_kind::latin1 ? latin1_to_utf8(bytes) : std::move(bytes);
    return true;
}

bool contains_nocase(const array<array_const_ref<char>>& list, array_const_ref<char> name) noexcept {
    for (const auto& item : list)
        if (equals_nocase(item, name))
            return true;
    return false;
}

} // namespace

bool is_token_char(char c) noexcept {
    // Only visible ASCII outside the specials passes: bytes from 0x80 up fail one of the two
    // bounds whether char is signed or not. "*" passes, which lets names such as "title*0" be
    // tokens.
    return c > 0x20 && c < 0x7F && !is_special(c);
}

bool is_token(array_const_ref<char> text) noexcept {
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_token_char(c))
            return false;
    return true;
}

parameters::parameters(const parameters& other) {
    *this = other;
}

parameters& parameters::operator=(const parameters& other) {
    if (this == &other)
        return *this;
    // The copy is built aside and moved in at the end, so an exception while copying leaves this
    // list as it was.
    auto_ptr_array<parameter> copy;
    copy.reserve(other._items.size());
    for (const parameter* item : other._items)
        copy.emplace_back(*item);
    _items = std::move(copy);
    return *this;
}

parameters::~parameters() {
    clear();
}

// Names match without regard to case, and a found parameter keeps the spelling it was added with.
// A caller that assigns the value therefore makes the last duplicate win.
parameter& parameters::find_or_add(array_const_ref<char> name) {
    for (parameter* item : _items)
        if (equals_nocase(item->name.view(), name))
            return *item;
    parameter& added = _items.emplace_back();
    added.name = name;
    return added;
}

const parameter* parameters::find(array_const_ref<char> name) const noexcept {
    for (const parameter* item : _items)
        if (equals_nocase(item->name.view(), name))
            return item;
    return nullptr;
}

// An absent parameter and one with an empty value look the same here; find() tells them apart.
stable_array<char> parameters::value_of(array_const_ref<char> name) const {
    const parameter* p = find(name);
    return p != nullptr ? p->value : stable_array<char>();
}

// Adds without looking for the name, so duplicates are possible; find() then returns the earliest.
void parameters::append(array_const_ref<char> name, array_const_ref<char> value) {
    parameter& added = _items.emplace_back();
    added.name = name;
    added.value = value;
}

void parameters::clear() noexcept {
    _items.clear();
}

// Works in three passes: cut the text into raw parameters, classify their names, then resolve them
// in text order. The list is not cleared first: existing parameters stay unless one of the same
// name is read. The text should start at a name, as a leading separator would yield a parameter
// with an empty name.
bool parameters::parse(array_const_ref<char> text) {
    static constexpr char separators[] = {';', ' ', '\t'};
    const array_const_ref<char> separator_set(separators, 3);

    array<raw_parameter> raw;
    bool complete = true;
    while (!text.empty()) {
        // Tested only while text remains, so a list of exactly max_count parameters still counts
        // as complete. Beyond that the rest is ignored, but what was read is still resolved.
        if (raw.size() == max_count) {
            complete = false;
            break;
        }
        const std::int32_t end = parameter_end(text);
        const array_const_ref<char> item = trim_right(text.sub(0, end));
        std::int32_t equals = 0;
        // The first "=" divides, so "a=b=c" has the value "b=c". Without one the value stays
        // empty.
        while (equals < item.size() && item[equals] != '=')
            ++equals;
        raw_parameter& p = raw.emplace_back();
        p.name = trim_right(item.sub(0, equals));
        if (equals < item.size())
            append_unquoted(p.value, trim_left(item.sub(equals + 1)));
        if (end == text.size())
            break;
        // The text starts with the ";" just found, so each turn consumes at least one byte and the
        // loop ends. Runs such as "; ;" are skipped without producing empty parameters.
        text = skip_leading(text.sub(end), separator_set);
    }

    // Parallel to `raw`, index by index. All names are classified before any is resolved because
    // joining sections looks ahead to later ones.
    array<rfc2231_name> names;
    names.reserve(raw.size());
    for (const auto& p : raw)
        names.push_back(classify(p.name));

    // Bases set from an extended form, which a plain parameter of the same name does not override
    // (RFC 2231 section 4; RFC 6266 section 4.3 for the file name), and bases whose sections are done.
    array<array_const_ref<char>> extended_bases, joined_bases;
    for (std::int32_t i = 0; i < raw.size(); ++i) {
        const rfc2231_name& n = names[i];
        switch (n.kind) {
        case rfc2231_name::plain:
            // Together with the overwrite in the other cases this makes the decoded form win in
            // either order: a plain "filename" before "filename*" is replaced, one after it is
            // skipped.
            if (!contains_nocase(extended_bases, raw[i].name))
                find_or_add(raw[i].name).value = raw[i].value;
            break;
        case rfc2231_name::extended: {
            string decoded;
            if (decode_extended(decoded, raw[i].value)) {
                find_or_add(n.base).value = decoded;
                extended_bases.push_back(n.base);
            } else {
                // What cannot be decoded is kept under its full name, star included, so it is not
                // lost and does not displace a plain parameter of the base name.
                find_or_add(raw[i].name).value = raw[i].value;
            }
            break;
        }
        case rfc2231_name::section: {
            if (contains_nocase(joined_bases, n.base))
                break;
            // Noted before decoding, so that a base whose sections fail to join is not tried again
            // at its next section.
            joined_bases.push_back(n.base);
            string decoded;
            if (decode_sections(decoded, raw, names, n.base)) {
                find_or_add(n.base).value = decoded;
                extended_bases.push_back(n.base);
            } else {
                // Starting at `i` misses nothing, because this is the first section of the base in
                // the text. Each is kept raw under its own name.
                for (std::int32_t k = i; k < raw.size(); ++k)
                    if (names[k].kind == rfc2231_name::section && equals_nocase(names[k].base, n.base))
                        find_or_add(raw[k].name).value = raw[k].value;
            }
            break;
        }
        }
    }
    return complete;
}

// Chooses among a bare name, name=value, a quoted value and the extended form. A name that is not
// a token writes nothing, which append_to() detects by the unchanged size.
void parameters::append_parameter(string& out, array_const_ref<char> name, array_const_ref<char> value) {
    if (!is_token(name))
        return;
    // A bare name reads back as a parameter with an empty value.
    if (value.empty()) {
        out.append(name);
        return;
    }
    bool control = false, quote = false;
    for (char c : value) {
        control |= is_control(c);
        // These would end or split an unquoted value. Bytes from 0x80 up are neither special nor
        // control, so they alone cause no quoting and are written as they are.
        quote |= is_special(c) || c == ' ' || c == '\t';
    }
    if (control) {
        // A raw CR or LF would end the header line; RFC 2231 section 4 carries any byte. The reader
        // takes name*= for the extended form of name only when name holds no "*" ("x*" is a value the
        // caller encoded itself, "*x*", "x*1*" or "x*y*" would read back under another name or not
        // decoded), so such a name has no safe form.
        for (const char c : name)
            if (c == '*')
                return;
        static constexpr char hex[] = "0123456789ABCDEF";
        out.append(name);
        // The language between the apostrophes is left empty. Apostrophes in the value are escaped
        // below, so the reader's split finds these two.
        out.append("*=utf-8''");
        for (char c : value) {
            if (is_attr_char(c)) {
                out.push_back(c);
            } else {
                const auto b = static_cast<unsigned char>(c);
                // A line feed, 0x0A, becomes "%0A": the high four bits pick the first digit, the
                // low four the second.
                const char escaped[3] = {'%', hex[b >> 4], hex[b & 0xF]};
                out.append(array_const_ref<char>(escaped, 3));
            }
        }
        return;
    }
    out.append(name);
    out.push_back('=');
    if (!quote) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (char c : value) {
        // Exactly the two bytes that would end the string or be swallowed in it; append_unquoted()
        // removes the backslashes again.
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

namespace {

// Whether append_parameter writes the pair so that reading gives it back under its own name: a value
// with a control byte under a name holding "*" has no such form (see append_parameter).
bool writes_faithfully(array_const_ref<char> name, array_const_ref<char> value) noexcept {
    // Has to refuse the same pairs as append_parameter(); if the two drift apart, append_to()
    // would write some sections of a name and silently lose others.
    if (!is_token(name))
        return false;
    for (const char c : value)
        if (is_control(c))
            return !contains(name, '*');
    return true;
}

} // namespace

void parameters::append_to(string& out) const {
    // The continuation sections of one name ("title*0", "title*1*") are read back together, so they
    // are written together or not at all: writing some would make the reader join the rest into a
    // value the list never held.
    array<array_const_ref<char>> dropped_bases;
    // A pass of its own before anything is written, since the section that cannot be written may
    // come last: with "title*0" = "a" and a line feed in "title*1", both are left out.
    for (const parameter* item : _items) {
        const rfc2231_name n = classify(item->name.view());
        if (n.kind == rfc2231_name::section && !writes_faithfully(item->name.view(), item->value.view()) &&
            !contains_nocase(dropped_bases, n.base))
            dropped_bases.push_back(n.base);
    }
    for (const parameter* item : _items) {
        if (!dropped_bases.empty()) {
            const rfc2231_name n = classify(item->name.view());
            if (n.kind == rfc2231_name::section && contains_nocase(dropped_bases, n.base))
                continue;
        }
        // A parameter that writes nothing must not leave its separator behind: reading "a;" back
        // gives no parameter, so the text would not be a fixed point of read-then-write.
        const std::int32_t before = out.size();
        out.push_back(';');
        append_parameter(out, item->name.view(), item->value.view());
        // Whatever is written starts with a name of at least one byte, so growth by exactly one
        // means only the separator was added.
        if (out.size() == before + 1)
            out.pop_back();
    }
}

namespace {

// Moves from the ";" after the head to the first name, as parameters::parse() expects. Empty text
// stays empty.
array_const_ref<char> parameter_text(array_const_ref<char> rest) noexcept {
    static constexpr char separators[] = {';', ' ', '\t'};
    return skip_leading(rest, array_const_ref<char>(separators, 3));
}

std::int32_t first_of(array_const_ref<char> text, char c) noexcept {
    for (std::int32_t i = 0; i < text.size(); ++i)
        if (text[i] == c)
            return i;
    // The size as "not found" lets callers cut there without a special case: the head is then the
    // whole text and the rest is empty.
    return text.size();
}

} // namespace

bool content_type::parse(array_const_ref<char> text) {
    const std::int32_t cut = first_of(text, ';');
    const array_const_ref<char> head = trim_right(text.sub(0, cut));
    const std::int32_t slash = first_of(head, '/');
    if (slash == head.size())
        return false;
    const array_const_ref<char> new_type = head.sub(0, slash);
    const array_const_ref<char> new_subtype = head.sub(slash + 1);
    // Only the right end of the head was trimmed, so a leading blank or blanks around the slash
    // fail here, as does a second slash, which is a special.
    if (!is_token(new_type) || !is_token(new_subtype))
        return false;
    // Filled aside so that a failed parse leaves the object unchanged and old parameters do not
    // mix with new ones. The qualified name is needed because the member `parameters` hides the
    // type. A list cut off at max_count does not fail the parse.
    mime::parameters new_parameters;
    (void)new_parameters.parse(parameter_text(text.sub(cut)));
    type.assign(new_type);
    subtype.assign(new_subtype);
    parameters = std::move(new_parameters);
    return true;
}

void content_type::append_to(string& out) const {
    // Writes nothing at all, not even the parameters, unless both halves are tokens; a default or
    // hand-filled object may not meet that.
    if (!is_valid())
        return;
    out.append(type.view());
    out.push_back('/');
    out.append(subtype.view());
    parameters.append_to(out);
}

bool content_type::is_valid() const noexcept {
    return is_token(type) && is_token(subtype);
}

// This and the tests below ignore case, because parse() keeps the spelling it was given:
// "Application/JSON" matches too.
bool content_type::is_application() const noexcept {
    return equals_ascii_nocase(type, "application");
}
bool content_type::is_audio() const noexcept {
    return equals_ascii_nocase(type, "audio");
}
bool content_type::is_image() const noexcept {
    return equals_ascii_nocase(type, "image");
}
bool content_type::is_message() const noexcept {
    return equals_ascii_nocase(type, "message");
}
bool content_type::is_multipart() const noexcept {
    return equals_ascii_nocase(type, "multipart");
}
bool content_type::is_text() const noexcept {
    return equals_ascii_nocase(type, "text");
}
bool content_type::is_video() const noexcept {
    return equals_ascii_nocase(type, "video");
}
bool content_type::has_subtype(array_const_ref<char> name) const noexcept {
    return equals_nocase(subtype, name);
}
bool content_type::is_audio_subtype(array_const_ref<char> name) const noexcept {
    return is_audio() && has_subtype(name);
}

// Like content_type::parse() but with a single token as head: "attachment; filename=a.txt" is cut
// at 10, leaving "attachment". Empty text fails, and a failure changes nothing.
bool content_disposition::parse(array_const_ref<char> text) {
    const std::int32_t cut = first_of(text, ';');
    const array_const_ref<char> head = trim_right(text.sub(0, cut));
    if (!is_token(head))
        return false;
    mime::parameters new_parameters;
    (void)new_parameters.parse(parameter_text(text.sub(cut)));
    value.assign(head);
    parameters = std::move(new_parameters);
    return true;
}

void content_disposition::append_to(string& out) const {
    // Parameters without a valid value in front would not read back, so they are left out with it.
    if (!is_token(value))
        return;
    out.append(value.view());
    parameters.append_to(out);
}

// The format argument is ignored; the output is the header text, and an invalid value adds
// nothing.
void format_value(string& out, const content_type& value, array_const_ref<char>) {
    value.append_to(out);
}
void format_value(string& out, const content_disposition& value, array_const_ref<char>) {
    value.append_to(out);
}

} // namespace mime
} // namespace krel
