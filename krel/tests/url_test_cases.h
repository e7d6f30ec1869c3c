// URL texts with what they split into, print as, log as and resolve to: constant data, shared by
// url_test.cpp and anything else that wants URL samples (such as fuzzing seeds).
#pragma once

#include <string_view>

namespace krel::test::url_cases {

struct url_parts {
    std::string_view scheme, user, password, host, port, path, query, fragment;
    friend constexpr bool operator==(const url_parts&, const url_parts&) = default;
};

struct split_case {
    const char* text;
    url_parts expected;
};

// Python's urllib.parse.urlsplit (data/gen_url_vectors.py).
inline constexpr split_case python_split_cases[] = {
#include "data/url_split_vectors.inc"
};

inline constexpr split_case split_edge_cases[] = {
    // The user information splits at its first ":", the authority at its last "@".
    {"https://alice:se:cret@example.com:8443/a/b?x=1#top",
     {"https", "alice", "se:cret", "example.com", "8443", "/a/b", "x=1", "top"}},
    {"s://a@b@h", {"s", "a@b", "", "h", "", "", "", ""}},
    {"s://[::1]:5060/x", {"s", "", "", "[::1]", "5060", "/x", "", ""}},
    {"s://[::1]/x", {"s", "", "", "[::1]", "", "/x", "", ""}},
    {"s://fe80::1/x", {"s", "", "", "fe80::1", "", "/x", "", ""}},
    {"s://:5060", {"s", "", "", "", "5060", "", "", ""}},
    // Every ":" inside brackets belongs to the host.
    {"s://[a:b]/x", {"s", "", "", "[a:b]", "", "/x", "", ""}},
    {"s://[a:b]", {"s", "", "", "[a:b]", "", "", "", ""}},
    {"s://u@[a:b]:99/", {"s", "u", "", "[a:b]", "99", "/", "", ""}},
    // Unlike Python, a scheme may begin with a digit; its case is kept.
    {"10.0.0.1:5060", {"10.0.0.1", "", "", "", "", "5060", "", ""}},
    {"HTTP://H/P", {"HTTP", "", "", "H", "", "/P", "", ""}},
    {"a:b:c", {"a", "", "", "", "", "b:c", "", ""}},
    {"/x:y", {"", "", "", "", "", "/x:y", "", ""}},
    {":x", {"", "", "", "", "", ":x", "", ""}},
    {"a b:c", {"", "", "", "", "", "a b:c", "", ""}},
    {"s://h?x", {"s", "", "", "h", "", "", "x", ""}},
    {"s:/", {"s", "", "", "", "", "/", "", ""}},
    {"/", {"", "", "", "", "", "/", "", ""}},
    {"", {}},
    {"s://u:p@h:p:q/", {"s", "u", "p", "h:p:q", "", "/", "", ""}},
    {"#a#b?c", {"", "", "", "", "", "", "", "a#b?c"}},
    // An empty authority: what follows is path, however it looks.
    {"s:////evil.example/x", {"s", "", "", "", "", "//evil.example/x", "", ""}},
    {"s:////u:pw@evil.example/x", {"s", "", "", "", "", "//u:pw@evil.example/x", "", ""}},
    {"////h/x?q", {"", "", "", "", "", "//h/x", "q", ""}},
    {"s://u:pw@/x", {"s", "u", "pw", "", "", "/x", "", ""}},
};

// Texts that split (splitting never fails) but that url::parse refuses: a port that is not decimal
// digits, or a bracketed host that does not end at its "]".
inline constexpr split_case unparseable_cases[] = {
    {"s://h:5x/", {"s", "", "", "h", "5x", "/", "", ""}},
    {"s://h:-1", {"s", "", "", "h", "-1", "", "", ""}},
    {"s://h: 5/", {"s", "", "", "h", " 5", "/", "", ""}},
    {"s://[::1]x:5/", {"s", "", "", "[::1]x:5", "", "/", "", ""}},
    {"s://[::1:5060", {"s", "", "", "[::1:5060", "", "", "", ""}},
    {"s://[::1]]:5/", {"s", "", "", "[::1]]", "5", "/", "", ""}},
};

struct print_case {
    const char* text;
    const char* printed;
};

inline constexpr print_case print_cases[] = {
    {"https://alice:se:cret@example.com:8443/a/b?x=1#top",
     "https://alice:se:cret@example.com:8443/a/b?x=1#top"},
    {"s://h?x", "s://h?x"},
    {"s://h/p?#", "s://h/p"},
    {"s://h:/p", "s://h/p"},
    {"s://:pw@h/", "s://h/"}, // a password without a user goes with the user information
    {"s://u:@h/", "s://u@h/"},
    {"10.0.0.1:5060", "10.0.0.1:5060"},
    {"s://[::1]:5060/x", "s://[::1]:5060/x"},
    {"", ""},
    // An authority that is there but empty keeps its "//" (RFC 3986, section 5.3).
    {"f:///a", "f:///a"},
    {"s://u@/p", "s://u@/p"},
    {"s://", "s://"},
    {"s:////evil.example/x", "s:////evil.example/x"},
    {"////h/x", "////h/x"},
    {"s:/p", "s:/p"},
};

// Log forms of whole URLs.
inline constexpr print_case log_cases[] = {
    {"https://alice:se:cret@example.com:8443/a/b?x=1#top",
     "https://alice:********@example.com:8443/a/b?x=1#top"},
    {"https://alice:a@example.com/", "https://alice:********@example.com/"},
    {"https://alice@example.com/", "https://alice@example.com/"},
    {"https://h/p?user=a&pwd=b#x", "https://h/p?user=a&pwd=********#x"},
    {"https://h/p?a=1&&pwd=2", "https://h/p?"},
    // Tokens handed back in the fragment (OAuth 2.0 implicit grant) are masked too.
    {"app://cb#access_token=abc&state=xyz&token_type=bearer",
     "app://cb#access_token=********&state=xyz&token_type=********"},
    {"https://h/doc#section-2", "https://h/doc#section-2"},
    // What follows an empty authority stays path: read again it never gives a user or password.
    {"s:////u:pw@evil.example/x", "s:////u:pw@evil.example/x"},
    {"s://u:pw@/x", "s://u:********@/x"},
    {"https://h/cb?state=\"x&access_token=SECRET", "https://h/cb?state=\"x&access_token=********"},
};

struct log_query_case {
    const char* query;
    const char* logged;
};

inline constexpr log_query_case log_query_cases[] = {
    {"user=bob&PassWord=hunter2&token=abc&lone", "user=bob&PassWord=********&token=********&lone"},
    {"a = 1", "a=1"},
    {" a=1 & b = 2 ", "a=1&b=2"},
    {"a=1&&b=2", ""}, // an empty pair fails the whole split
    {"=x&a=1", ""},
    {"a=1&", "a=1"}, // a trailing "&" adds no pair
    {"a=&b", "a&b"}, // an empty value is written without "="
    {"pwd=", "pwd"},
    {"q=\"a&b=c\"&pwd=1", "q=\"a&b=c\"&pwd=********"}, // "&" inside double quotes stays in its pair
    {"q=\"a\\\"&b\"&pwd=1", "q=\"a\\\"&b\"&pwd=********"},
    {"access_token=t&refresh_TOKEN=r&id_token=i",
     "access_token=********&refresh_TOKEN=********&id_token=********"},
    {"passwd=1&paswd=2&pswrd=3&pword=4&PWD=5&userpassword=6",
     "passwd=********&paswd=********&pswrd=********&pword=********&PWD=********&userpassword=********"},
    {"pass=1&key=2&secret=3&pw=4", "pass=1&key=2&secret=3&pw=4"},
    {"a=1=2&password=x=y", "a=1=2&password=********"},
    // A double quote that never closes is an ordinary character: the pairs after it stay pairs.
    {"state=\"x&access_token=SECRET", "state=\"x&access_token=********"},
    {"q=\"open&pwd=1", "q=\"open&pwd=********"},
    {"a=\"&b=\"c&token=t", "a=\"&b=\"c&token=********"},
    {"a=1&b=\"x\\\"&pwd=2", "a=1&b=\"x\\\"&pwd=********"},
    {"\"&token=t", "\"&token=********"},
    // A closed quote holding a secret pair masks the whole value that holds it.
    {"q=\"a&pwd=b\"&c=1", "q=********&c=1"},
    {"state=\"x&access_token=SECRET&y=\"", "state=********"},
    {"next=/cb?token=t", "next=********"},
};

struct resolve_case {
    const char* reference;
    const char* base;
    const char* resolved;
};

inline constexpr resolve_case resolve_cases[] = {
    {"c/d", "s://h/a/b", "s://h/a/c/d"},
    {"c/d", "s://h", "s://h/c/d"},
    {"?q=1", "s://h/a/b?z", "s://h/a/b?q=1"},
    {"", "s://h/a?z#f", "s://h/a?z"},
    {"#g", "s://h/a?z#f", "s://h/a?z#g"},
    {"../x", "s://h/a/b", "s://h/a/../x"},
    {"/x", "s://u:p@h:1/a/b?z", "s://u:p@h:1/x"},
    {"//other/x", "s://h/a/b", "s://other/x"},
    {"t://h2/x", "s://h/a/b", "t://h2/x"},
    {"x", "s:abc", "s:x"}, // a base path without "/" leaves the reference's path
    {"x", "s:/abc", "s:/x"},
    {"x?y", "s://u@h:5/a/b", "s://u@h:5/a/x?y"},
    // Empty authorities, the reference's or the base's, are kept.
    {"y", "s:////evil.example/x", "s:////evil.example/y"},
    {"", "s:////evil.example/x", "s:////evil.example/x"},
    {"////evil.example/x", "s://h/a", "s:////evil.example/x"},
    {"///x", "s://u:p@h/a", "s:///x"},
    {"x", "s://", "s:///x"},
    {"x", "f:///a/b", "f:///a/x"},
};

} // namespace krel::test::url_cases
