// INFO and NOTIFY inside the call's dialog, in both directions, and the record of who the remote party
// is: the identities the peer's INVITE, UPDATE and sipfrag INFO requests present, and the remote contact
// the account's identity order chooses from them.

#include "Sip_Call.h"

#include <string_view>

#include "krel_incident.h"
#include "krel_mime.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

bool isProvisional(text code) noexcept { return !code.empty() && code[0] == '1'; }

bool isSipfrag(const tree& message) {
    krel::mime::content_type type;
    return type.parse(attribute(child(child(message, "Headers"), "Content-Type"), "type")) && type.is_message() &&
           type.has_subtype("sipfrag");
}

} // namespace

// A slot's callbacks reach the call through the slot, and free it first: the member may then send the
// next request into the same slot, and a call that is destroyed takes its slots, and with them every
// callback still queued, along.
template <void (Call::*OnResponse)(krel::auto_ptr<tree>, krel::auto_ptr<tree>),
          void (Call::*OnError)(krel::shared_ptr<const krel::error_stack>)>
struct Call::GenericRequestIdHolder {
    RequestSlot* slot;

    void response(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) const {
        Call* call = slot->call;
        if (!response || !isProvisional(attribute(*response, "code")))
            slot->request.reset();
        (call->*OnResponse)(std::move(request), std::move(response));
    }

    void error(krel::shared_ptr<const krel::error_stack> errors) const {
        Call* call = slot->call;
        slot->request.reset();
        (call->*OnError)(std::move(errors));
    }
};

// ---- sending

void Call::writeINFO(text_ref contentType, text_ref body) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::writeINFO");
    krel::auto_ptr<tree> request = newRequest("INFO");
    if (!request)
        return;
    if (!contentType.empty()) {
        set_attribute(child_add(child_add(*request, "Headers"), "Content-Type"), "type", contentType);
        child_add(*request, "Body").data = krel::stable_array<char>(body);
    }
    writeSlotRequest(_infoRequests, std::move(request), true);
}

void Call::writeNOTIFY(krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::writeNOTIFY");
    if (request)
        writeSlotRequest(_notifyRequests, std::move(request), false);
}

void Call::writeSlotRequest(std::vector<krel::auto_ptr<RequestSlot>>& slots, krel::auto_ptr<tree> request, bool info) {
    trace("Sip::Call::writeSlotRequest");
    if (!_dialog)
        return;
    RequestSlot* slot = nullptr;
    for (krel::auto_ptr<RequestSlot>& s : slots) {
        if (!s->request) {
            slot = s.get();
            break;
        }
    }
    if (!slot) {
        slots.push_back(krel::auto_ptr<RequestSlot>(new RequestSlot));
        slot = slots.back().get();
    }
    slot->call = this;
    if (info) {
        const GenericRequestIdHolder<&Call::infoResponseHandler, &Call::infoErrorHandler> holder{slot};
        slot->request = _dialog->writeClientRequest(
            std::move(request),
            [holder](krel::auto_ptr<tree> q, krel::auto_ptr<tree> r) { holder.response(std::move(q), std::move(r)); },
            [holder](krel::shared_ptr<const krel::error_stack> e) { holder.error(std::move(e)); });
    } else {
        const GenericRequestIdHolder<&Call::notifyResponseHandler, &Call::notifyErrorHandler> holder{slot};
        slot->request = _dialog->writeClientRequest(
            std::move(request),
            [holder](krel::auto_ptr<tree> q, krel::auto_ptr<tree> r) { holder.response(std::move(q), std::move(r)); },
            [holder](krel::shared_ptr<const krel::error_stack> e) { holder.error(std::move(e)); });
    }
}

// ---- outcomes of our requests (the slot is already free for a final response)

void Call::infoResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::infoResponseHandler");
    if (response)
        saveHeaders(*response);
}

void Call::infoErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::infoErrorHandler");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext.view())) {
        s.message("Sip::Call::infoErrorHandler\nINFO request failed.");
        s.add_field("Call State", text(stateName(_state)));
        if (errors)
            s.add_field("Error", *errors);
    }
}

void Call::notifyResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyResponseHandler");
    if (response)
        saveHeaders(*response);
}

// A NOTIFY of the implicit refer subscription that fails is of no further use to anyone.
void Call::notifyErrorHandler(krel::shared_ptr<const krel::error_stack>) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyErrorHandler");
}

// ---- observers of the peer's requests

void Call::notifyINFO(RequestCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyINFO");
    _infoCallback = callback;
}

void Call::cancelINFO() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::cancelINFO");
    _infoCallback.reset();
    _infoSource.cancel_all();
}

void Call::notifyNOTIFY(RequestCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyNOTIFY");
    _notifyCallback = callback;
}

void Call::cancelNOTIFY() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::cancelNOTIFY");
    _notifyCallback.reset();
    _notifySource.cancel_all();
}

// ---- the peer's requests

void Call::serverRequestINFO(id_type requestId, krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::serverRequestINFO");
    if (!request)
        return;
    if (_dialog)
        _dialog->writeServerResponse(requestId, createResponse(*_engine, "200", "OK", *request));

    // RFC 3420 sipfrag: some peers tell who the call is now connected to by From and To lines.
    if (isSipfrag(*request)) {
        RemoteIdentities identities = _remoteIdentities;
        const std::string_view body = child(*request, "Body").data.view();
        std::size_t start = 0;
        while (start <= body.size()) {
            std::size_t end = body.find("\r\n", start);
            if (end == std::string_view::npos)
                end = body.size();
            const std::string_view line = body.substr(start, end - start);
            start = end + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const text name = trim(text(line.substr(0, colon)));
            const text value = trim(text(line.substr(colon + 1)));
            Uri* slot = same_nocase(name, "From") ? &identities.infoBodyFrom
                        : same_nocase(name, "To") ? &identities.infoBodyTo
                                                  : nullptr;
            if (!slot)
                continue;
            Uri parsed;
            bool ok = _engine->parseContact(parsed, value);
            if (!ok && !value.empty() && value[0] == '"') {
                // A quoted display name before a bare URI is not a name-addr (RFC 3261 section 25.1
                // wants the angle brackets), but peers send it.
                const std::string_view rest = std::string_view(value).substr(1);
                const std::size_t quote = rest.find('"');
                if (quote != std::string_view::npos) {
                    const text display(rest.substr(0, quote));
                    const text address = trim(text(rest.substr(quote + 1)));
                    ok = !address.empty() && address[0] == '<' ? _engine->parseContact(parsed, address)
                                                               : _engine->parseUri(parsed, address);
                    if (ok && parsed.displayName.view().empty())
                        parsed.displayName = krel::stable_array<char>(display);
                }
            }
            if (ok)
                *slot = std::move(parsed);
        }
        updateRemoteIdentities(identities);
    }

    if (_infoCallback)
        _infoSource.post(detail::make_posted_call(_infoCallback, std::move(request)));
}

void Call::serverRequestNOTIFY(id_type requestId, krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::serverRequestNOTIFY");
    if (!request)
        return;
    const text package = attribute(child(child(*request, "Headers"), "Event"), "package");
    const Settings::Optional& settings = _engine->settings().Optional_;
    text code = "489";
    text phrase = "Bad Event";
    bool hold = false;
    bool unhold = false;
    if (same_nocase(package, "refer")) {
        code = "200";
        phrase = "OK";
        if (settings.WaitForTransferConfirmation && _transfer.completion)
            readTransferProgress(*request);
    } else if ((same_nocase(package, "talk") || same_nocase(package, "hold")) &&
               settings.EnableRemoteControlViaNotify) {
        code = "200";
        phrase = "OK";
        unhold = same_nocase(package, "talk");
        hold = !unhold;
    }
    if (_dialog)
        _dialog->writeServerResponse(requestId, createResponse(*_engine, code, phrase, *request));
    if (unhold)
        _remoteControlUnholdRequest.post();
    if (hold)
        _remoteControlHoldRequest.post();
    if (_notifyCallback)
        _notifySource.post(detail::make_posted_call(_notifyCallback, std::move(request)));
}

// ---- remote identities

void Call::refreshRemoteIdentities(const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::refreshRemoteIdentities");
    const text method = attribute(request, "method");
    const bool update = method == text("UPDATE");
    if (method != text("INVITE") &&
        !(update && _engine->settings().Optional_.EnableChangingRemoteContactViaUpdateRequest))
        return;
    RemoteIdentities identities = _remoteIdentities;
    identities.fromRequestFrom(request, _engine->sipScheme());
    updateRemoteIdentities(identities);
}

void Call::updateRemoteIdentities(const RemoteIdentities& identities) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::updateRemoteIdentities");
    if (!(identities == _remoteIdentities)) {
        _remoteIdentities = identities;
        _remoteContactChanged.post();
    }
    Uri contact = _engine->getRemoteContactForIncomingCall(identities);
    if (!(contact == _remoteContact)) {
        _remoteContact = std::move(contact);
        _remoteContactChanged.post();
    }
}

} // namespace Sip
