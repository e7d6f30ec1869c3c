#include "krel_net_http_auth.h"

#include <utility>

#include "krel_base64.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_random_fortuna.h"

namespace krel::network::http::auth {

namespace {

// One digest computation over pieces joined by ":".
class hasher {
public:
    explicit hasher(digest_algorithm algorithm) noexcept : _algorithm(algorithm) {}

    hasher& add(array_const_ref<char> piece) {
        if (_pieces++ > 0)
            update(reinterpret_cast<const unsigned char*>(":"), 1);
        update(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<std::size_t>(piece.size()));
        return *this;
    }
    hasher& add_bytes(array_const_ref<unsigned char> bytes) {
        update(bytes.data(), static_cast<std::size_t>(bytes.size()));
        return *this;
    }

    string hex() {
        unsigned char out[32];
        std::int32_t n = 16;
        if (_algorithm == digest_algorithm::md5) {
            _md5.finish(out);
        } else {
            _sha256.finish(out);
            n = 32;
        }
        string text;
        hex::append_encoded(text, array_const_ref<unsigned char>(out, n), true);
        array_ref<unsigned char>(out, 32).fill(0);
        return text;
    }

private:
    void update(const unsigned char* p, std::size_t n) {
        if (_algorithm == digest_algorithm::md5)
            _md5.update(p, n);
        else
            _sha256.update(p, n);
    }

    digest_algorithm _algorithm;
    int _pieces = 0;
    hash::md5::computer_optimized _md5;
    hash::sha256::computer_optimized _sha256;
};

// Splits a qop list at commas and blanks and keeps the first "auth" or "auth-int" as spelled.
bool select_qop(array_const_ref<char> list, string& out) {
    std::int32_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t'))
            ++i;
        const std::int32_t begin = i;
        while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t')
            ++i;
        const array_const_ref<char> token = list.sub(begin, i - begin);
        if (equals_nocase(token, "auth") || equals_nocase(token, "auth-int")) {
            out = token;
            return true;
        }
    }
    return false;
}

string nc_text(std::int32_t count) {
    static const char digits[] = "0123456789ABCDEF";
    string out;
    const std::uint32_t value = static_cast<std::uint32_t>(count);
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
    return out;
}

} // namespace

string digest_response(digest_algorithm algorithm, array_const_ref<char> user_name, array_const_ref<char> realm,
                       array_const_ref<char> password, array_const_ref<char> method, array_const_ref<char> uri,
                       array_const_ref<char> nonce, array_const_ref<char> nc, array_const_ref<char> cnonce,
                       array_const_ref<char> qop, array_const_ref<unsigned char> body) {
    const string ha1 = hasher(algorithm).add(user_name).add(realm).add(password).hex();
    string ha2;
    if (qop.size() == 8 && std::string_view(qop) == "auth-int") {
        const string body_hash = hasher(algorithm).add_bytes(body).hex();
        ha2 = hasher(algorithm).add(method).add(uri).add(body_hash).hex();
    } else {
        ha2 = hasher(algorithm).add(method).add(uri).hex();
    }
    hasher h(algorithm);
    h.add(ha1).add(nonce);
    if (!qop.empty())
        h.add(nc).add(cnonce).add(qop);
    return h.add(ha2).hex();
}

namespace digest {

string make_cnonce() {
    unsigned char bytes[16];
    random::secure_bytes(bytes, sizeof bytes);
    string out;
    hex::append_encoded(out, array_const_ref<unsigned char>(bytes, 16), true);
    return out;
}

void authenticator::reset() noexcept {
    _challenged = false;
    _nonce.clear();
    _qop.clear();
    _opaque.clear();
    _domain.clear();
    _realm.clear();
    _nonce_count = 1;
    _confirmed = 0;
    _restarts = 0;
}

bool authenticator::accept(array_const_ref<char> realm, array_const_ref<char> domain,
                           array_const_ref<char> algorithm, array_const_ref<char> nonce,
                           array_const_ref<char> opaque, array_const_ref<char> qop) {
    if (!_credentials.realm.empty() && !equals_nocase(_credentials.realm, realm))
        return false;
    if (!algorithm.empty() && !equals_nocase(algorithm, "MD5"))
        return false;
    string selected;
    if (!qop.empty() && !select_qop(qop, selected))
        return false;
    _nonce = nonce;
    _qop = std::move(selected);
    _opaque = opaque;
    _domain = domain;
    _realm = realm;
    _challenged = true;
    return true;
}

bool authenticator::challenge(array_const_ref<char> realm, array_const_ref<char> domain,
                              array_const_ref<char> algorithm, array_const_ref<char> nonce,
                              array_const_ref<char> opaque, array_const_ref<char> stale,
                              array_const_ref<char> qop) {
    if (_challenged) {
        const bool is_stale = equals_nocase(stale, "true");
        // The same challenge again before any success means the credentials were rejected.
        if (!is_stale && domain == _domain.view() && _confirmed <= 0)
            return false;
        if (_confirmed <= 0) {
            if (_restarts >= max_restarts)
                return false;
            ++_restarts;
        } else {
            _restarts = 0;
        }
        const std::int32_t restarts = _restarts;
        reset();
        _restarts = restarts;
    }
    return accept(realm, domain, algorithm, nonce, opaque, qop);
}

bool authenticator::challenge(const header::authenticate& h) {
    string realm, domain, algorithm, nonce, opaque, stale, qop;
    h.get(realm, domain, algorithm, nonce, opaque, stale, qop);
    for (string* s : {&realm, &domain, &algorithm, &nonce, &opaque, &stale, &qop})
        unquote(*s);
    return challenge(realm, domain, algorithm, nonce, opaque, stale, qop);
}

void authenticator::authorize(header::authorization& out, array_const_ref<char> method, array_const_ref<char> uri,
                              array_const_ref<unsigned char> body) {
    if (!_challenged)
        return;
    string cnonce, nc;
    if (!_qop.empty()) {
        cnonce = make_cnonce();
        nc = nc_text(_nonce_count);
        ++_nonce_count;
    }
    string response = digest_response(digest_algorithm::md5, _credentials.user_name, _realm, _credentials.password,
                                      method, uri, _nonce, nc, cnonce, _qop, body);
    if (!_qop.empty())
        out.set_with_qop(quote(_credentials.user_name), quote(_realm), quote(_domain), "MD5", quote(uri),
                         quote(_nonce), quote(_opaque), _qop, quote(cnonce), std::move(nc), quote(response));
    else
        out.set(quote(_credentials.user_name), quote(_realm), quote(_domain), "MD5", quote(uri), quote(_nonce),
                quote(_opaque), quote(response));
}

void authenticator::confirm() noexcept {
    if (_challenged)
        ++_confirmed;
    _restarts = 0;
}

} // namespace digest

namespace basic {

bool authenticator::challenge(array_const_ref<char> realm) {
    if (_challenged) {
        if (_confirmed < 1)
            return false;
        _realm.clear();
        _confirmed = 0;
        _challenged = false;
    }
    if (!_credentials.realm.empty() && !equals_nocase(_credentials.realm, realm))
        return false;
    _realm = realm;
    _challenged = true;
    return true;
}

bool authenticator::challenge(const header::authenticate& h) {
    string realm;
    h.get(realm);
    unquote(realm);
    return challenge(realm);
}

void authenticator::authorize(header::authorization& out) {
    if (!_challenged)
        return;
    string plain(_credentials.user_name);
    plain.push_back(':');
    plain.append(_credentials.password.view());
    string token;
    base64::append_encoded(token, plain.view());
    out.set(std::move(token));
}

void authenticator::confirm() noexcept {
    if (_challenged)
        ++_confirmed;
}

} // namespace basic

} // namespace krel::network::http::auth

namespace krel::network::http {

namespace {

const string* first_challenge(const header_list& headers, array_const_ref<char> scheme) {
    for (std::int32_t i = find_key_nocase(headers, "WWW-Authenticate"); i < headers.size();
         i = find_key_nocase(headers, "WWW-Authenticate", i + 1))
        if (auth::has_scheme(headers[i].second, scheme))
            return &headers[i].second;
    return nullptr;
}

class method_basic final : public client_authentication::method {
public:
    explicit method_basic(auth::credentials c) : _auth(std::move(c)) {}
    void authorize(header_list& request_headers, array_const_ref<char>, array_const_ref<char>,
                   array_const_ref<unsigned char>) override {
        auth::basic::header::authorization_string h;
        _auth.authorize(h);
        if (!h.text().empty())
            set_nocase(request_headers, "Authorization", h.text());
    }
    bool challenge(const header_list& response_headers) override {
        const string* value = first_challenge(response_headers, "Basic");
        return value && _auth.challenge(auth::basic::header::authenticate_string(*value));
    }
    void confirm() override { _auth.confirm(); }

private:
    auth::basic::authenticator _auth;
};

class method_digest final : public client_authentication::method {
public:
    explicit method_digest(auth::credentials c) : _auth(std::move(c)) {}
    void authorize(header_list& request_headers, array_const_ref<char> request_method, array_const_ref<char> uri,
                   array_const_ref<unsigned char> body) override {
        auth::digest::header::authorization_string h;
        _auth.authorize(h, request_method, uri, body);
        if (!h.text().empty())
            set_nocase(request_headers, "Authorization", h.text());
    }
    bool challenge(const header_list& response_headers) override {
        const string* value = first_challenge(response_headers, "Digest");
        return value && _auth.challenge(auth::digest::header::authenticate_string(*value));
    }
    void confirm() override { _auth.confirm(); }

private:
    auth::digest::authenticator _auth;
};

} // namespace

client_authentication::~client_authentication() { drop_method(); }

void client_authentication::replace(method* m) noexcept {
    delete _method;
    _method = m;
}

void client_authentication::drop_method() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    replace(nullptr);
}

void client_authentication::set_credentials(array_const_ref<char> user_name, array_const_ref<char> password) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (user_name != _user_name.view() || password != _password.view())
        drop_method();
    _user_name = user_name;
    _password = password;
}

void client_authentication::select_method(const header_list& response_headers, bool secure) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if ((_user_name.empty() && _password.empty()) || _method)
        return;
    const std::uint32_t allowed = _options->auth_methods;
    for (std::int32_t i = find_key_nocase(response_headers, "WWW-Authenticate"); i < response_headers.size();
         i = find_key_nocase(response_headers, "WWW-Authenticate", i + 1)) {
        const string& value = response_headers[i].second;
        if (auth::has_scheme(value, "Digest") && (allowed & auth_digest)) {
            instantiate_method_digest();
            return;
        }
        if (auth::has_scheme(value, "Basic") && (allowed & (secure ? auth_basic_secure : auth_basic_plain))) {
            instantiate_method_basic();
            return;
        }
    }
}

void client_authentication::instantiate_method_basic() {
    KREL_ASSERT_SEQUENCE(_sequence);
    replace(new method_basic(auth::credentials{{}, _user_name, _password}));
}

void client_authentication::instantiate_method_digest() {
    KREL_ASSERT_SEQUENCE(_sequence);
    replace(new method_digest(auth::credentials{{}, _user_name, _password}));
}

} // namespace krel::network::http
