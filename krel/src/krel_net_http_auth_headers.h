// The values of "WWW-Authenticate" (a server's challenge) and "Authorization" (the client's answer)
// for the Basic and Digest schemes: text forms that hold a header value and read its parameters on
// demand, parts forms that hold every Digest parameter as its own text, and the parameter syntax
// behind them (a scheme word, then name=value pairs separated by commas).
//
// The classes read and write the syntax only: values keep their quotes when read and are written as
// given, so callers put values through quote() before writing and unquote() after reading. quote()
// escapes, so a user name or URI holding a double quote or a comma cannot add parameters of its own.
//
// Nothing here fails on bad input: an unknown scheme or an unreadable list leaves outputs empty.
// Plain values, one thread at a time; texts are wiped when released.
#pragma once

#include "krel_net_http_headers.h"

namespace krel::network::http::auth {

// The scheme token of a header value: its text up to the first space or tab.
array_const_ref<char> scheme_token(array_const_ref<char> value) noexcept;
// The token equals the scheme word case-insensitively.
bool has_scheme(array_const_ref<char> value, array_const_ref<char> scheme) noexcept;

struct parameter_slot {
    array_const_ref<char> name;
    string* out;
};

// Assigns the value of each listed parameter (first occurrence wins, names match in any case) when
// the value's scheme token is `scheme`; values keep their quotes and escapes.
void parse_parameters(array_const_ref<parameter_slot> slots, array_const_ref<char> scheme,
                      array_const_ref<char> value);

// Empty stays empty; anything else is wrapped in double quotes with '"' and '\' escaped by a backslash.
string quote(array_const_ref<char> text);
// Removes one pair of enclosing double quotes (undoing backslash escapes) or apostrophes; any other
// text is left as it is.
void unquote(string& text);

// Appends one entry per challenge of a "WWW-Authenticate" value: a new challenge starts where
// "Basic " or "Digest " begins a token outside a quoted string. A value with one challenge is
// appended as it came.
void split_challenges(array_const_ref<char> name, array_const_ref<char> value, header_list& out);

namespace basic::header {

class authenticate {
public:
    virtual ~authenticate() = default;
    virtual void get(string& realm) const = 0;
    virtual void set(string realm) = 0;
};

class authorization {
public:
    virtual ~authorization() = default;
    virtual void get(string& token) const = 0;
    virtual void set(string token) = 0;
};

class authenticate_string final : public authenticate {
public:
    authenticate_string() = default;
    explicit authenticate_string(array_const_ref<char> value) : _value(value) {}
    void get(string& realm) const override;
    void set(string realm) override;
    const string& text() const noexcept { return _value; }

private:
    string _value;
};

class authorization_string final : public authorization {
public:
    authorization_string() = default;
    explicit authorization_string(array_const_ref<char> value) : _value(value) {}
    void get(string& token) const override;
    void set(string token) override;
    const string& text() const noexcept { return _value; }

private:
    string _value;
};

} // namespace basic::header

namespace digest::header {

class authenticate {
public:
    virtual ~authenticate() = default;
    virtual void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
                     string& qop) const = 0;
    virtual void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
                     string qop) = 0;
};

class authorization {
public:
    virtual ~authorization() = default;
    virtual void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
                     string& opaque, string& qop, string& cnonce, string& nc, string& response) const = 0;
    virtual void set(string username, string realm, string domain, string algorithm, string uri, string nonce,
                     string opaque, string response) = 0;
    virtual void set_with_qop(string username, string realm, string domain, string algorithm, string uri,
                              string nonce, string opaque, string qop, string cnonce, string nc,
                              string response) = 0;
};

class authenticate_string final : public authenticate {
public:
    authenticate_string() = default;
    explicit authenticate_string(array_const_ref<char> value) : _value(value) {}
    void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
             string& qop) const override;
    void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
             string qop) override;
    const string& text() const noexcept { return _value; }

private:
    string _value;
};

class authorization_string final : public authorization {
public:
    authorization_string() = default;
    explicit authorization_string(array_const_ref<char> value) : _value(value) {}
    void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
             string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
    void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
             string response) override;
    void set_with_qop(string username, string realm, string domain, string algorithm, string uri, string nonce,
                      string opaque, string qop, string cnonce, string nc, string response) override;
    const string& text() const noexcept { return _value; }

private:
    string _value;
};

// The seven challenge parameters as separate texts.
class authenticate_parts final : public authenticate {
public:
    authenticate_parts() = default;
    // Reads every parameter of the other form and unquotes it.
    explicit authenticate_parts(const authenticate& other);
    void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
             string& qop) const override;
    void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
             string qop) override;

    string realm, domain, algorithm, nonce, opaque, stale, qop;
};

// The eleven answer parameters as separate texts.
class authorization_parts final : public authorization {
public:
    void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
             string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
    void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
             string response) override;
    void set_with_qop(string username, string realm, string domain, string algorithm, string uri, string nonce,
                      string opaque, string qop, string cnonce, string nc, string response) override;

    string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
};

} // namespace digest::header

} // namespace krel::network::http::auth
