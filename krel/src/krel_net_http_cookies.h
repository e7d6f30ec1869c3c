// The cookie jar: keeps what servers set through "Set-Cookie" and gives the "Cookie" text of later
// requests. Storage is three levels (domain, path, cookie), each in the order first seen; look-ups
// ignore ASCII letter case.
//
// Domain rules (RFC 6265 sections 5.1.3 and 5.3): a Domain attribute, with or without a leading
// dot, covers that domain and its subdomains; it must domain-match the host that sets it (the host
// itself, or the host ends with "." and the domain, and the host is no IP address), and it may not
// be a public suffix of the list libpsl reads (Debian's publicsuffix), except that a public suffix
// or an IP address naming the setting host itself gives a host-only cookie. A cookie without a
// Domain attribute is host-only: it is kept for exactly the host that set it, whatever that host
// looks like (a single label, an IPv6 address). Host names compare without ASCII letter case.
//
// Path rules (RFC 6265 section 5.1.4): without a Path attribute (or one that does not begin with
// "/") a cookie takes the directory of the request path: up to, not including, its last "/" ("/"
// when that is the first). A cookie path matches a request path that equals it, or that begins with
// it where the cookie path ends with "/" or the request path goes on with "/": "/admin" is sent to
// "/admin/x" but not to "/administrator". Paths compare exactly, letter case included.
//
// Expires takes the dates of RFC 1123 and of RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", also with a
// four-digit year), in GMT only, from the year 1601 on; a date that does not read drops only the
// Expires attribute (RFC 6265 section 5.2.1).
//
// Limits (RFC 6265 section 6.1): a cookie whose name and value exceed max_cookie_bytes is refused;
// past max_cookies_per_domain cookies of one domain, or max_cookies in all, the expired ones are
// removed first and then the earliest stored, never the cookie just set.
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
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_time_common.h"

namespace krel::network::http {

class cookies {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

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

    static constexpr std::int32_t max_cookie_bytes = 4096;
    static constexpr std::int32_t max_cookies_per_domain = 50;
    static constexpr std::int32_t max_cookies = 3000;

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
    void clear() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _domains.clear();
    }

    // One-shot: the first change afterwards posts it.
    void set_change_message(auto_ptr<message> m);

    const array<domain_entry>& domains() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _domains;
    }
    // Cookies stored, over every domain and path.
    std::int32_t count() const noexcept;

private:
    void changed();
    void erase_cookie(std::int32_t d, std::int32_t p, std::int32_t k);
    void enforce_limits(std::int32_t d, std::int32_t p, std::int32_t k, const time::parts& now);

    array<domain_entry> _domains;
    message::holder _change;
};

// Whether a cookie's domain key covers the host (ASCII case ignored): the key is the host, or it is
// "." and a domain that the host (no IP address) is or ends with.
bool cookie_domain_matches(array_const_ref<char> key, array_const_ref<char> host) noexcept;
// A host name in dotted-decimal IPv4 or IPv6 form.
bool is_ip_address(array_const_ref<char> host) noexcept;
// Whether the domain is a public suffix ("co.uk", "com"), by libpsl over the system's list.
bool is_public_suffix(array_const_ref<char> domain);
// The default cookie path of a request path (RFC 6265 section 5.1.4).
string cookie_default_path(array_const_ref<char> request_path);
bool cookie_path_matches(array_const_ref<char> cookie_path, array_const_ref<char> request_path) noexcept;

// An Expires date: RFC 1123 or RFC 850 form, GMT only.
[[nodiscard]] bool parse_cookie_date(array_const_ref<char> text, time::parts& out);

} // namespace krel::network::http
