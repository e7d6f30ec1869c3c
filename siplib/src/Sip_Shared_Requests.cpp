// The engine's client side: building out-of-dialog requests, sending them in client transactions,
// routing their responses and errors to the callers' handlers, cancelling them, and the requests held
// back until the account is registered.

#include "Sip_Shared.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Sip_Dialog.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"
#include "sip/sip_address.h"
#include "sip/sip_builders.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

text attributeOrEmpty(const tree& node, text name) {
    return attribute(node, name);
}

void copyDestination(tree& request, const tree& uri) {
    for (const char* name : {"host-name", "host", "port", "transport"})
        set_attribute(request, text(name), attributeOrEmpty(uri, text(name)));
}

// The routes written into requests: those whose role is exactly "outbound-proxy", in order.
std::vector<const tree*> outboundProxies(const tree& routeSet) {
    std::vector<const tree*> out;
    for (const tree& route : routeSet.nodes)
        if (route.name.view() == text("Route") && attribute(route, "role") == text("outbound-proxy"))
            out.push_back(&route);
    return out;
}

const tree& firstRouteUri(const tree& routeSet) {
    const std::int32_t at = routeSet.find_node_index("Route");
    return at < 0 ? krel::xml::tree::null_tree() : child(routeSet.nodes[at], "Uri");
}

bool isFinal(text code) {
    return !code.empty() && code[0] != '1';
}

} // namespace

// ---- building requests

krel::auto_ptr<tree> Shared::newRequest(text_ref method, const CallerIds* identities) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::newRequest");
    return newRequest(_currentRouteSet, method, identities);
}

krel::auto_ptr<tree> Shared::newRequest(const tree& routeSet, text_ref method, const CallerIds* identities) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::newRequest");
    const Settings::Optional& o = _settings.Optional_;
    const text scheme = sipScheme();
    krel::auto_ptr<tree> out(new tree(shared_name("Request")));
    tree& request = *out;
    set_attribute(request, "method", method);
    set_attribute(request, "version", "SIP/2.0");
    copyDestination(request, firstRouteUri(routeSet));

    tree& headers = request.add_node(shared_name("Headers"));
    headers.add_node(shared_name("Max-Forwards"), krel::stable_array<char>("70"));
    tree& from = headers.add_node(shared_name("From"));
    if (identities) {
        identities->fromTo.writeNameAddr(from, scheme);
    } else {
        Uri account;
        account.displayName = _settings.Optional_.UserDisplayName;
        account.user = method == text("INVITE") && !o.InviteUserName.view().empty() ? o.InviteUserName
                                                                                      : _settings.UserName;
        account.host = _settings.Domain;
        account.port = o.DomainPort;
        account.writeNameAddr(from, scheme);
    }
    tree& via = headers.add_node(shared_name("Via-List")).add_node(shared_name("Via"));

    const bool isMessage = method == text("MESSAGE");
    if (!(method == text("REGISTER")) && _currentContact.name.view() == text("Contact")) {
        if (!isMessage)
            headers.add_node(shared_name("Contact-List")).add_node(_currentContact);
        if (o.UseContactHostPortInVia) {
            const tree& uri = child(_currentContact, "Uri");
            if (!attribute(uri, "host").empty())
                set_attribute(via, "host", attribute(uri, "host"));
            if (!attribute(uri, "port").empty())
                set_attribute(via, "port", attribute(uri, "port"));
        }
    } else {
        tree* contact = nullptr;
        if (!isMessage) {
            contact = &headers.add_node(shared_name("Contact-List")).add_node(shared_name("Contact"));
            set_attribute(contact->add_node(shared_name("Uri")), "user", _settings.UserName.view());
        }
        const struct {
            text name;
            const SettingsText& value;
        } preferred[] = {{"host", o.PreferredContact_.Host}, {"port", o.PreferredContact_.Port}};
        for (const auto& p : preferred) {
            if (p.value.view().empty())
                continue;
            if (o.UseContactHostPortInVia)
                set_attribute(via, p.name, p.value.view());
            if (contact)
                set_attribute(child_add(*contact, "Uri"), p.name, p.value.view());
        }
        if (contact)
            write_contact_features(o.Capabilities, *contact);
    }

    tree& allow = headers.add_node(shared_name("Allow-List"));
    for (const char* m : {"ACK", "BYE", "CANCEL", "INFO", "INVITE", "MESSAGE", "NOTIFY", "OPTIONS", "REFER"})
        if (!(text(m) == text("MESSAGE")) || o.AllowMessage)
            allow.add_node(shared_name(text(m)));
    tree& supported = headers.add_node(shared_name("Supported-List"));
    supported.add_node(shared_name("replaces"));
    supported.add_node(shared_name("path"));
    if (method == text("REGISTER") && (o.Cisco_.EnableFeatureHold || o.Cisco_.EnableSessionPersistency))
        supported.add_node(shared_name("X-cisco-callinfo"));
    if (method == text("SUBSCRIBE"))
        supported.add_node(shared_name("eventlist"));
    if (o.Capabilities.find("sip.instance")) {
        supported.add_node(shared_name("gruu"));
        supported.add_node(shared_name("outbound"));
    }

    const struct {
        const char* name;
        const SettingsText& setting;
        const Uri* entry;
    } identityHeaders[] = {
        {"Remote-Party-ID", o.RemotePartyId, identities ? &identities->remotePartyId : nullptr},
        {"P-Asserted-Identity", o.AssertedIdentity, identities ? &identities->assertedIdentity : nullptr},
        {"P-Preferred-Identity", o.PreferredIdentity, identities ? &identities->preferredIdentity : nullptr},
    };
    for (const auto& h : identityHeaders) {
        if (h.setting.view().empty())
            continue;
        if (!h.entry)
            find_header(text(h.name)).parser(headers, text(h.name), h.setting.view());
        else if (!h.entry->isEmpty())
            h.entry->writeNameAddr(headers.add_node(shared_name(text(h.name))), scheme);
    }
    return out;
}

void Shared::fillClientRequestHeaders(const tree& routeSet, tree& request, CSeqProvider cseq) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::fillClientRequestHeaders");
    tree& headers = child_add(request, "Headers");
    tree& fromParams = child_add(child_add(headers, "From"), "Params");
    if (attribute(fromParams, "tag").empty())
        set_attribute(fromParams, "tag", newTag().view());
    tree& cseqNode = child_add(headers, "CSeq");
    set_attribute(cseqNode, "method", attribute(request, "method"));
    cseqNode.data = krel::stable_array<char>(text(std::to_string(cseq())));
    cseq = CSeqProvider();

    const std::vector<const tree*> routes = outboundProxies(routeSet);
    if (routes.empty())
        return;
    const bool loose = child(child(*routes.front(), "Uri"), "Params").attributes.find("lr") != nullptr;
    tree scratch(shared_name("Headers"));
    if (!loose) {
        // RFC 3261 section 16.12.1.1: a strict router takes the target as Request-URI; the original
        // Request-URI travels on as the last Route.
        krel::string previous("<");
        previous.append(attribute(request, "uri"));
        previous.push_back('>');
        find_header("Route").parser(scratch, "Route", previous.view());
        set_attribute(request, "uri", formatUri(child(*routes.front(), "Uri")).view());
    }
    tree& list = child_add(headers, "Route-List");
    list.nodes.clear();
    for (const tree* route : routes)
        list.add_node(*route);
    if (!loose) {
        list.remove_node(0);
        const tree& last = child(child(scratch, "Route-List"), "Route");
        if (last.name.view() == text("Route"))
            list.add_node(last);
        else
            list.add_node(shared_name("Route"));
    }
}

krel::string Shared::newIdentifier(bool tag) {
    trace("Sip::Shared::newIdentifier");
    // The time keeps identifiers of different runs apart; the 128 bits of the secure generator make
    // them unguessable, which the tags and Call-IDs that peers match requests by must be.
    unsigned char input[8 + 16];
    const std::uint64_t seconds = static_cast<std::uint64_t>(krel::time::now_seconds64().value);
    for (int i = 0; i < 8; ++i)
        input[i] = static_cast<unsigned char>(seconds >> (8 * i));
    krel::random::secure_bytes(input + 8, 16);
    krel::string out;
    if (tag) {
        unsigned char digest[krel::hash::md5::computer_optimized::digest_size];
        krel::hash::md5::computer_optimized md5;
        md5.update(input, sizeof input);
        md5.finish(digest);
        krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, sizeof digest), false);
    } else {
        unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
        krel::hash::sha1::computer_optimized sha1;
        sha1.update(input, sizeof input);
        sha1.finish(digest);
        krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, sizeof digest), false);
    }
    return out;
}

krel::string Shared::newCallId() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::newCallId");
    return newIdentifier(false);
}

krel::string Shared::newTag() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::newTag");
    return newIdentifier(true);
}

text_ref Shared::sipScheme() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::sipScheme");
    return same_nocase(attribute(firstRouteUri(_currentRouteSet), "transport"), "tls") ? text("sips") : text("sip");
}

bool Shared::usesEncryptedChannel() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::usesEncryptedChannel");
    const text transport = attribute(firstRouteUri(_currentRouteSet), "transport");
    return transport == text("tls") || transport == text("tls+sip:");
}

krel::string Shared::formatUri(const tree& uri) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::formatUri");
    krel::string out;
    write_uri(out, uri, _settings.Optional_.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
    return out;
}

// ---- client requests

krel::auto_ptr<Shared::ClientRequestId>
Shared::Requests::writeClientRequest(const tree& routeSet, krel::auto_ptr<tree> request, CSeqProvider cseq,
                                     ResponseHandler onResponse, ErrorHandler onError) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::writeClientRequest");
    _shared.startGlobalContactDiscovery(false);
    krel::auto_ptr<ClientRequestId> handle(new ClientRequestId(_shared));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::writeClientRequest");
        s.add_field("Request Id", handle->logId());
        s.add_field("Discovering Global Contact",
                    text(_shared._globalContact.state == GlobalContact::State::Discovering
                             ? "Yes; delaying the request"
                             : "No"));
    }
    _shared.fillClientRequestHeaders(routeSet, *request, cseq);
    auto info = std::make_unique<ClientRequestInfo>();
    info->id = handle.get();
    info->request = std::move(request);
    info->cseq = std::move(cseq);
    info->onResponse = std::move(onResponse);
    info->onError = std::move(onError);
    if (_shared.isDelayingRequests()) {
        _delayedRequests.push_front(std::move(info));
        processDelayedRequests();
    } else {
        _shared.updateContactHeader(*info->request);
        const id_type id = startClientTransaction(*info->request);
        _clientRequests[id] = std::move(info);
    }
    return handle;
}

Shared::id_type Shared::Requests::startClientTransaction(const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::startClientTransaction");
    // The record keeps the request without credentials; the layer's authentication hook adds them
    // to the copy that is sent.
    krel::auto_ptr<tree> copy(new tree(request));
    _shared.applyNonStandardHeaders(*copy);
    return _shared._layer.start_client_transaction(
        std::move(copy), transaction::tree_callback(this, &Requests::responseHandler),
        transaction::error_callback(this, &Requests::responseError));
}

void Shared::Requests::createAndWriteCancelRequestFor(id_type transactionId, const Reason& reason,
                                                      const Warning& warning) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::createAndWriteCancelRequestFor");
    krel::auto_ptr<tree> cancel = _shared._layer.create_cancel_request(transactionId);
    if (!cancel)
        return;
    if (!reason.isEmpty())
        reason.writeTo(*cancel);
    if (!warning.isEmpty())
        warning.writeTo(*cancel);
    const id_type id = _shared._layer.start_client_transaction(
        std::move(cancel), transaction::tree_callback(this, &Requests::responseHandler),
        transaction::error_callback(this, &Requests::responseError));
    const auto at = std::lower_bound(_cancelRequests.begin(), _cancelRequests.end(), id);
    if (at == _cancelRequests.end() || *at != id)
        _cancelRequests.insert(at, id);
}

void Shared::Requests::cancelClientRequest(ClientRequestId& handle) {
    _shared.trace("Sip::Shared::cancelClientRequest");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::cancelClientRequest");
        s.add_field("Request Id", handle.logId());
    }
    for (auto it = _clientRequests.begin(); it != _clientRequests.end(); ++it) {
        if (it->second->id != &handle)
            continue;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId))
            s.message("Sip::Shared::cancelClientRequest\nRequest cancelled.");
        _shared._layer.terminate_client_transaction(it->first);
        it->second->id = nullptr;
        finalEraseAt(it);
        return;
    }
    for (auto it = _delayedRequests.begin(); it != _delayedRequests.end(); ++it) {
        if ((*it)->id != &handle)
            continue;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId))
            s.message("Sip::Shared::cancelClientRequest\nDelayed request cancelled.");
        (*it)->id = nullptr;
        _delayedRequests.erase(it);
        return;
    }
}

std::unique_ptr<Shared::ClientRequestInfo>
Shared::Requests::finalEraseAt(std::map<id_type, std::unique_ptr<ClientRequestInfo>>::iterator at) {
    _shared.trace("Sip::Shared::finalEraseAt");
    std::unique_ptr<ClientRequestInfo> info = std::move(at->second);
    _clientRequests.erase(at);
    _shared._credentials.requestFinished(*info->request);
    if (info->id)
        info->id->_engine = nullptr;
    if (info->creation)
        _shared._dialogs.reactivatePostponedRequests(*info->creation);
    return info;
}

void Shared::Requests::postResponse(ClientRequestInfo& info, krel::auto_ptr<tree> request,
                                    krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::postResponse");
    if (!info.id || !info.onResponse)
        return;
    info.id->_source.post(detail::make_posted_call(info.onResponse, std::move(request), std::move(response)));
}

void Shared::Requests::postError(ClientRequestInfo& info,
                                 const krel::shared_ptr<const krel::error_stack>& error) {
    _shared.trace("Sip::Shared::postError");
    if (!info.id || !info.onError)
        return;
    info.id->_source.post(krel::make_message([to = info.onError, error] { to(error); }));
}

void Shared::Requests::processDelayedRequests() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::processDelayedRequests");
    if (_shared.isDelayingRequestsWaitingForGlobalContact())
        return;
    if (_shared.isDelayingRequestsWaitingForRegistration()) {
        // The registration itself must leave, or nothing ever would: the newest REGISTER goes alone.
        releaseNewestDelayedRegister();
        return;
    }
    releaseDelayedMessagesAndResponses();
    // The queue holds the newest first; they leave in the order they were written.
    while (!_delayedRequests.empty()) {
        std::unique_ptr<ClientRequestInfo> info = std::move(_delayedRequests.back());
        _delayedRequests.pop_back();
        _shared.updateContactHeader(*info->request);
        const id_type id = startClientTransaction(*info->request);
        _clientRequests[id] = std::move(info);
    }
}

void Shared::Requests::failDelayedRequests(const krel::shared_ptr<const krel::error_stack>& error) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::failDelayedRequests");
    dropDelayedMessagesAndResponses();
    std::deque<std::unique_ptr<ClientRequestInfo>> failed;
    failed.swap(_delayedRequests);
    while (!failed.empty()) {
        std::unique_ptr<ClientRequestInfo> info = std::move(failed.back());
        failed.pop_back();
        _shared._credentials.requestFinished(*info->request);
        postError(*info, error);
        if (info->id)
            info->id->_engine = nullptr;
        if (info->creation) {
            if (info->creation->cancelState == 0)
                _shared._dialogs.postCreationError(*info->creation, error);
            _shared._dialogs.endCreation(*info->creation);
        }
        _shared._dialogs.dialogRequestFinished(*info);
    }
}

void Shared::Requests::submitUnheld(std::unique_ptr<ClientRequestInfo> info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const id_type id = startClientTransaction(*info->request);
    _clientRequests[id] = std::move(info);
}

bool Shared::Requests::hasRequestOfDialog(const DialogId& id) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (const auto& [key, info] : _clientRequests)
        if (info->dialog == id)
            return true;
    for (const auto& info : _delayedRequests)
        if (info->dialog == id)
            return true;
    return false;
}

void Shared::Requests::detachRequestsOfDialog(const DialogId& id) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto detach = [&id](ClientRequestInfo& info) {
        if (!(info.dialog == id) || !info.id)
            return;
        info.id->_source.cancel_all();
        info.id->_engine = nullptr;
        info.id = nullptr;
    };
    for (auto& [key, info] : _clientRequests)
        detach(*info);
    for (auto& info : _delayedRequests)
        detach(*info);
}

DialogCreationInfo* Shared::Requests::creationOfCall(text_ref callId) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (auto& [key, info] : _clientRequests)
        if (info->creation && info->creation->callId.view() == callId)
            return info->creation.get();
    return nullptr;
}

void Shared::Requests::detachHandles() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto detach = [](ClientRequestInfo& info) {
        if (info.id)
            info.id->_engine = nullptr;
        if (info.creation && info.creation->handle)
            info.creation->handle->_engine = nullptr;
    };
    for (auto& [id, info] : _clientRequests)
        detach(*info);
    for (auto& info : _delayedRequests)
        detach(*info);
}

// ---- responses and errors

bool Shared::Dispatch::matchesRemoteAgent(text_ref pattern, text_ref value) noexcept {
    const std::int32_t n = pattern.size();
    if (n >= 2 && pattern[n - 1] == '%' && pattern[n - 2] == '%')
        return same_nocase(value, pattern.sub(0, n - 1));
    if (n >= 1 && pattern[n - 1] == '%')
        return value.size() >= n - 1 && same_nocase(value.sub(0, n - 1), pattern.sub(0, n - 1));
    return same_nocase(value, pattern);
}

void Shared::Requests::responseHandler(id_type transactionId, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::responseHandler");
    const text code = attribute(*response, "code");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::responseHandler");
        s.add_field("Request Id", transactionId);
        s.add_field("Code", code);
        s.add_field("CSeq", child(child(*response, "Headers"), "CSeq").data);
    }
    if (isFinal(code) && _shared._dispatch.isUnwantedRemoteAgent(*response)) {
        set_attribute(*response, "code", "403");
        set_attribute(*response, "phrase", "Forbidden SIP Server");
        tree& h = child_add(*response, "Headers");
        h.remove_nodes("Content-Type");
        child_add(h, "Content-Length").data = krel::stable_array<char>("0");
        response->remove_nodes("Body");
    }
    const text finalCode = attribute(*response, "code");
    if (finalCode == text("401") || finalCode == text("407")) {
        if (resendWithCredentials(transactionId, *response))
            return;
    } else if (isFinal(finalCode)) {
        const auto it = _clientRequests.find(transactionId);
        if (it != _clientRequests.end())
            _shared._credentials.authorizedHandler(*it->second->request, *response);
    }

    _shared._dispatch.scheduleHeaderCallbacks(*response);
    _shared._dispatch.scheduleBodyCallbacks(*response);
    if (const auto it = _clientRequests.find(transactionId); it != _clientRequests.end()) {
        requestResponseHandler(it, std::move(response));
        return;
    }
    if (const auto at = std::lower_bound(_cancelRequests.begin(), _cancelRequests.end(), transactionId);
        at != _cancelRequests.end() && *at == transactionId) {
        if (isFinal(finalCode))
            _cancelRequests.erase(at);
        return;
    }
    if (_shared._dialogs.answerRetransmitted2xx(*response))
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::responseHandler\nWarning, response ignored.");
        s.add_field("Reason", text("The corresponding request was not found."));
        s.add_field("Request Id", transactionId);
    }
}

void Shared::Requests::requestResponseHandler(
    std::map<id_type, std::unique_ptr<ClientRequestInfo>>::iterator at, krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::requestResponseHandler");
    if (at->second->creation) {
        if (_shared._settings.Optional_.EnableEarlySessionUpdates)
            _shared._dialogs.createDialogResponseHandlerForEarlySessionUpdates(at, std::move(response));
        else
            _shared._dialogs.createDialogResponseHandler(at, std::move(response));
        return;
    }
    if (!isFinal(attribute(*response, "code"))) {
        postResponse(*at->second, krel::auto_ptr<tree>(), std::move(response));
        return;
    }
    std::unique_ptr<ClientRequestInfo> info = finalEraseAt(at);
    postResponse(*info, std::move(info->request), std::move(response));
    _shared._dialogs.dialogRequestFinished(*info);
}

bool Shared::Requests::resendWithCredentials(id_type transactionId, const tree& response) {
    _shared.trace("Sip::Shared::resendWithCredentials");
    const auto it = _clientRequests.find(transactionId);
    if (it == _clientRequests.end())
        return false;
    ClientRequestInfo& info = *it->second;
    // The first send and 29 re-sends; the 30th challenge reaches the caller.
    if (++info.attempts >= 30 || !_shared._credentials.unauthorizedHandler(*info.request, response))
        return false;
    child_add(child_add(*info.request, "Headers"), "CSeq").data =
        krel::stable_array<char>(text(std::to_string(info.cseq())));
    std::unique_ptr<ClientRequestInfo> moved = std::move(it->second);
    _clientRequests.erase(it);
    const id_type id = startClientTransaction(*moved->request);
    _clientRequests[id] = std::move(moved);
    return true;
}

void Shared::Requests::responseError(id_type transactionId, krel::shared_ptr<const krel::error_stack> error) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::responseError");
    if (const auto it = _clientRequests.find(transactionId); it != _clientRequests.end()) {
        _shared.trace("Sip::Shared::requestResponseError");
        if (it->second->creation) {
            _shared._dialogs.createDialogResponseError(it, error);
            return;
        }
        std::unique_ptr<ClientRequestInfo> info = finalEraseAt(it);
        postError(*info, error);
        _shared._dialogs.dialogRequestFinished(*info);
        return;
    }
    if (const auto at = std::lower_bound(_cancelRequests.begin(), _cancelRequests.end(), transactionId);
        at != _cancelRequests.end() && *at == transactionId) {
        _shared.trace("Sip::Shared::cancelRequestResponseError");
        _cancelRequests.erase(at);
    }
}

void Shared::Requests::requestError(id_type, krel::shared_ptr<const krel::error_stack>) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::requestError");
}

} // namespace Sip
