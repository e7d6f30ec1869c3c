#pragma once

// The digest scheme of SIP authentication (RFC 3261 22.4, RFC 7616 algorithms and qop, RFC 8760 for
// SIP): one realm record per challenged realm, credentials with a fresh client nonce and a counted
// nonce for every request, and the judgement of a further challenge (stale flag, changed realm or
// domain, earlier success, a limit on nonce changes).
//
// Secrets (the password, HA1 and the intermediate digests) are wiped before their memory goes.
// Runs on the engine's dispatcher; nothing here is locked.

#include <cstdint>
#include <map>
#include <memory>

#include "Sip_Authentication.h"
#include "Sip_Settings.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha2.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Sip {

class AuthenticationDigest final : public Authentication {
public:
    class Realm {
    public:
        enum class State { unprepared, prepared };

        State state = State::unprepared;
        krel::string realm;
        krel::string nonce;
        krel::string algorithm;
        krel::string qop;
        krel::string opaque;
        krel::string domain;
        std::uint32_t nonceCount = 1;
        std::uint32_t successCount = 0;
        // hex(H(username:realm:password)) and the algorithm and realm it was computed for: the same for
        // every request until the realm is challenged with another algorithm or reset.
        krel::string ha1;
        krel::string ha1Algorithm;
        krel::string ha1Realm;
        std::uint32_t nonceChangeCount = 0;

        // Back to unprepared with the values emptied and the nonce count at 1; the success and
        // nonce-change counts stay.
        void reset();
    };

    AuthenticationDigest(AuthenticationKind kind, const Settings& settings, krel::array_const_ref<char> setLabel);
    ~AuthenticationDigest() override;

    bool supportsMethod(krel::array_const_ref<char> scheme) const override;
    void authenticate(krel::xml::tree& message) override;
    bool unauthorized(const krel::xml::tree& request, const krel::array<const krel::xml::tree*>& challenges) override;
    void authorized(const krel::xml::tree& response) override;
    void reset() override;

    // The realm records by realm (exact, byte order); for tests and diagnostics.
    const Realm* findRealm(krel::array_const_ref<char> realm) const;

    // The clock the client nonce takes its seconds from (seconds since 1970-01-01 UTC); tests fix it.
    using Clock = std::int64_t (*)();
    void setClock(Clock clock) noexcept { _clock = clock; }

private:
    bool prepare(Realm& record, const krel::xml::tree& challenge);
    bool rechallenge(Realm& record, const krel::xml::tree& challenge);
    void authorize(Realm& record, krel::xml::tree& request);
    krel::string clientNonce();

    krel::string _listName;
    krel::string _elementName;
    DigestVariant _variant;
    std::int32_t _nonceChangeLimit;
    krel::string _userName;
    krel::string _password;
    krel::hash::hmac::computer<krel::hash::sha256::computer_optimized> _nonceKey;
    std::map<std::string, std::unique_ptr<Realm>> _realms;
    Clock _clock;
};

} // namespace Sip
