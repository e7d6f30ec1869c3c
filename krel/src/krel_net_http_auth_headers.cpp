#include "krel_net_http_auth_headers.h"

#include <utility>

namespace krel::network::http::auth {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

void append_parameter(string& out, const char* prefix, const string& value) {
    out.append(array_const_ref<char>(prefix));
    out.append(value.view());
}

void append_optional(string& out, const char* prefix, const string& value) {
    if (!value.empty())
        append_parameter(out, prefix, value);
}

// Moves the text in and wipes what the target held before (texts of this file may hold secrets).
void take(string& target, string& source) { target = std::move(source); }

bool starts_with_nocase(array_const_ref<char> text, std::int32_t at, array_const_ref<char> word) noexcept {
    return at + word.size() <= text.size() && equals_nocase(text.sub(at, word.size()), word);
}

} // namespace

array_const_ref<char> scheme_token(array_const_ref<char> value) noexcept {
    std::int32_t i = 0;
    while (i < value.size() && !is_blank(value[i]))
        ++i;
    return value.sub(0, i);
}

bool has_scheme(array_const_ref<char> value, array_const_ref<char> scheme) noexcept {
    return equals_nocase(scheme_token(value), scheme);
}

void parse_parameters(array_const_ref<parameter_slot> slots, array_const_ref<char> scheme,
                      array_const_ref<char> value) {
    const array_const_ref<char> token = scheme_token(value);
    if (!equals_nocase(token, scheme))
        return;
    bool assigned[16] = {};
    const std::int32_t slot_count = slots.size() < 16 ? slots.size() : 16;
    std::int32_t i = token.size();
    while (i < value.size() && is_blank(value[i]))
        ++i;
    while (i < value.size()) {
        const std::int32_t begin = i;
        bool quoted = false;
        for (; i < value.size(); ++i) {
            const char c = value[i];
            if (quoted && c == '\\' && i + 1 < value.size()) {
                ++i; // the escaped character, whatever it is
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                break;
            }
        }
        const array_const_ref<char> segment = value.sub(begin, i - begin);
        std::int32_t eq = 0;
        while (eq < segment.size() && segment[eq] != '=')
            ++eq;
        const array_const_ref<char> name = trimmed(segment.sub(0, eq));
        const array_const_ref<char> text = eq < segment.size() ? trimmed(segment.sub(eq + 1)) : array_const_ref<char>();
        for (std::int32_t s = 0; s < slot_count; ++s) {
            if (!assigned[s] && equals_nocase(slots[s].name, name)) {
                *slots[s].out = text;
                assigned[s] = true;
                break;
            }
        }
        while (i < value.size() && (value[i] == ',' || is_blank(value[i])))
            ++i;
    }
}

string quote(array_const_ref<char> text) {
    string out;
    if (text.empty())
        return out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void unquote(string& text) {
    const std::int32_t n = text.size();
    if (n < 2 || text[0] != text[n - 1])
        return;
    if (text[0] == '\'') {
        text.erase(n - 1, 1);
        text.erase(0, 1);
        return;
    }
    if (text[0] != '"')
        return;
    string out;
    out.reserve(n - 2);
    for (std::int32_t i = 1; i < n - 1; ++i) {
        if (text[i] == '\\' && i + 1 < n - 1)
            ++i;
        out.push_back(text[i]);
    }
    take(text, out);
}

void split_challenges(array_const_ref<char> name, array_const_ref<char> value, header_list& out) {
    // Where each later challenge begins: a scheme word outside quotes, at the start of a token.
    array<std::int32_t> cuts;
    bool quoted = false;
    for (std::int32_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (i == 0)
            continue;
        const char before = value[i - 1];
        if (before != ' ' && before != '\t' && before != ',')
            continue;
        if (starts_with_nocase(value, i, "Basic ") || starts_with_nocase(value, i, "Digest "))
            cuts.push_back(i);
    }
    if (cuts.empty()) {
        out.emplace_back(header{string(name), string(value)});
        return;
    }
    cuts.push_back(value.size());
    std::int32_t begin = 0;
    for (std::int32_t k = 0; k < cuts.size(); ++k) {
        std::int32_t end = cuts[k];
        while (end > begin && (is_blank(value[end - 1]) || value[end - 1] == ','))
            --end;
        if (end > begin || k > 0)
            out.emplace_back(header{string(name), string(value.sub(begin, end - begin))});
        begin = cuts[k];
    }
}

namespace basic::header {

void authenticate_string::get(string& realm) const {
    const parameter_slot slots[] = {{"realm", &realm}};
    parse_parameters(slots, "Basic", _value);
}

void authenticate_string::set(string realm) {
    _value = "Basic realm=";
    _value.append(realm.view());
}

void authorization_string::get(string& token) const {
    if (!has_scheme(_value, "Basic"))
        return;
    token = trimmed(_value.view().sub(scheme_token(_value).size()));
}

void authorization_string::set(string token) {
    _value = "Basic ";
    _value.append(token.view());
}

} // namespace basic::header

namespace digest::header {

void authenticate_string::get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque,
                              string& stale, string& qop) const {
    const parameter_slot slots[] = {{"realm", &realm},   {"domain", &domain}, {"algorithm", &algorithm},
                                    {"nonce", &nonce},   {"opaque", &opaque}, {"stale", &stale},
                                    {"qop", &qop}};
    parse_parameters(slots, "Digest", _value);
}

void authenticate_string::set(string realm, string domain, string algorithm, string nonce, string opaque,
                              string stale, string qop) {
    string out;
    append_parameter(out, "Digest realm=", realm);
    append_parameter(out, ",nonce=", nonce);
    append_optional(out, ",domain=", domain);
    append_optional(out, ",algorithm=", algorithm);
    append_optional(out, ",opaque=", opaque);
    append_optional(out, ",stale=", stale);
    append_optional(out, ",qop=", qop);
    take(_value, out);
}

void authorization_string::get(string& username, string& realm, string& domain, string& algorithm, string& uri,
                               string& nonce, string& opaque, string& qop, string& cnonce, string& nc,
                               string& response) const {
    const parameter_slot slots[] = {{"username", &username}, {"realm", &realm}, {"domain", &domain},
                                    {"algorithm", &algorithm}, {"uri", &uri},     {"nonce", &nonce},
                                    {"opaque", &opaque},     {"qop", &qop},     {"cnonce", &cnonce},
                                    {"nc", &nc},             {"response", &response}};
    parse_parameters(slots, "Digest", _value);
}

void authorization_string::set(string username, string realm, string domain, string algorithm, string uri,
                               string nonce, string opaque, string response) {
    string out;
    append_parameter(out, "Digest username=", username);
    append_parameter(out, ",realm=", realm);
    append_parameter(out, ",nonce=", nonce);
    append_parameter(out, ",uri=", uri);
    append_parameter(out, ",response=", response);
    append_optional(out, ",domain=", domain);
    append_optional(out, ",algorithm=", algorithm);
    append_optional(out, ",opaque=", opaque);
    take(_value, out);
}

void authorization_string::set_with_qop(string username, string realm, string domain, string algorithm,
                                        string uri, string nonce, string opaque, string qop, string cnonce,
                                        string nc, string response) {
    string out;
    append_parameter(out, "Digest username=", username);
    append_parameter(out, ",realm=", realm);
    append_parameter(out, ",nonce=", nonce);
    append_parameter(out, ",uri=", uri);
    append_parameter(out, ",qop=", qop);
    append_parameter(out, ",cnonce=", cnonce);
    append_parameter(out, ",nc=", nc);
    append_parameter(out, ",response=", response);
    append_optional(out, ",domain=", domain);
    append_optional(out, ",algorithm=", algorithm);
    append_optional(out, ",opaque=", opaque);
    take(_value, out);
}

authenticate_parts::authenticate_parts(const authenticate& other) {
    other.get(realm, domain, algorithm, nonce, opaque, stale, qop);
    for (string* s : {&realm, &domain, &algorithm, &nonce, &opaque, &stale, &qop})
        unquote(*s);
}

void authenticate_parts::get(string& realm_out, string& domain_out, string& algorithm_out, string& nonce_out,
                             string& opaque_out, string& stale_out, string& qop_out) const {
    realm_out = realm;
    domain_out = domain;
    algorithm_out = algorithm;
    nonce_out = nonce;
    opaque_out = opaque;
    stale_out = stale;
    qop_out = qop;
}

void authenticate_parts::set(string realm_in, string domain_in, string algorithm_in, string nonce_in,
                             string opaque_in, string stale_in, string qop_in) {
    take(realm, realm_in);
    take(domain, domain_in);
    take(algorithm, algorithm_in);
    take(nonce, nonce_in);
    take(opaque, opaque_in);
    take(stale, stale_in);
    take(qop, qop_in);
}

void authorization_parts::get(string& username_out, string& realm_out, string& domain_out, string& algorithm_out,
                              string& uri_out, string& nonce_out, string& opaque_out, string& qop_out,
                              string& cnonce_out, string& nc_out, string& response_out) const {
    username_out = username;
    realm_out = realm;
    domain_out = domain;
    algorithm_out = algorithm;
    uri_out = uri;
    nonce_out = nonce;
    opaque_out = opaque;
    qop_out = qop;
    cnonce_out = cnonce;
    nc_out = nc;
    response_out = response;
}

void authorization_parts::set(string username_in, string realm_in, string domain_in, string algorithm_in,
                              string uri_in, string nonce_in, string opaque_in, string response_in) {
    take(username, username_in);
    take(realm, realm_in);
    take(domain, domain_in);
    take(algorithm, algorithm_in);
    take(uri, uri_in);
    take(nonce, nonce_in);
    take(opaque, opaque_in);
    qop.clear();
    cnonce.clear();
    nc.clear();
    take(response, response_in);
}

void authorization_parts::set_with_qop(string username_in, string realm_in, string domain_in, string algorithm_in,
                                       string uri_in, string nonce_in, string opaque_in, string qop_in,
                                       string cnonce_in, string nc_in, string response_in) {
    set(std::move(username_in), std::move(realm_in), std::move(domain_in), std::move(algorithm_in),
        std::move(uri_in), std::move(nonce_in), std::move(opaque_in), std::move(response_in));
    take(qop, qop_in);
    take(cnonce, cnonce_in);
    take(nc, nc_in);
}

} // namespace digest::header

} // namespace krel::network::http::auth
