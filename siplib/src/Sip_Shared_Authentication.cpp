// The engine's side of request authentication: which credential set belongs to which message, when
// a challenged request is sent again, which credentials go out before any challenge, and how an ACK
// repeats the credentials of its INVITE.

#include "Sip_Shared.h"

#include <utility>

#include "Sip_SharedObserver.h"
#include "krel_incident.h"
#include "sip/sip_address.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

std::string keyText(text t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// The INVITE (and its ACK) by Call-ID and CSeq number.
std::string credentialKeyOf(const tree& message) {
    const tree& headers = child(message, "Headers");
    std::string key = keyText(child(headers, "Call-ID").data.view());
    key.push_back('+');
    key.append(keyText(child(headers, "CSeq").data.view()));
    return key;
}

krel::string quotedText(text value) {
    krel::string out;
    write_quoted_string(out, value);
    return out;
}

} // namespace

krel::string Shared::Credentials::authIdOf(const tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::authIdOf");
    return krel::string(child(child(message, "Headers"), "Call-ID").data.view());
}

krel::string Shared::Credentials::preemptiveDestination(const tree& request) {
    _shared.trace("Sip::Shared::preemptiveDestination");
    // Credentials answer the realm of one server: the next hop the request goes to and the domain of
    // its Request-URI must both be the accepted request's.
    krel::string out;
    for (const char* name : {"host-name", "host", "port", "transport"}) {
        out.append(attribute(request, text(name)));
        out.push_back('|');
    }
    tree uri;
    if (parse_uri(uri, attribute(request, "uri")))
        out.append(attribute(uri, "host"));
    return out;
}

void Shared::Credentials::authenticateWith(AuthenticationSets& sets, std::optional<PreemptiveSet>& preemptive,
                                           const std::string& key, tree& message, bool isRequest) {
    _shared.trace("Sip::Shared::authenticateWith");
    if (const auto it = sets.find(key); it != sets.end()) {
        it->second->authenticate(message);
        return;
    }
    if (!isRequest || !preemptive)
        return;
    if (!(preemptive->destination.view() == preemptiveDestination(message).view())) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId))
            s.message("Sip::Shared::messageAuthenticate\nCredentials of another destination are not sent.");
        return;
    }
    std::unique_ptr<AuthenticationSet> set = std::move(preemptive->set);
    preemptive.reset();
    set->authenticate(message);
    sets[key] = std::move(set);
}

void Shared::Credentials::messageAuthenticate(tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::messageAuthenticate");
    const bool isRequest = message.name.view() == text("Request");
    const text method = isRequest ? attribute(message, "method") : text();
    const bool isInvite = method == text("INVITE");
    tree& headers = child_add(message, "Headers");

    if (method == text("ACK")) {
        const auto it = _authorizationCache.find(credentialKeyOf(message));
        if (it == _authorizationCache.end())
            return;
        for (const char* list : {"Authorization-List", "Proxy-Authorization-List"}) {
            const std::int32_t at = it->second.find_node_index(text(list));
            if (at < 0)
                continue;
            headers.remove_nodes(text(list));
            headers.add_node(it->second.nodes[at]);
        }
        return;
    }

    const krel::string id = authIdOf(message);
    const std::string key = keyText(id.view());
    authenticateWith(_wwwSets, _preemptiveWww, key, message, isRequest);
    authenticateWith(_proxySets, _preemptiveProxy, key, message, isRequest);

    if (isInvite && _shared._settings.Optional_.SendAuthenticationPreemptively) {
        tree stored(shared_name("Headers"));
        for (const char* list : {"Authorization-List", "Proxy-Authorization-List"}) {
            const std::int32_t at = headers.find_node_index(text(list));
            if (at >= 0)
                stored.add_node(headers.nodes[at]);
        }
        if (!stored.nodes.empty())
            _authorizationCache[credentialKeyOf(message)] = std::move(stored);
    }

    // 3GPP TS 24.229 5.1.1.2: the first REGISTER of an IMS account names its private identity in an
    // Authorization header without a challenge.
    if (_shared._settings.Optional_.InteropVariant_ == InteropVariant::IpMultimediaSubsystem &&
        method == text("REGISTER")) {
        tree& list = child_add(headers, "Authorization-List");
        if (list.nodes.empty()) {
            tree& element = list.add_node(shared_name("Authorization"));
            element.attributes.set(shared_name("method"), krel::stable_array<char>("Digest"));
            tree& params = child_add(element, "Params");
            auto put = [&params](const char* name, text value) {
                params.attributes.append(
                    krel::xml::attribute{krel::stable_array<char>(name), krel::stable_array<char>(value)});
            };
            put("username", quotedText(_shared._settings.ProxyUserName.view()).view());
            put("realm", quotedText(_shared._settings.Domain.view()).view());
            put("uri", quotedText(attribute(message, "uri")).view());
            put("nonce", "\"\"");
            put("response", "\"\"");
        }
    }
}

void Shared::messagePreSend(tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::messagePreSend");
    if (!(message.name.view() == text("Request")) || !(attribute(message, "method") == text("REGISTER")))
        return;
    for (SharedObserver* o = _observers; o; o = o->_next)
        if (o->registerPreSend)
            o->registerPreSend(message);
}

bool Shared::Credentials::unauthorizedHandler(const tree& request, const tree& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::unauthorizedHandler");
    const std::string key = keyText(authIdOf(request).view());
    const bool www = attribute(response, "code") == text("401");
    AuthenticationSets& sets = www ? _wwwSets : _proxySets;
    std::unique_ptr<AuthenticationSet>& set = sets[key];
    if (!set)
        set = std::make_unique<AuthenticationSet>(www ? AuthenticationKind::Www : AuthenticationKind::Proxy,
                                                  _shared._settings, _shared._correlationId);
    return set->unauthorized(request, response);
}

void Shared::Credentials::authorizedHandler(const tree& request, const tree& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::authorizedHandler");
    const std::string key = keyText(authIdOf(request).view());
    if (!_shared._settings.Optional_.SendAuthenticationPreemptively) {
        _wwwSets.erase(key);
        _proxySets.erase(key);
        return;
    }
    const krel::string destination = preemptiveDestination(request);
    const struct {
        AuthenticationSets& sets;
        std::optional<PreemptiveSet>& preemptive;
    } kinds[] = {{_wwwSets, _preemptiveWww}, {_proxySets, _preemptiveProxy}};
    for (const auto& k : kinds) {
        const auto it = k.sets.find(key);
        if (it == k.sets.end())
            continue;
        std::unique_ptr<AuthenticationSet> set = std::move(it->second);
        k.sets.erase(it);
        set->authorized(response);
        k.preemptive.emplace(PreemptiveSet{destination, std::move(set)});
    }
}

void Shared::Credentials::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _wwwSets.clear();
    _proxySets.clear();
    _preemptiveWww.reset();
    _preemptiveProxy.reset();
}

void Shared::Credentials::requestFinished(const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::requestFinished");
    const std::string key = keyText(authIdOf(request).view());
    _wwwSets.erase(key);
    _proxySets.erase(key);
}

} // namespace Sip
