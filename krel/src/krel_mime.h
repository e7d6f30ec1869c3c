// MIME header values with parameters: Content-Type ("type/subtype; name=value", RFC 2045 section 5.1,
// RFC 2046) and Content-Disposition ("value; name=value", RFC 2183), the parameter list they share,
// and a few text helpers (trimming, name/value splitting) that other header readers reuse.
//
// Texts are bytes; names compare ignoring ASCII case. Everything here is plain value code: one
// thread at a time per object, no shared state, no locale.
//
// Reading never raises for bad input: `parse` reports failure by its result and then leaves the
// object unchanged. Reading is linear in the text and never reads outside it; a parameter list
// keeps at most `parameters::max_count` pairs.
//
// Writing never produces a header that breaks out of its line: a parameter value holding a control
// character (CR and LF among them) is written in the extended form of RFC 2231 section 4
// (name*=utf-8''percent-encoded bytes), which the reader decodes again; a value with a blank, a tab
// or one of the RFC 2045 special characters is written as a quoted string.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include <cstdint>

namespace krel {

// White space is what isspace reports in the C locale: blank, tab, line feed, vertical tab, form
// feed, carriage return. Each helper returns a view into the caller's text.
array_const_ref<char> trim_right(array_const_ref<char> text) noexcept;
array_const_ref<char> trim_left(array_const_ref<char> text) noexcept;
// The text without its leading characters that belong to `set`.
array_const_ref<char> skip_leading(array_const_ref<char> text, array_const_ref<char> set) noexcept;

using name_value_ref = pair<array_const_ref<char>, array_const_ref<char>>;

// Splits at the first `separator`: the name before it and the value after it, each trimmed on both
// sides. Fails unless the name is not empty and, when not `lenient`, the separator is present and
// the value not empty. Leniently, a text without the separator gives the whole trimmed text as the
// name and an empty value. On success sets both halves of `out`; on failure leaves it alone.
[[nodiscard]] bool parse_name_value(name_value_ref& out, array_const_ref<char> text, char separator,
                                    bool lenient) noexcept;

namespace mime {

// Printable ASCII (0x21 to 0x7E) except the RFC 2045 specials ()<>@,;:\"/[]?=.
bool is_token_char(char c) noexcept;
// A non-empty run of token characters.
bool is_token(array_const_ref<char> text) noexcept;

struct parameter {
    stable_array<char> name;
    stable_array<char> value;
};

// An insertion-ordered list of owned name/value pairs. Content types and dispositions keep names
// unique up to ASCII case (through find_or_add); multipart part headers append repeated names as
// they come. Copies share the strings.
class parameters {
public:
    // The most pairs a parsed list keeps; parse stops there and reports failure.
    static constexpr std::int32_t max_count = 256;

    parameters() = default;
    parameters(const parameters& other);
    parameters& operator=(const parameters& other);
    parameters(parameters&&) noexcept = default;
    parameters& operator=(parameters&&) noexcept = default;
    ~parameters();

    // The first pair whose name equals `name` ignoring ASCII case; when there is none, a new pair
    // with that name and an empty value, appended. The reference stays valid until the pair is
    // removed (pairs are owned one by one).
    parameter& find_or_add(array_const_ref<char> name);

    // The first pair named so (ASCII case ignored), or null.
    const parameter* find(array_const_ref<char> name) const noexcept;
    // Its value, or the empty text.
    stable_array<char> value_of(array_const_ref<char> name) const;

    // Appends a pair without looking for an existing one (part headers).
    void append(array_const_ref<char> name, array_const_ref<char> value);

    // Reads "name=value; name="quoted value"; name" into the list; the text starts at a parameter.
    // Pairs are set through find_or_add, so a later duplicate replaces the earlier value. A quoted
    // value loses its quotes and backslash escapes. RFC 2231 extended values ("name*=charset'lang'
    // %XX..", UTF-8, US-ASCII or ISO-8859-1, read as UTF-8) and continuations ("name*0", "name*1*")
    // are decoded into the pair `name` and win over a plain `name`; a form that cannot be decoded
    // is kept under its name as written. False when more than max_count pairs were read (the rest
    // of the text is then ignored).
    [[nodiscard]] bool parse(array_const_ref<char> text);

    // Deletes every pair, the last first.
    void clear() noexcept;

    std::int32_t size() const noexcept { return _items.size(); }
    bool empty() const noexcept { return _items.empty(); }
    const parameter& operator[](std::int32_t i) const noexcept { return *_items[i]; }
    parameter& operator[](std::int32_t i) noexcept { return *_items[i]; }

    class const_iterator {
    public:
        explicit const_iterator(parameter* const* p) noexcept : _p(p) {}
        const parameter& operator*() const noexcept { return **_p; }
        const parameter* operator->() const noexcept { return *_p; }
        const_iterator& operator++() noexcept {
            ++_p;
            return *this;
        }
        friend bool operator==(const_iterator a, const_iterator b) noexcept { return a._p == b._p; }

    private:
        parameter* const* _p;
    };
    const_iterator begin() const noexcept { return const_iterator(_items.begin()); }
    const_iterator end() const noexcept { return const_iterator(_items.end()); }

    // Writes one parameter:
    //  - a name that is not a token (empty included) writes nothing;
    //  - an empty value writes the name alone;
    //  - a value with a control character (0x00-0x1F but tab, 0x7F) writes name*=utf-8''%XX.. with
    //    every byte outside the RFC 5987 attr-char set percent-encoded; when the name holds a "*"
    //    (ending in one: a value the caller encoded itself; elsewhere: the extended form would not
    //    read back under that name) nothing is written;
    //  - a value with a blank, a tab or a special character writes name="value" with a backslash
    //    before each quotation mark and backslash;
    //  - any other value writes name=value (bytes from 0x80 up stay as they are, as form-data
    //    file names need, RFC 7578 section 4.2).
    static void append_parameter(string& out, array_const_ref<char> name, array_const_ref<char> value);

    // ";" and append_parameter for each pair in order; a pair that writes nothing writes no ";" either.
    void append_to(string& out) const;

private:
    auto_ptr_array<parameter> _items;
};

class content_type {
public:
    string type;    // letter case as written
    string subtype; // letter case as written
    mime::parameters parameters;

    // "type/subtype" then ";" and parameters. The text before the first ";" loses its trailing
    // white space (not its leading: a leading blank fails); type and subtype must be tokens. On
    // success all three fields are replaced (the outcome of the parameter list does not matter);
    // on failure nothing changes.
    [[nodiscard]] bool parse(array_const_ref<char> text);

    // "type/subtype" and ";name=value" for each parameter; nothing at all unless is_valid.
    void append_to(string& out) const;

    // Type and subtype are both tokens.
    bool is_valid() const noexcept;

    // The type equals the name ignoring ASCII case; the subtype does not matter.
    bool is_application() const noexcept;
    bool is_audio() const noexcept;
    bool is_image() const noexcept;
    bool is_message() const noexcept;
    bool is_multipart() const noexcept;
    bool is_text() const noexcept;
    bool is_video() const noexcept;
    // The subtype equals the name ignoring ASCII case (whole text); the second also needs type audio.
    bool has_subtype(array_const_ref<char> name) const noexcept;
    bool is_audio_subtype(array_const_ref<char> name) const noexcept;
};

class content_disposition {
public:
    string value; // the disposition type, letter case as written
    mime::parameters parameters;

    // As content_type::parse with one token before the first ";".
    [[nodiscard]] bool parse(array_const_ref<char> text);
    // The value and ";name=value" for each parameter; nothing at all unless the value is a token.
    void append_to(string& out) const;
};

// "%{}" hooks: the written forms; the modifier is ignored.
void format_value(string& out, const content_type& value, array_const_ref<char> modifier);
void format_value(string& out, const content_disposition& value, array_const_ref<char> modifier);

} // namespace mime
} // namespace krel
