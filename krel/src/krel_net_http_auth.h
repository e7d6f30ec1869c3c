// The client side of HTTP Basic and Digest authentication: authenticators that accept a server's
// challenge and then write the "Authorization" value of each later request, and the HTTP client's
// holder that picks a scheme among a 401 response's challenges as the client's options permit.
//
// Digest answers with MD5 and qop "auth" or "auth-int" (RFC 7616 keeps MD5 for the servers that
// still ask for it). Every parameter is written as an escaped quoted string, so user names, URIs or
// server values that hold quotes cannot add parameters. The client nonce is drawn from the process's
// secure generator. Secrets are wiped when released.
//
// Thread: one object, one thread; no locks.
#pragma once

#include <cstdint>

#include "krel_net_http_auth_headers.h"
#include "krel_sequence_checker.h"

namespace krel::network::http::auth {

struct credentials {
    string realm; // when not empty, only a challenge of this realm (any letter case) is accepted
    string user_name;
    string password;
};

// The digests this computes (hexadecimal, lower case).
enum class digest_algorithm { md5, sha256 };

// The "response" value of RFC 7616 section 3.4.1. With an empty qop the RFC 2069 form
// H(HA1:nonce:HA2) is used; qop "auth-int" (exact spelling) hashes the body into HA2.
string digest_response(digest_algorithm algorithm, array_const_ref<char> user_name, array_const_ref<char> realm,
                       array_const_ref<char> password, array_const_ref<char> method, array_const_ref<char> uri,
                       array_const_ref<char> nonce, array_const_ref<char> nc, array_const_ref<char> cnonce,
                       array_const_ref<char> qop, array_const_ref<unsigned char> body);

namespace digest {

// 32 lower-case hexadecimal characters from the secure generator.
string make_cnonce();

class authenticator {
public:
    explicit authenticator(credentials c) noexcept : _credentials(std::move(c)) {}

    void reset() noexcept;

    // At most this many fresh challenges (stale=true or another domain) are taken with no success in
    // between: a server that restarts the exchange on every answer would otherwise hold one request
    // for good.
    static constexpr std::int32_t max_restarts = 2;

    // Takes a challenge whose values are unquoted; true when the request is to be repeated with
    // credentials. Refuses another realm than the credentials', algorithms other than MD5, a qop list
    // without "auth" or "auth-int", and (once challenged) a repeated challenge with no success in
    // between unless it says stale=true or names another domain, and then only max_restarts times.
    bool challenge(array_const_ref<char> realm, array_const_ref<char> domain, array_const_ref<char> algorithm,
                   array_const_ref<char> nonce, array_const_ref<char> opaque, array_const_ref<char> stale,
                   array_const_ref<char> qop);
    bool challenge(const header::authenticate& h);

    // Writes the answer once challenged; leaves out untouched before.
    void authorize(header::authorization& out, array_const_ref<char> method, array_const_ref<char> uri,
                   array_const_ref<unsigned char> body);
    // A response other than 401 arrived.
    void confirm() noexcept;

    bool challenged() const noexcept { return _challenged; }
    std::int32_t nonce_count() const noexcept { return _nonce_count; }

private:
    bool accept(array_const_ref<char> realm, array_const_ref<char> domain, array_const_ref<char> algorithm,
                array_const_ref<char> nonce, array_const_ref<char> opaque, array_const_ref<char> qop);

    credentials _credentials;
    bool _challenged = false;
    string _nonce, _qop, _opaque, _domain, _realm;
    std::int32_t _nonce_count = 1;
    std::int32_t _confirmed = 0;
    // Fresh challenges taken since the last success.
    std::int32_t _restarts = 0;
};

} // namespace digest

namespace basic {

class authenticator {
public:
    explicit authenticator(credentials c) noexcept : _credentials(std::move(c)) {}

    bool challenge(array_const_ref<char> realm);
    bool challenge(const header::authenticate& h);
    void authorize(header::authorization& out);
    void confirm() noexcept;

    bool challenged() const noexcept { return _challenged; }

private:
    credentials _credentials;
    bool _challenged = false;
    string _realm;
    std::int32_t _confirmed = 0;
};

} // namespace basic

} // namespace krel::network::http::auth

namespace krel::network::http {

enum auth_method_flags : std::uint32_t {
    auth_basic_plain = 1,  // Basic over plain http
    auth_basic_secure = 2, // Basic over https
    auth_digest = 4,
};

// The credentials part of the client options.
struct client_credentials {
    std::uint32_t auth_methods = auth_basic_secure | auth_digest;
    string user_name;
    string password; // never logged

    void reset() noexcept {
        auth_methods = auth_basic_secure | auth_digest;
        user_name.clear();
        password.clear();
    }
};

// The HTTP client's authentication holder: after a 401 it picks the first permitted challenge and
// answers every further 401 of the request through the method made for it.
class client_authentication {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    class method {
    public:
        virtual ~method() = default;
        // Sets "Authorization" in the request headers once the method has a challenge.
        virtual void authorize(header_list& request_headers, array_const_ref<char> request_method,
                               array_const_ref<char> uri, array_const_ref<unsigned char> body) = 0;
        // The first WWW-Authenticate entry of the method's scheme decides; true: repeat the request.
        virtual bool challenge(const header_list& response_headers) = 0;
        virtual void confirm() = 0;
    };

    // The options' record must outlive the holder.
    explicit client_authentication(const client_credentials& options) noexcept : _options(&options) {}
    ~client_authentication();
    client_authentication(const client_authentication&) = delete;
    client_authentication& operator=(const client_authentication&) = delete;

    // Drops the method when the user name or password change.
    void set_credentials(array_const_ref<char> user_name, array_const_ref<char> password);
    // After a 401 without a method: picks the first challenge whose scheme the options permit.
    void select_method(const header_list& response_headers, bool secure);
    void instantiate_method_basic();
    void instantiate_method_digest();
    // Drops the method (a new request starts).
    void drop_method() noexcept;

    method* current() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _method;
    }

private:
    void replace(method* m) noexcept;

    const client_credentials* _options;
    string _user_name;
    string _password;
    method* _method = nullptr; // owned
};

} // namespace krel::network::http
