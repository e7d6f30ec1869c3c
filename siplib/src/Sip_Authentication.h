#pragma once

// Answers to SIP authentication challenges. The engine keeps one AuthenticationSet per request key and
// kind (401 WWW or 407 proxy); the set files a response's challenges by scheme and keeps one scheme
// object per scheme name, which adds credentials to every later request sent under the set. Digest
// (Sip_AuthenticationDigest.h) is the only scheme; challenges of any other scheme are ignored.
//
// Runs on the engine's dispatcher; nothing here is locked.

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

struct Settings;

enum class AuthenticationKind : std::int32_t {
    Www = 0,   // "WWW-Authenticate-List" challenges, "Authorization-List" credentials
    Proxy = 1, // "Proxy-Authenticate-List" and "Proxy-Authorization-List"
};

class Authentication {
public:
    explicit Authentication(krel::string label) : _label(std::move(label)) {}
    virtual ~Authentication();
    Authentication(const Authentication&) = delete;
    Authentication& operator=(const Authentication&) = delete;

    // Whether the scheme answers challenges of that scheme name.
    virtual bool supportsMethod(krel::array_const_ref<char> scheme) const = 0;
    // Adds credentials to an outgoing request.
    virtual void authenticate(krel::xml::tree& message) = 0;
    // Takes this scheme's challenges (their "Params" nodes) from a 401/407; true when the request can be
    // sent again with credentials.
    virtual bool unauthorized(const krel::xml::tree& request, const krel::array<const krel::xml::tree*>& challenges) = 0;
    // The request was accepted.
    virtual void authorized(const krel::xml::tree& response) = 0;
    // Forgets every challenge taken so far.
    virtual void reset() = 0;

    const krel::string& label() const noexcept { return _label; }

private:
    krel::string _label;
};

class AuthenticationSet {
public:
    // `settings` is the account's record; it must outlive the set.
    AuthenticationSet(AuthenticationKind kind, const Settings& settings, krel::string engineLabel);
    ~AuthenticationSet();
    AuthenticationSet(const AuthenticationSet&) = delete;
    AuthenticationSet& operator=(const AuthenticationSet&) = delete;

    // Takes the challenges of a 401 (Www) or 407 (Proxy); true when at least one scheme will
    // authenticate the request again. The schemes copy what they need; the references to the
    // response's "Params" nodes are only used during the call.
    bool unauthorized(const krel::xml::tree& request, const krel::xml::tree& response);
    // Every scheme adds its credentials, in scheme-name order.
    void authenticate(krel::xml::tree& request);
    void authorized(const krel::xml::tree& response);

    AuthenticationKind kind() const noexcept { return _kind; }
    // The scheme objects in scheme-name order (lower-cased byte order).
    std::int32_t schemeCount() const noexcept { return _entries.size(); }

private:
    struct entry {
        krel::string name;
        std::unique_ptr<Authentication> scheme;
        krel::array<const krel::xml::tree*> challenges;
    };

    AuthenticationKind _kind;
    const Settings& _settings;
    krel::string _label;
    krel::array<entry> _entries;
};

} // namespace Sip
