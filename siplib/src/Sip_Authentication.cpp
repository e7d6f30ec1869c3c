#include "Sip_Authentication.h"

#include <utility>

#include "Sip_AuthenticationDigest.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

} // namespace

Authentication::~Authentication() = default;

AuthenticationSet::AuthenticationSet(AuthenticationKind kind, const Settings& settings, krel::string engineLabel)
    : _kind(kind), _settings(settings), _label(std::move(engineLabel)) {}

AuthenticationSet::~AuthenticationSet() {
    // The last scheme first, as they were filed.
    while (!_entries.empty())
        _entries.pop_back();
}

bool AuthenticationSet::unauthorized(const krel::xml::tree& request, const krel::xml::tree& response) {
    const tree& list = child(child(response, "Headers"),
                             _kind == AuthenticationKind::Www ? text("WWW-Authenticate-List")
                                                              : text("Proxy-Authenticate-List"));
    for (entry& e : _entries)
        e.challenges.clear();
    for (const tree& challenge : list.nodes) {
        const text scheme = attribute(challenge, "method");
        std::int32_t at = 0;
        while (at < _entries.size() && compare_nocase(_entries[at].name.view(), scheme) < 0)
            ++at;
        if (at == _entries.size() || compare_nocase(_entries[at].name.view(), scheme) != 0) {
            if (!same_nocase(scheme, "Digest"))
                continue;
            entry created;
            created.name = krel::string(scheme);
            created.scheme = std::make_unique<AuthenticationDigest>(_kind, _settings, _label.view());
            _entries.insert(at, std::move(created));
        }
        _entries[at].challenges.push_back(&child(challenge, "Params"));
    }
    bool any = false;
    for (entry& e : _entries)
        if (!e.challenges.empty() && e.scheme->unauthorized(request, e.challenges))
            any = true;
    for (entry& e : _entries)
        e.challenges.clear();
    return any;
}

void AuthenticationSet::authenticate(krel::xml::tree& request) {
    for (entry& e : _entries)
        e.scheme->authenticate(request);
}

void AuthenticationSet::authorized(const krel::xml::tree& response) {
    for (entry& e : _entries)
        e.scheme->authorized(response);
}

} // namespace Sip
