// URLs: a text split into eight parts without validation or decoding, printed back plainly or in a
// log form that hides credentials, resolved against a base; percent-encoding; the decoded query map.
//
// The eight parts keep the text exactly as it stood (no decoding, no case folding); separators are
// not stored (no ":" after the scheme, no "?" or "#"), an IPv6 host keeps its brackets, the port is
// text. An absent part and an empty one are both the empty text; only the authority records whether
// it was there, since "s:///p" and "s:/p" differ (RFC 3986, section 5.3) and a path beginning with
// "//" can stand only behind an authority.
//
// Nothing here fails except the query parser (false, previous map kept); malformed escapes are copied
// through. Plain values: one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel {

// Percent-encoding options.
struct url_encoding {
    // Bytes that pass unescaped besides the ASCII letters and digits. Not owned.
    array_const_ref<char> allowed;
    // Encoding writes a space as "+"; decoding reads "+" as a space.
    bool space_as_plus = false;

    // allowed = "-_.!~*'():@", space_as_plus cleared.
    url_encoding() noexcept;
    explicit url_encoding(array_const_ref<char> allowed, bool space_as_plus = false) noexcept
        : allowed(allowed), space_as_plus(space_as_plus) {}
};

class url {
public:
    // The eight parts as views. The printers look only at lengths.
    struct const_ref {
        array_const_ref<char> scheme, user, password, host, port, path, query_text, fragment;
        // The text had "//" and so an authority, even an empty one.
        bool has_authority = false;

        const_ref() noexcept = default;
        // Views of the URL's strings, valid while they are unchanged.
        const_ref(const url& u) noexcept; // NOLINT: a URL is usable wherever its views are
    };

    // The decoded query map, keys in byte order.
    class query;

    // The query text is named query_text because the map type is url::query.
    string scheme, user, password, host, port, path, query_text, fragment;
    // As const_ref::has_authority. A URL with a host has an authority whatever this says.
    bool has_authority = false;

    // Splitting (never fails; views into the text):
    // 1. The first "#" starts the fragment.
    // 2. A scheme is the text before the first ":" when it is not empty and made only of ASCII letters,
    //    digits, "+", "-" and "." (so "10.0.0.1:5060" has the scheme "10.0.0.1" and the path "5060").
    // 3. "//" starts an authority, up to the first "/" or "?".
    // 4. The first "?" splits path and query.
    // 5. In the authority, the last "@" ends the user information, which splits at its first ":" into
    //    user and password.
    // 6. The last ":" of the host-and-port text starts the port when it follows "]" of a text that
    //    begins with "[", or, in a text that does not begin with "[", when it is the only ":"; an
    //    unbracketed IPv6 address has no port, and a ":" inside brackets never starts one.
    static const_ref split(array_const_ref<char> text) noexcept;

    // Splits the text into this URL's parts. False, with the URL unchanged, when the port is not made
    // of decimal digits or a host that begins with "[" does not end with "]".
    [[nodiscard]] bool parse(array_const_ref<char> text);
    // Copies the eight parts (the views may point into this URL).
    void assign(const const_ref& parts);
    const_ref as_const_ref() const noexcept { return const_ref(*this); }

    // Appends "scheme:" , then when there is an authority (has_authority or a host) "//" [user
    // [":" password] "@"] host [":" port], the path, "?" query, "#" fragment, each only when not
    // empty. A path beginning with "//" always gets the "//" of an authority in front, so that reading
    // the text again never takes its first segment for a host. Returns out.
    static string& to_string(string& out, const const_ref& u);
    // As to_string, with a non-empty password written as ":********" and secret values of the
    // query and of key=value pairs in the fragment masked (append_log_query). For logs.
    static string& to_log_string(string& out, const const_ref& u);
    // The formatter's hook: the log form when the modifier begins with "log" in any case, else the
    // plain form.
    static string& format(string& out, const const_ref& u, array_const_ref<char> modifier);
    // Appends the "&"-separated pairs of the text ("&" inside a closed pair of double quotes does not
    // separate; a double quote never closed is an ordinary character) with keys and values trimmed,
    // and the value written as "********" when its key contains "password", "passwd", "paswd",
    // "pswrd", "pword", "pwd" or "token" (any case), or when the value itself holds, between "&",
    // a piece whose text before "=" contains one of them. When a pair has an empty key nothing is
    // appended at all. Returns out.
    static string& append_log_query(string& out, array_const_ref<char> query_text);

    // Resolves this reference against the base, in place (no dot-segment removal): a scheme of its
    // own keeps it whole; else the base's scheme, and unless it has an authority the base's
    // authority, and for an empty path the base's path (and query, when its own is empty), for a
    // relative path the base's directory in front ("/" when the base has an authority and no path).
    // The fragment is always the reference's own. The base may view this URL's own strings.
    void resolve(const const_ref& base);
    // Resolves the URL text in reference against the base text and replaces it by the plain text of
    // the result; true.
    [[nodiscard]] static bool resolve_string(string& reference, array_const_ref<char> base);

    // Percent-encoding: ASCII letters and digits and the allowed bytes pass, a space becomes "+" when
    // asked, every other byte "%" and two upper-case hexadecimal digits. Returns out.
    static string& append_encoded(string& out, array_const_ref<char> input,
                                  const url_encoding& encoding = url_encoding());
    // Percent-decoding: "%" and two hexadecimal digits (either case) give that byte, "+" gives a space
    // when asked; a "%" without two digits is copied as it stands. The result is not checked for UTF-8.
    static string& append_decoded(string& out, array_const_ref<char> input,
                                  const url_encoding& encoding = url_encoding());
};

// The formatter's hook for URL views (a krel::url itself uses url::format).
inline void format_value(string& out, const url::const_ref& u, array_const_ref<char> modifier) {
    url::format(out, u, modifier);
}

class url::query {
public:
    // Replaces the map by the pairs of the text, split at "&" (a trailing "&" is allowed), each a key
    // alone or key "=" value (later "=" belong to the value), both percent-decoded with the default
    // encoding ("+" stays "+"). An empty pair or a pair beginning with "=" fails: false, and the map
    // is left as it was. The empty text gives the empty map.
    [[nodiscard]] bool parse(array_const_ref<char> text);

    // Appends the pairs in key order, "&" before each unless out is empty: a key without values
    // alone, else key "=" value per value. Only ASCII letters and digits pass unescaped.
    string& append_to(string& out) const;

    // Appends the value to the key's values, inserting the key when new.
    void add(array_const_ref<char> key, array_const_ref<char> value);
    // The key's values, inserting the key without values when absent.
    array<string>& values(array_const_ref<char> key);
    // The key's values, or null when the key is absent.
    const array<string>* find(array_const_ref<char> key) const noexcept;
    array<string>* find(array_const_ref<char> key) noexcept;
    // The first value, or the empty text when the key is absent or has no value.
    array_const_ref<char> value(array_const_ref<char> key) const noexcept;
    // A copy of the first value, or nothing when the key is absent or has no value.
    optional<string> get(array_const_ref<char> key) const;
    bool contains(array_const_ref<char> key) const noexcept;

    std::int32_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.size() == 0; }

private:
    array_map<string, array<string>> _entries;
};

} // namespace krel
