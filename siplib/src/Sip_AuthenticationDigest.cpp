#include "Sip_AuthenticationDigest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_hash_md5.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_system_random.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

enum class algorithm_kind { unsupported = 0, md5 = 1, sha256 = 2, sha512_256 = 3 };

algorithm_kind algorithm_of(text name) noexcept {
    if (name.empty() || same_nocase(name, "MD5"))
        return algorithm_kind::md5;
    if (same_nocase(name, "SHA-256"))
        return algorithm_kind::sha256;
    if (same_nocase(name, "SHA-512-256"))
        return algorithm_kind::sha512_256;
    return algorithm_kind::unsupported;
}

// A challenge parameter by its exact lower-case name, one pair of surrounding double quotes removed.
text param(const krel::xml::tree& params, text name) noexcept {
    const text v = params.attributes.value_of(name).view();
    if (v.size() > 1 && v.front() == '"' && v.back() == '"')
        return v.sub(1, v.size() - 2);
    return v;
}

krel::string quoted(text v) {
    krel::string out("\"");
    out.append(v);
    out.push_back('"');
    return out;
}

template <class Computer> void hex_of(text input, krel::string& out) {
    Computer c;
    c.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<std::size_t>(input.size()));
    unsigned char digest[Computer::digest_size];
    c.finish(digest);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    krel::hidden::bytes::wipe(digest, sizeof digest);
}

// hex(H(input)) in lower case; the input and the digest are wiped by their owners.
krel::string hashed(algorithm_kind kind, text input) {
    krel::string out;
    switch (kind) {
    case algorithm_kind::md5:
        hex_of<krel::hash::md5::computer_optimized>(input, out);
        break;
    case algorithm_kind::sha256:
        hex_of<krel::hash::sha256::computer_optimized>(input, out);
        break;
    case algorithm_kind::sha512_256:
        hex_of<krel::hash::sha512_256::computer_optimized>(input, out);
        break;
    case algorithm_kind::unsupported:
        break;
    }
    return out;
}

// "a:b:c..." of the parts.
krel::string joined(std::initializer_list<text> parts) {
    krel::string out;
    bool first = true;
    for (text p : parts) {
        if (!first)
            out.push_back(':');
        first = false;
        out.append(p);
    }
    return out;
}

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "new" (was "old")
krel::string changed(text now, text before) {
    krel::string out = quoted(now);
    out.append(text(" (was "));
    out.append(quoted(before).view());
    out.push_back(')');
    return out;
}

} // namespace

void AuthenticationDigest::Realm::reset() {
    state = State::unprepared;
    realm.clear();
    nonce.clear();
    algorithm.clear();
    qop.clear();
    opaque.clear();
    domain.clear();
    nonceCount = 1;
    // Assigned rather than cleared, so that the secret's block is wiped as it goes.
    ha1 = krel::string();
    ha1Algorithm.clear();
    ha1Realm.clear();
}

AuthenticationDigest::AuthenticationDigest(AuthenticationKind kind, const Settings& settings, text setLabel)
    : Authentication([&] {
          krel::string label(setLabel);
          krel::append_instance_tag(label, "SipDigest", reinterpret_cast<std::uintptr_t>(this));
          return label;
      }()),
      _listName(kind == AuthenticationKind::Www ? "Authorization-List" : "Proxy-Authorization-List"),
      _variant(settings.Optional_.DigestAuthentication_.Variant),
      _nonceChangeLimit(settings.Optional_.DigestAuthentication_.MaxNonceChangeCountWithoutStaleFlag),
      _userName(settings.ProxyUserName.view()), _password(settings.ProxyPassword.view()),
      _nonceKey([] {
          unsigned char key[64];
          krel::random::platform::fill(key, sizeof key);
          krel::hash::hmac::computer<krel::hash::sha256::computer_optimized> keyed(key, sizeof key);
          krel::hidden::bytes::wipe(key, sizeof key);
          return keyed;
      }()),
      _clock(&system_seconds) {
    _elementName = krel::string(_listName.view().sub(0, _listName.size() - 5));
}

AuthenticationDigest::~AuthenticationDigest() = default;

bool AuthenticationDigest::supportsMethod(text scheme) const {
    return same_nocase(scheme, "Digest");
}

const AuthenticationDigest::Realm* AuthenticationDigest::findRealm(text realm) const {
    const auto it = _realms.find(std::string(realm));
    return it == _realms.end() ? nullptr : it->second.get();
}

void AuthenticationDigest::authenticate(krel::xml::tree& message) {
    if (message.name.view() == text("Response"))
        return;
    for (auto it = _realms.rbegin(); it != _realms.rend(); ++it)
        if (it->second->state == Realm::State::prepared)
            authorize(*it->second, message);
}

void AuthenticationDigest::authorized(const krel::xml::tree&) {
    for (auto it = _realms.rbegin(); it != _realms.rend(); ++it) {
        Realm& r = *it->second;
        if (r.state == Realm::State::prepared) {
            ++r.successCount;
            r.nonceChangeCount = 0;
        }
    }
}

void AuthenticationDigest::reset() {
    for (auto& [name, record] : _realms)
        record->reset();
}

bool AuthenticationDigest::unauthorized(const krel::xml::tree&, const krel::array<const krel::xml::tree*>& challenges) {
    std::vector<const tree*> sorted(challenges.begin(), challenges.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const tree* a, const tree* b) {
        const std::string_view ra = param(*a, "realm");
        const std::string_view rb = param(*b, "realm");
        if (ra != rb)
            return ra < rb;
        return algorithm_of(param(*a, "algorithm")) > algorithm_of(param(*b, "algorithm"));
    });
    for (std::size_t i = 0; i < sorted.size();) {
        const std::string realm(std::string_view(param(*sorted[i], "realm")));
        std::size_t end = i + 1;
        while (end < sorted.size() && std::string_view(param(*sorted[end], "realm")) == realm)
            ++end;
        auto found = _realms.find(realm);
        const tree* chosen = sorted[i];
        if (found != _realms.end()) {
            for (std::size_t j = i; j < end; ++j) {
                text algorithm = param(*sorted[j], "algorithm");
                if (algorithm.empty())
                    algorithm = "MD5";
                if (same_nocase(algorithm, found->second->algorithm.view())) {
                    chosen = sorted[j];
                    break;
                }
            }
        } else {
            found = _realms.emplace(realm, std::make_unique<Realm>()).first;
        }
        Realm& record = *found->second;
        const bool ok = record.state == Realm::State::unprepared ? prepare(record, *chosen)
                                                                  : rechallenge(record, *chosen);
        if (!ok)
            return false;
        i = end;
    }
    return true;
}

bool AuthenticationDigest::prepare(Realm& record, const krel::xml::tree& challenge) {
    record.realm = krel::string(param(challenge, "realm"));
    record.nonce = krel::string(param(challenge, "nonce"));
    record.algorithm = krel::string(param(challenge, "algorithm"));
    if (record.algorithm.empty())
        record.algorithm = "MD5";
    record.qop = krel::string(param(challenge, "qop"));
    record.opaque = krel::string(param(challenge, "opaque"));
    record.domain = krel::string(param(challenge, "domain"));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Sip::AuthenticationDigest::prepare\nPreparing for authentication using the Digest method.");
        s.add_field("Realm", record.realm);
        s.add_field("Nonce", record.nonce);
        s.add_field("Algorithm", record.algorithm);
        s.add_field("QOP", record.qop);
        s.add_field("Opaque", record.opaque);
        s.add_field("Domain", record.domain);
    }
    if (algorithm_of(record.algorithm.view()) == algorithm_kind::unsupported) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
            s.message("Sip::AuthenticationDigest::prepare\nCannot authenticate using the Digest method.");
            s.add_field("Reason", text("The requested algorithm is not supported."));
            s.add_field("Algorithm", record.algorithm);
        }
        return false;
    }
    if (!record.qop.empty()) {
        const text q = record.qop.view();
        krel::string chosen;
        std::int32_t at = 0;
        while (at < q.size() && chosen.empty()) {
            while (at < q.size() && (q[at] == ',' || q[at] == ' ' || q[at] == '\t'))
                ++at;
            std::int32_t end = at;
            while (end < q.size() && q[end] != ',' && q[end] != ' ' && q[end] != '\t')
                ++end;
            const text token = q.sub(at, end - at);
            if (same_nocase(token, "auth") || same_nocase(token, "auth-int"))
                chosen = krel::string(token);
            at = end;
        }
        if (chosen.empty()) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
                s.message("Sip::AuthenticationDigest::prepare\nCannot authenticate using the Digest method.");
                s.add_field("Reason", text("None of the QOP options is supported."));
            }
            return false;
        }
        record.qop = std::move(chosen);
    }
    record.state = Realm::State::prepared;
    return true;
}

bool AuthenticationDigest::rechallenge(Realm& record, const krel::xml::tree& challenge) {
    const text stale = param(challenge, "stale");
    const text realm = param(challenge, "realm");
    const text nonce = param(challenge, "nonce");
    const text domain = param(challenge, "domain");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Sip::AuthenticationDigest::rechallenge\nAuthentication failed. New challenge parameters:");
        s.add_field("Stale", quoted(stale));
        s.add_field("Realm", changed(realm, record.realm.view()));
        krel::string n = quoted(nonce);
        n.append(text(" (was "));
        n.append(quoted(record.nonce.view()).view());
        n.append(text("; "));
        n.append(text(std::to_string(record.nonceChangeCount)));
        n.push_back('/');
        n.append(text(std::to_string(_nonceChangeLimit)));
        n.push_back(')');
        s.add_field("Nonce", n);
        s.add_field("Domain", changed(domain, record.domain.view()));
    }
    const char* reason = nullptr;
    if (same_nocase(stale, "true")) {
        reason = "The used nonce was stale.";
    } else if (!(realm == record.realm.view())) {
        reason = "The realm has changed.";
    } else if (!(domain == record.domain.view())) {
        reason = "The domain has changed.";
    } else if (record.successCount > 0) {
        reason = "WARNING, non-standard extension used! The authentication succeeded in the past; assuming stale=true.";
    } else if (nonce == record.nonce.view()) {
        return false;
    } else if (static_cast<std::int64_t>(record.nonceChangeCount) >= _nonceChangeLimit) {
        return false;
    } else {
        ++record.nonceChangeCount;
        reason = "WARNING, non-standard extension used! The nonce has changed and we still didn't reach the maximum "
                 "allowed nonce change count.";
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Sip::AuthenticationDigest::rechallenge\nGoing to re-authenticate.");
        s.add_field("Reason", text(reason));
    }
    record.reset();
    return prepare(record, challenge);
}

krel::string AuthenticationDigest::clientNonce() {
    unsigned char bytes[18];
    const std::uint32_t seconds = static_cast<std::uint32_t>(_clock());
    krel::hidden::bytes::store_be32(bytes, seconds);
    krel::random::platform::fill(bytes + 4, 4);
    unsigned char mac[32];
    _nonceKey.update(bytes, 8);
    _nonceKey.finish(mac);
    std::memcpy(bytes + 8, mac, 10);
    krel::string out;
    krel::base64::append_encoded(out, krel::array_const_ref<unsigned char>(bytes, sizeof bytes));
    krel::hidden::bytes::wipe(mac, sizeof mac);
    return out;
}

void AuthenticationDigest::authorize(Realm& record, krel::xml::tree& request) {
    const algorithm_kind kind = algorithm_of(record.algorithm.view());
    const text method = attribute(request, "method");
    const text uri = attribute(request, "uri");

    // The nonce the digest is computed over; the header always carries the nonce as received.
    krel::string nonce(record.nonce.view());
    if (_variant == DigestVariant::MagicJack && record.nonce.size() >= 8) {
        const text call_id = child(child(request, "Headers"), "Call-ID").data.view();
        nonce.push_back('_');
        for (std::int32_t i = 0; i < 8; ++i) {
            const char c = record.nonce[i];
            if (c >= '0' && c <= '9' && c - '0' < call_id.size())
                nonce.push_back(call_id[c - '0']);
        }
    }

    const bool with_qop = !record.qop.empty();
    krel::string cnonce;
    char nc[9] = {};
    if (with_qop) {
        cnonce = clientNonce();
        static constexpr char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 8; ++i)
            nc[i] = hex[(record.nonceCount >> (28 - 4 * i)) & 15];
        ++record.nonceCount;
    }

    krel::string response;
    {
        if (record.ha1.empty() || !(record.ha1Algorithm.view() == record.algorithm.view()) ||
            !(record.ha1Realm.view() == record.realm.view())) {
            krel::string a1 = joined({_userName.view(), record.realm.view(), _password.view()});
            record.ha1 = hashed(kind, a1.view());
            record.ha1Algorithm = record.algorithm;
            record.ha1Realm = record.realm;
        }
        const krel::string& ha1 = record.ha1;
        krel::string ha2;
        if (record.qop.view() == text("auth-int")) {
            const krel::string body = hashed(kind, child(request, "Body").data.view());
            krel::string a2 = joined({method, uri, body.view()});
            ha2 = hashed(kind, a2.view());
        } else {
            krel::string a2 = joined({method, uri});
            ha2 = hashed(kind, a2.view());
        }
        krel::string kd = with_qop ? joined({ha1.view(), nonce.view(), text(nc, 8), cnonce.view(), record.qop.view(),
                                             ha2.view()})
                                   : joined({ha1.view(), nonce.view(), ha2.view()});
        response = hashed(kind, kd.view());
        // The texts above are library arrays, which wipe their memory when they let it go.
    }

    tree& list = child_add(child_add(request, "Headers"), _listName.view());
    tree& element = list.nodes.append(krel::auto_ptr<tree>(new tree(krel::stable_array<char>(_elementName.view()))));
    element.attributes.set("method", "Digest");
    tree& params = child_add(element, "Params");
    auto put = [&params](const char* name, text value) {
        params.attributes.append(krel::xml::attribute{krel::stable_array<char>(name), krel::stable_array<char>(value)});
    };
    // One scratch text for every quoted value, rather than a text of its own for each.
    krel::string scratch;
    auto putQuoted = [&](const char* name, text value) {
        scratch.clear();
        scratch.push_back('"');
        scratch.append(value);
        scratch.push_back('"');
        put(name, scratch.view());
    };
    putQuoted("username", _userName.view());
    putQuoted("realm", record.realm.view());
    put("algorithm", record.algorithm.view());
    putQuoted("uri", uri);
    putQuoted("nonce", record.nonce.view());
    if (!record.opaque.empty())
        putQuoted("opaque", record.opaque.view());
    if (with_qop) {
        put("qop", record.qop.view());
        putQuoted("cnonce", cnonce.view());
        put("nc", text(nc, 8));
    }
    putQuoted("response", response.view());
}

} // namespace Sip
