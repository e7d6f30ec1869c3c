// The cookie jar: keeps what servers set through "Set-Cookie" and gives the "Cookie" text of later
// requests. Storage is three levels (domain, path, cookie), each in the order first seen; look-ups
// ignore ASCII letter case.
//
// Domain rules: a Domain attribute that begins with "." covers that domain and its subdomains, one
// without it covers that exact host; such a domain needs two dots and must cover the host that sets
// it. A cookie without a Domain attribute is host-only (RFC 6265 section 5.3, step 6): it is kept for
// exactly the host that set it, whatever that host looks like (a single label, an IPv6 address).
// Paths match as plain prefixes; a cookie without Path is bound to the full request path.
//
// Expires takes the dates of RFC 1123 and of RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", also with a
// four-digit year), in GMT only.
//
// The jar's serialised form: every integer 8 bytes little-endian, texts as length and bytes (see
// save). A stored expiry outside the calendar's range makes load throw "Timestamp overflow".
//
// Thread: the one that runs the krel message loop; no locks.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_time_common.h"

namespace krel::network::http {

class cookies {
public:
    struct cookie {
        string name;
        string value; // double quotes are ordinary characters
        optional<time::parts> expiry; // absent: never expires
        string path;
        string domain; // as the Domain attribute gave it; empty until add() makes it the host
        bool secure = false;
        bool httponly = false;
        bool partitioned = false;
        string samesite;

        // Reads a Set-Cookie value; false (and out unspecified) when it breaks the grammar or an
        // Expires or Max-Age value does not read.
        [[nodiscard]] static bool parse(array_const_ref<char> value, cookie& out);

        void write_to(array<unsigned char>& out) const;
        // Reads one record from the front of `in` (advancing it); false when the bytes run out.
        [[nodiscard]] bool read_from(array_const_ref<unsigned char>& in);
    };

    struct path_entry {
        string key;
        array<cookie> cookies;
    };

    struct domain_entry {
        string key;
        array<path_entry> paths;
    };

    // Change messages go to the process's default loop, or to the given dispatcher.
    cookies() = default;
    explicit cookies(shared_ptr<message::dispatcher> dispatcher) noexcept : _change(std::move(dispatcher)) {}
    cookies(const cookies&) = delete;
    cookies& operator=(const cookies&) = delete;

    // Parses the value and adds the cookie; a value that does not parse changes nothing.
    void set_cookie(array_const_ref<char> host, array_const_ref<char> path, array_const_ref<char> value,
                    const time::parts& now);
    // Stores, replaces or (when expired) removes the cookie; may post the change message.
    void add(array_const_ref<char> host, array_const_ref<char> path, const cookie& c, const time::parts& now);

    // The cookies to send: longest matching path first, one per name, secure ones only for https.
    void matching_cookies(array<cookie>& out, array_const_ref<char> scheme, array_const_ref<char> host,
                          array_const_ref<char> path) const;
    // "name=value; name=value"; empty when nothing matches.
    void cookie_header(string& out, array_const_ref<char> scheme, array_const_ref<char> host,
                       array_const_ref<char> path) const;

    // Removes cookies that expired before now and entries left empty; returns how many went.
    std::int32_t remove_expired(const time::parts& now);

    // Replaces the whole jar when every byte reads; false leaves it as it was.
    [[nodiscard]] bool load(array_const_ref<unsigned char> bytes);
    void save(array<unsigned char>& out) const;
    array<unsigned char> save() const;

    void merge(const cookies& other);
    void clear() noexcept { _domains.clear(); }

    // One-shot: the first change afterwards posts it.
    void set_change_message(auto_ptr<message> m);

    const array<domain_entry>& domains() const noexcept { return _domains; }

private:
    void changed();

    array<domain_entry> _domains;
    message::holder _change;
};

// Whether a cookie's domain key covers the host (ASCII case ignored).
bool cookie_domain_matches(array_const_ref<char> key, array_const_ref<char> host) noexcept;

// An Expires date: RFC 1123 or RFC 850 form, GMT only.
[[nodiscard]] bool parse_cookie_date(array_const_ref<char> text, time::parts& out);

} // namespace krel::network::http
