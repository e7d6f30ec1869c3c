// The engine's dialogs: the dialog table, dialogs formed from the peer's requests and from the
// responses to our dialog-creating requests (early ones from reliable provisional responses, which
// are acknowledged with PRACK), the requests sent in a dialog, the ACK of an INVITE dialog, and the end
// of a dialog whose owner let go.

#include "Sip_Shared.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Sip_Dialog.h"
#include "krel_incident.h"
#include "krel_network_address.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

const tree& headersOf(const tree& message) {
    return child(message, "Headers");
}

// The first Contact entry only. A caller has to test the result, for instance with hasUri, before
// relying on it.
const tree& firstContact(const tree& message) {
    return child(child(headersOf(message), "Contact-List"), "Contact");
}

bool hasUri(const tree& address) {
    return address.find_node_index("Uri") >= 0;
}

// The scheme is compared without regard to case. Other schemes, and an address without a URI, give
// false and so make the target a candidate for hackDialogRemoteTargetScheme.
bool hasSipUri(const tree& address) {
    const text scheme = attribute(child(address, "Uri"), "scheme");
    return same_nocase(scheme, "sip") || same_nocase(scheme, "sips");
}

// RFC 3261 section 12.1: a dialog is secure when the request came over TLS or its Request-URI is a
// SIPS URI; plain TCP carries no such promise. TLS carrying a sip: URI ("tls+sip:") is TLS all the same.
bool isSecure(text transport, text requestUri) {
    // The length test demands something after the prefix, so a bare "sips:" does not count.
    return same_nocase(transport, "tls") || same_nocase(transport, "tls+sip:") ||
           (requestUri.size() > 5 && same_nocase(requestUri.sub(0, 5), "sips:"));
}

// A list of "Record-Route" entries as a route set, in the same or the reverse order.
tree routeSetFrom(const tree& message, bool reverse) {
    // Reverse order comes from inserting each entry at the front: Record-Route A, B, C becomes C,
    // B, A. RFC 3261 wants the reverse order on the side that sent the request and the same order
    // on the side that received it. Entries are renamed to Route because fillDialogRequestTarget
    // looks them up by that name.
    tree out(shared_name("Route-List"));
    const tree& list = child(headersOf(message), "Record-Route-List");
    for (const tree& entry : list.nodes) {
        tree& route = reverse ? out.insert_node(0, entry) : out.add_node(entry);
        route.name = shared_name("Route");
    }
    return out;
}

// The four basic methods are included whether or not the peer lists them, so a message without
// Allow yields just these. The result must stay sorted, since writeDialogClientRequest looks
// methods up with a binary search.
std::vector<std::string> allowedMethodsOf(const tree& message) {
    std::vector<std::string> out{"ACK", "BYE", "CANCEL", "INVITE"};
    for (const tree& m : child(headersOf(message), "Allow-List").nodes)
        out.emplace_back(m.name.view().data(), static_cast<std::size_t>(m.name.view().size()));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A missing code gives a null character, which matches no class. The response handlers treat
// whatever is not '1' as final, so such a response ends the creation without a dialog of its own.
char responseClass(const tree& response) {
    const text code = attribute(response, "code");
    return code.empty() ? '\0' : code[0];
}

// True for 101 to 199 when the response both requires 100rel and carries an RSeq. A 100 is sent
// hop by hop and is never reliable.
bool isReliableProvisional(const tree& response) {
    const text code = attribute(response, "code");
    if (code.empty() || code[0] != '1' || code == text("100"))
        return false;
    const tree& headers = headersOf(response);
    return child(headers, "Require-List").find_node_index("100rel") >= 0 && headers.find_node_index("RSeq") >= 0;
}

text firstViaBranch(const tree& message) {
    return attribute(child(child(child(headersOf(message), "Via-List"), "Via"), "Params"), "branch");
}

// Also the error reported when a response arrived but no dialog could be formed from it; the exact
// reason is then found only in the debug log.
krel::shared_ptr<const krel::error_stack> timedOut() {
    auto stack = krel::make_shared<krel::error_stack>();
    stack->push(sip_error::make(sip_error::transaction_timed_out), krel::location::current());
    return stack;
}

} // namespace

// ---- the table

DialogData* Shared::Dialogs::findDialog(const DialogId& id) noexcept {
    // Binary search, so _records must stay sorted by id. The returned pointer refers to the record
    // itself, not to its slot: it survives insertions of other dialogs but not the erasure or
    // replacement of this one.
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at =
        std::lower_bound(_records.begin(), _records.end(), id,
                         [](const std::unique_ptr<DialogData>& d, const DialogId& k) { return d->id < k; });
    return at != _records.end() && (*at)->id == id ? at->get() : nullptr;
}

// Keeps the table sorted and the ids unique. A record with the same id is replaced and destroyed;
// a handle still open for the old record is recognised in closeDialog because the new record does
// not point to it.
void Shared::Dialogs::insertDialog(std::unique_ptr<DialogData> dialog) {
    _shared.trace("Sip::Shared::insertDialog");
    const auto at =
        std::lower_bound(_records.begin(), _records.end(), dialog->id,
                         [](const std::unique_ptr<DialogData>& d, const DialogId& k) { return d->id < k; });
    if (at != _records.end() && (*at)->id == dialog->id)
        *at = std::move(dialog);
    else
        _records.insert(at, std::move(dialog));
}

void Shared::Dialogs::eraseDialog(const DialogId& id) {
    _shared.trace("Sip::Shared::eraseDialog");
    const auto at =
        std::lower_bound(_records.begin(), _records.end(), id,
                         [](const std::unique_ptr<DialogData>& d, const DialogId& k) { return d->id < k; });
    if (at == _records.end() || !((*at)->id == id))
        return;
    // The record's own handles (close request, PRACKs) may reach back into the table while dying.
    std::unique_ptr<DialogData> gone = std::move(*at);
    // The slot is gone before the record is destroyed at the end of the function, so code run by
    // its destructors sees a consistent table. The id may be a field of this very record, as when
    // endCreation starts the erasure, and must not be read once the record has died.
    _records.erase(at);
}

// A record outlives its handle while something still needs it: a creation awaiting its final
// response, or a request of the dialog still under way, such as the close request. Each event that
// may remove the last such reason calls this: closeDialog, dialogRequestFinished and endCreation.
// Calling it too early or twice is harmless, as the conditions are tested anew.
void Shared::Dialogs::eraseZombieIfDone(const DialogId& id) {
    _shared.trace("Sip::Shared::eraseZombieIfDone");
    DialogData* d = findDialog(id);
    if (!d || d->dialog || d->pendingCreation)
        return;
    if (_shared._requests.hasRequestOfDialog(id))
        return;
    eraseDialog(id);
}

Shared::Dialogs::Dialogs(Shared& shared) : _shared(shared) {}

Shared::Dialogs::~Dialogs() = default;

krel::auto_ptr<DialogCreationId> Shared::createDialog(krel::auto_ptr<tree> request,
                                                      krel::auto_ptr<tree> closeRequest,
                                                      DialogResponseHandler onResponse,
                                                      ErrorHandler onError) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _dialogs.createDialog(std::move(request), std::move(closeRequest), std::move(onResponse),
                                 std::move(onError));
}

std::int32_t Shared::Dialogs::incomingCallCount() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t n = 0;
    // Records whose owner has let go do not count, even if they remain in the table until their
    // close request is answered.
    for (const auto& d : _records)
        if (d->incomingInvite && d->dialog)
            ++n;
    return n;
}

krel::string Shared::Dialogs::idsText() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::string ids;
    for (const auto& d : _records) {
        // The separator goes before each id but the first, so the text has no trailing newline and
        // an empty table gives an empty text.
        if (!ids.empty())
            ids.push_back('\n');
        ids.append(d->id.toText());
    }
    return ids;
}

// The caller owns the handle, while the record keeps a plain pointer to it. That pointer doubles
// as the sign that somebody owns the dialog, so closeDialog must clear it when the handle goes.
krel::auto_ptr<Dialog> Shared::Dialogs::newDialogHandle(DialogData& record) {
    krel::auto_ptr<Dialog> out(new Dialog(_shared, record.id));
    record.dialog = out.get();
    return out;
}

// ---- dialogs of the peer's making

krel::auto_ptr<Dialog> Shared::Dialogs::createDialogFromRequest(krel::auto_ptr<tree> request) {
    // Here we are the side that received the request: its From describes the peer and its To
    // describes us. The record is completed and checked before it enters the table, so a request
    // without usable addresses yields an empty handle and leaves no trace in the table.
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::createDialogFromRequest");
    auto record = std::make_unique<DialogData>();
    tree& headers = child_add(*request, "Headers");
    record->secure = isSecure(attribute(*request, "transport"), attribute(*request, "uri"));
    record->routeSet = routeSetFrom(*request, false);
    record->remoteTarget = firstContact(*request);
    // A missing or unreadable CSeq counts as 0.
    record->remoteSeqNo = parseUnsigned32(child(headers, "CSeq").data.view()).value_or(0);
    record->localSeqNo = 1;
    record->id.callId = child(headers, "Call-ID").data;
    tree& toParams = child_add(child_add(headers, "To"), "Params");
    // If the request carries a pelso-tag, that value becomes our tag; otherwise a new one is made.
    // The parameter is removed before To is copied into localUri below, or it would go out in our
    // requests.
    if (const krel::xml::attribute* pelso = toParams.attributes.find("pelso-tag")) {
        record->id.localTag = pelso->value;
        toParams.attributes.remove(text("pelso-tag"));
    } else {
        record->id.localTag = krel::stable_array<char>(_shared.newTag().view());
    }
    record->id.remoteTag = child(child(headers, "From"), "Params").attributes.value_of("tag");
    // The roles swap for requests we send: the peer's From becomes our To, with its tag, and the
    // peer's To becomes our From, to which our own tag is added.
    record->remoteUri = child(headers, "From");
    record->remoteUri.name = shared_name("To");
    record->localUri = child(headers, "To");
    record->localUri.name = shared_name("From");
    set_attribute(child_add(record->localUri, "Params"), "tag", record->id.localTag.view());
    record->allowedMethods = allowedMethodsOf(*request);
    // Checked before the scheme repair, which adds an empty Uri node where none exists and would
    // make a missing URI look present.
    if (!hasUri(record->remoteTarget) || !hasUri(record->remoteUri) || !hasUri(record->localUri))
        return {};
    hackDialogRemoteTargetScheme(*record, true);
    krel::auto_ptr<Dialog> dialog = newDialogHandle(*record);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::createDialogFromRequest\nDialog created.");
        record->dump(s);
    }
    // Moving the unique_ptr into the table leaves the record at its address, so the pointers
    // between record and handle made above stay right.
    insertDialog(std::move(record));
    return dialog;
}

// The remote target is the Contact as the peer sent it (RFC 3261 section 12.2.1.1): a sip: Contact in a
// dialog we reach over TLS stays sip:, since the route set takes our requests to the first hop over
// TLS and a proxy then reaches the peer the way its Contact says. Made sips: with transport=tcp, the
// ACK and BYE would go over TLS to a contact that only listens on UDP. Only a target that is no usable
// Contact of the peer's is repaired: a stand-in (the first route, for a response without Contact or
// with our own one sent back) or a Contact whose URI is neither sip: nor sips: (a tel: URI, say),
// which a SIP request cannot be sent to as it is.
void Shared::Dialogs::hackDialogRemoteTargetScheme(DialogData& dialog, bool peerContact) {
    _shared.trace("Sip::Shared::hackDialogRemoteTargetScheme");
    if (peerContact && hasSipUri(dialog.remoteTarget))
        return;
    // Only an engine that itself uses sips changes anything here. The repaired target reads sips
    // with transport=tcp, which updateHostPortTransport turns into "tls" when the target is the
    // next hop.
    const text scheme = _shared.sipScheme();
    tree& uri = child_add(dialog.remoteTarget, "Uri");
    if (!same_nocase(scheme, "sips") || same_nocase(attribute(uri, "scheme"), "sips"))
        return;
    set_attribute(uri, "scheme", scheme);
    set_attribute(child_add(uri, "Params"), "transport", "tcp");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::hackDialogRemoteTargetScheme\nWarning, non-standard hack used.");
        s.add_field("Reason", text("A dialog establishing request or response includes Contact header with "
                                   "unexpected URI scheme."));
        s.add_field("Using Contact", _shared.formatUri(uri));
    }
}

// Replaces the address we appear under in later requests of the dialog. The local tag is put back
// afterwards, since the peer recognises the dialog by it. If the record is already gone, the call
// does nothing.
void Shared::Dialogs::setDialogLocalUri(Dialog& dialog, const tree& address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::setDialogLocalUri");
    DialogData* record = findDialog(dialog.id());
    if (!record)
        return;
    record->localUri = address;
    record->localUri.name = shared_name("From");
    set_attribute(child_add(record->localUri, "Params"), "tag", record->id.localTag.view());
}

namespace {

// Walks the configured order and takes the first source whose header is present. The choice rests
// on presence alone: a header that is there ends the search, whatever address is read from it. If
// none is present, the result is an empty Uri.
Uri remoteContactOf(const IdentityOrder& order, const tree& message, text scheme) {
    const tree& headers = headersOf(message);
    for (IdentitySource source : order) {
        const text name(identitySourceName(source));
        const std::int32_t at = headers.find_node_index(name);
        if (at < 0)
            continue;
        Uri out;
        out.readNameAddr(headers.nodes[at], scheme);
        return out;
    }
    return {};
}

} // namespace

Uri Shared::getRemoteContactForIncomingCall(const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::getRemoteContactForIncomingCall");
    return remoteContactOf(_settings.Optional_.RemoteContactForIncomingCall, request, sipScheme());
}

Uri Shared::getRemoteContactForOutgoingCall(const tree& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::getRemoteContactForOutgoingCall");
    return remoteContactOf(_settings.Optional_.RemoteContactForOutgoingCall, response, sipScheme());
}

// Same order of preference as for a whole request, but over identities already extracted. From and
// To share one entry, and an entry that is empty is passed over in favour of the next source.
Uri Shared::getRemoteContactForIncomingCall(const CallerIds& identities) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::getRemoteContactForIncomingCall");
    for (IdentitySource source : _settings.Optional_.RemoteContactForIncomingCall) {
        const Uri* entry = nullptr;
        switch (source) {
        case IdentitySource::From:
        case IdentitySource::To: entry = &identities.fromTo; break;
        case IdentitySource::PAssertedIdentity: entry = &identities.assertedIdentity; break;
        case IdentitySource::PPreferredIdentity: entry = &identities.preferredIdentity; break;
        case IdentitySource::RemotePartyId: entry = &identities.remotePartyId; break;
        case IdentitySource::InfoBodyFrom: entry = &identities.infoBodyFrom; break;
        case IdentitySource::InfoBodyTo: entry = &identities.infoBodyTo; break;
        default: break;
        }
        if (entry && !entry->isEmpty())
            return *entry;
    }
    return {};
}

// ---- closing

void Shared::Dialogs::closeDialog(Dialog& dialog, krel::auto_ptr<tree> closeRequest) {
    _shared.trace("Sip::Shared::closeDialog");
    DialogData* record = findDialog(dialog.id());
    // Finding a record by id is not enough: insertDialog may have put a newer dialog under the
    // same id, and closing that one on behalf of an old handle would cut off its owner.
    if (!record || record->dialog != &dialog) {
        // The record went, or a later dialog took its id: the peer still gets an answer to each request.
        while (!dialog._serverRequests.empty()) {
            auto [id, request] = std::move(dialog._serverRequests.back());
            // The entry leaves the list before it is answered, so the handle does not hold the
            // same request again while the answer is made.
            dialog._serverRequests.pop_back();
            _shared._dispatch.answerUnmatchedRequest(id, std::move(request), nullptr);
        }
        return;
    }
    // The owner's handles of the dialog's requests hear nothing more; the requests themselves go on.
    _shared._requests.detachRequestsOfDialog(record->id);
    // Comes after the detaching, which therefore does not touch the close request. It has no
    // handlers: nobody waits for the outcome, and the record keeps the returned handle.
    if (closeRequest)
        record->closeRequestId = writeDialogClientRequest(*record, std::move(closeRequest), {}, {});
    // From here on the record has no owner, a condition eraseZombieIfDone needs before it removes
    // the record.
    record->dialog = nullptr;
    // The peer gets a final answer to everything the owner never read, oldest first.
    while (!dialog._serverRequests.empty()) {
        auto [id, request] = std::move(dialog._serverRequests.back());
        dialog._serverRequests.pop_back();
        _shared._dispatch.answerUnmatchedRequest(id, std::move(request), record);
    }
    // The id is taken from the handle and the record looked up again, so this does not depend on
    // the record pointer used above. With nothing under way, the record goes at once.
    eraseZombieIfDone(dialog.id());
}

// ---- requests in a dialog

void Shared::Dialogs::fillDialogRequestTarget(const DialogData& dialog, tree& request, bool nextHop) {
    _shared.trace("Sip::Shared::fillDialogRequestTarget");
    const tree& target = child(dialog.remoteTarget, "Uri");
    tree& headers = child_add(request, "Headers");
    // Routes the request may already carry are dropped; the dialog's route set alone decides.
    headers.remove_nodes("Route-List");
    const std::int32_t first = dialog.routeSet.find_node_index("Route");
    if (first < 0) {
        set_attribute(request, "uri", _shared.formatUri(target).view());
        if (nextHop)
            _shared.updateHostPortTransport(request, target);
        return;
    }
    const tree& firstUri = child(dialog.routeSet.nodes[first], "Uri");
    tree& list = headers.add_node(shared_name("Route-List"));
    // The lr parameter marks a loose router: the Request-URI is the remote target and the whole
    // route set goes into the headers, including the first route.
    if (child(firstUri, "Params").attributes.find("lr")) {
        set_attribute(request, "uri", _shared.formatUri(target).view());
        for (const tree& route : dialog.routeSet.nodes)
            list.add_node(route);
    } else {
        // A strict router takes the target as Request-URI; the remote target travels as the last Route.
        set_attribute(request, "uri", _shared.formatUri(firstUri).view());
        // With routes A and B, a strict A and target T, the Request-URI is A and the Route headers
        // are B, T.
        for (std::int32_t i = first + 1; i < static_cast<std::int32_t>(dialog.routeSet.nodes.size()); ++i)
            list.add_node(dialog.routeSet.nodes[i]);
        list.add_node(shared_name("Route")).add_node(target);
    }
    if (nextHop)
        _shared.updateHostPortTransport(request, firstUri);
}

// The gate for client requests. While requests are delayed, the new one joins the queue at the
// front, so the queue runs from newest to oldest; releaseNewestDelayedRegister relies on that.
// Otherwise the Contact is completed first, because the transaction is started with the request as
// it stands.
void Shared::Requests::submitClientRequest(std::unique_ptr<ClientRequestInfo> info) {
    _shared.trace("Sip::Shared::submitClientRequest");
    if (_shared.isDelayingRequests()) {
        _delayedRequests.push_front(std::move(info));
        processDelayedRequests();
        return;
    }
    _shared.updateContactHeader(*info->request);
    const id_type id = startClientTransaction(*info->request);
    // The transaction id is the key under which the response is matched to this request, its
    // handlers and its dialog or creation.
    _clientRequests[id] = std::move(info);
}

// Turns a bare request into one of the dialog. To, From and Call-ID come from the record and
// replace what the caller put there; CSeq and target follow. The returned handle belongs to the
// caller, while the request lives on in the engine's tables.
krel::auto_ptr<Shared::ClientRequestId>
Shared::Dialogs::writeDialogClientRequest(DialogData& dialog, krel::auto_ptr<tree> request,
                                          ResponseHandler onResponse, ErrorHandler onError) {
    _shared.trace("Sip::Shared::writeClientRequest");
    tree& headers = child_add(*request, "Headers");
    for (const char* name : {"To", "From", "Call-ID"})
        headers.remove_nodes(text(name));
    headers.add_node(dialog.remoteUri);
    headers.add_node(dialog.localUri);
    headers.add_node(shared_name("Call-ID"), dialog.id.callId);
    const DialogId id = dialog.id;
    // The provider is kept with the request and may be asked again later, when the record could be
    // gone. It therefore holds the id and looks the dialog up each time, giving 1 if there is
    // none. With localSeqNo 1 the request gets CSeq 1 and the next one 2.
    CSeqProvider cseq([this, id]() -> std::uint32_t {
        DialogData* d = findDialog(id);
        return d ? d->localSeqNo++ : 1;
    });
    tree& cseqNode = child_add(headers, "CSeq");
    set_attribute(cseqNode, "method", attribute(*request, "method"));
    cseqNode.data = krel::stable_array<char>(text(std::to_string(cseq())));
    fillDialogRequestTarget(dialog, *request, true);

    krel::auto_ptr<ClientRequestId> handle(new ClientRequestId(_shared));
    // Null when the dialog has no owner any more, as for a close request sent by
    // closeUnclaimedDialog after the handle was dropped.
    handle->_dialog = dialog.dialog;
    auto info = std::make_unique<ClientRequestInfo>();
    info->id = handle.get();
    info->dialog = id;
    info->request = std::move(request);
    info->cseq = std::move(cseq);
    info->onResponse = std::move(onResponse);
    info->onError = std::move(onError);
    const text method = attribute(*info->request, "method");
    const std::string m(method.data(), static_cast<std::size_t>(method.size()));
    // With HonorAllowHeader on, a method the peer did not announce is never sent. The caller still
    // gets an answer the usual way: a 405 made here and posted as if the peer had sent it. The
    // comparison is case-sensitive, as SIP methods are.
    if (_shared._settings.Optional_.HonorAllowHeader &&
        !std::binary_search(dialog.allowedMethods.begin(), dialog.allowedMethods.end(), m)) {
        krel::auto_ptr<tree> refused;
        make_response(refused, "405", "Method Not Allowed", *info->request);
        _shared._requests.postResponse(*info, std::move(info->request), std::move(refused));
        // The request never entered the engine's tables, so the handle is cut loose from the
        // engine.
        handle->_engine = nullptr;
        return handle;
    }
    _shared._requests.submitClientRequest(std::move(info));
    return handle;
}

// An empty dialog id marks a request sent outside a dialog. For the others this may have been the
// last thing holding an ownerless record, provided the finished request no longer counts as one of
// the dialog's.
void Shared::Dialogs::dialogRequestFinished(const ClientRequestInfo& info) {
    _shared.trace("Sip::Shared::dialogRequestFinished");
    if (!info.dialog.empty())
        eraseZombieIfDone(info.dialog);
}

// ---- the ACK

krel::auto_ptr<tree> Shared::Dialogs::createACK(const DialogData& dialog, const tree& invite,
                                                const tree& response) {
    // Builds the ACK of a 2xx from the dialog and the INVITE. It is a request of the dialog, so it
    // follows the route set and remote target, yet it takes no new sequence number.
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::createACK");
    krel::auto_ptr<tree> out(new tree(shared_name("Request")));
    tree& ack = *out;
    set_attribute(ack, "method", "ACK");
    set_attribute(ack, "version", "SIP/2.0");
    // The INVITE's destination is the starting point. fillDialogRequestTarget then replaces it
    // with the dialog's next hop, unless EnableIncorrectLegacy2xxAckBehavior is on, in which case
    // the ACK goes where the INVITE went.
    for (const char* name : {"host-name", "host", "port"})
        if (has_attribute(invite, text(name)))
            set_attribute(ack, text(name), attribute(invite, text(name)));
    const text transport = attribute(invite, "transport");
    set_attribute(ack, "transport", transport.empty() ? attribute(response, "transport") : transport);
    tree& headers = ack.add_node(shared_name("Headers"));
    headers.add_node(shared_name("Max-Forwards"), krel::stable_array<char>("70"));
    headers.add_node(dialog.remoteUri);
    headers.add_node(dialog.localUri);
    headers.add_node(shared_name("Call-ID"), dialog.id.callId);
    // Our copy of the INVITE was kept before the transaction layer gave it its branch; the 2xx
    // carries it back.
    text branch = firstViaBranch(invite);
    if (branch.empty())
        branch = firstViaBranch(response);
    // The Via carries just the branch here. Its host and port may be filled in by
    // updateContactHeader when writeMessage sends the ACK.
    tree& via = headers.add_node(shared_name("Via-List")).add_node(shared_name("Via"));
    set_attribute(via.add_node(shared_name("Params")), "branch", branch);
    // RFC 3261 requires the ACK to repeat the sequence number of the INVITE, with only the method
    // changed: "1 INVITE" is acknowledged by "1 ACK".
    tree& cseq = headers.add_node(child(headersOf(invite), "CSeq"));
    set_attribute(cseq, "method", "ACK");
    fillDialogRequestTarget(dialog, ack, !_shared._settings.Optional_.EnableIncorrectLegacy2xxAckBehavior);
    return out;
}

void Shared::writeMessage(const tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::writeMessage");
    // Contact and credentials are put into a copy, so the ACK kept in the dialog stays as it was
    // built and can be sent again through here.
    krel::auto_ptr<tree> copy(new tree(message));
    if (isDelayingRequests()) {
        // While requests are delayed the message is held without Contact or credentials;
        // releaseDelayedMessagesAndResponses adds both when it goes out.
        _requests.holdMessage(std::move(copy));
        return;
    }
    updateContactHeader(*copy);
    _credentials.messageAuthenticate(*copy);
    // Straight to the transport, not through the transaction layer's stateless write: that gives every
    // request a branch of its own, and the ACK answering a retransmitted 2xx must be the same ACK again
    // (RFC 3261 section 13.2.2.4).
    _transport->do_send(std::move(copy));
}

// Sends what was held back, messages before responses. Each entry leaves its container before it
// is sent, so the loop ends even if sending leads back here, and nothing goes out twice. Messages
// need credentials and go straight to the transport; responses belong to a server transaction and
// go through the layer under its id.
void Shared::Requests::releaseDelayedMessagesAndResponses() {
    _shared.trace("Sip::Shared::releaseDelayedMessagesAndResponses");
    while (!_delayedMessages.empty()) {
        krel::auto_ptr<tree> message = std::move(_delayedMessages.back());
        _delayedMessages.pop_back();
        _shared.updateContactHeader(*message);
        _shared._credentials.messageAuthenticate(*message);
        _shared._transport->do_send(std::move(message));
    }
    while (!_delayedResponses.empty()) {
        auto last = std::prev(_delayedResponses.end());
        const id_type id = last->first;
        krel::auto_ptr<tree> response = std::move(last->second);
        _delayedResponses.erase(last);
        _shared.updateContactHeader(*response);
        _shared._layer.send_server_response(id, std::move(response));
    }
}

void Shared::Requests::releaseNewestDelayedRegister() {
    _shared.trace("Sip::Shared::releaseNewestDelayedRegister");
    // New requests are queued at the front, so the first REGISTER met is the newest. One is
    // released and any others stay in the queue.
    for (auto it = _delayedRequests.begin(); it != _delayedRequests.end(); ++it) {
        if (!(attribute(*(*it)->request, "method") == text("REGISTER")))
            continue;
        // Sent directly and not through submitClientRequest, which would put it back into the
        // queue as long as requests are delayed.
        std::unique_ptr<ClientRequestInfo> info = std::move(*it);
        _delayedRequests.erase(it);
        _shared.updateContactHeader(*info->request);
        const id_type id = startClientTransaction(*info->request);
        _clientRequests[id] = std::move(info);
        return;
    }
}

void Shared::Requests::dropDelayedMessagesAndResponses() {
    _shared.trace("Sip::Shared::dropDelayedMessagesAndResponses");
    _delayedMessages.clear();
    // A message can simply be forgotten, but a held response has a server transaction waiting for
    // it. As that answer will not be sent, the transaction is ended explicitly.
    while (!_delayedResponses.empty()) {
        auto last = std::prev(_delayedResponses.end());
        const id_type id = last->first;
        _delayedResponses.erase(last);
        _shared._layer.terminate_server_transaction(id);
    }
}

// Remembers the 2xx together with its ACK, so answerRetransmitted2xx can recognise the same 2xx
// later and repeat the ACK without asking the owner. A null ACK sends nothing and also switches
// that repetition off, because both parts are needed for it.
void Shared::Dialogs::writeACK(DialogData& dialog, krel::auto_ptr<tree> response, krel::auto_ptr<tree> ack) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::writeACK");
    dialog.established2xx = std::move(response);
    dialog.ack = std::move(ack);
    if (dialog.ack)
        _shared.writeMessage(*dialog.ack);
}

// Returns true if the response was the 2xx this dialog has already acknowledged and the kept ACK
// was sent again. False means nothing was done and the response still needs handling.
bool Shared::Dialogs::answerRetransmitted2xx(const tree& response) {
    _shared.trace("Sip::Shared::answerRetransmitted2xx");
    if (responseClass(response) != '2')
        return false;
    const tree& headers = headersOf(response);
    DialogId id;
    id.callId = child(headers, "Call-ID").data;
    // The 2xx answers our request, so our tag is in From and the peer's in To, the other way round
    // than in a request from the peer.
    id.localTag = child(child(headers, "From"), "Params").attributes.value_of("tag");
    id.remoteTag = child(child(headers, "To"), "Params").attributes.value_of("tag");
    DialogData* d = findDialog(id);
    if (!d || !d->established2xx || !d->ack)
        return false;
    // A dialog can see more than one 2xx, for example to a later re-INVITE, and the kept ACK fits
    // only one of them. CSeq and Via branch tie the response to its request; if anything compared
    // here differs, the kept ACK is not sent.
    const tree& kept = *d->established2xx;
    for (const char* name : {"host", "port", "transport", "version", "code", "phrase"})
        if (!(attribute(kept, text(name)) == attribute(response, text(name))))
            return false;
    const tree& keptCSeq = child(headersOf(kept), "CSeq");
    const tree& cseq = child(headers, "CSeq");
    if (!(keptCSeq.data.view() == cseq.data.view()) || !(attribute(keptCSeq, "method") == attribute(cseq, "method")) ||
        !(firstViaBranch(kept) == firstViaBranch(response)))
        return false;
    _shared.writeMessage(*d->ack);
    return true;
}

// ---- dialogs of our making

krel::auto_ptr<DialogCreationId> Shared::Dialogs::createDialog(krel::auto_ptr<tree> request,
                                                               krel::auto_ptr<tree> closeRequest,
                                                               DialogResponseHandler onResponse,
                                                               ErrorHandler onError) {
    // Starts a dialog with a request of ours. No DialogData exists yet: the creation holds the
    // tag, Call-ID and counter from which formDialogFromResponse builds the record once a response
    // allows it.
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::createDialog");
    _shared.startGlobalContactDiscovery(false);
    krel::auto_ptr<DialogCreationId> handle(new DialogCreationId(_shared));
    auto creation = std::make_shared<DialogCreationInfo>();
    creation->handle = handle.get();
    creation->responseHandler = std::move(onResponse);
    creation->errorHandler = std::move(onError);
    creation->closeRequest = std::move(closeRequest);
    tree& headers = child_add(*request, "Headers");
    tree& fromParams = child_add(child_add(headers, "From"), "Params");
    // A From tag or Call-ID supplied by the caller is kept. Both are copied into the creation
    // because the dialog's id must equal what was sent.
    if (!fromParams.attributes.find("tag"))
        set_attribute(fromParams, "tag", _shared.newTag().view());
    creation->localTag = krel::string(attribute(fromParams, "tag"));
    tree& callId = child_add(headers, "Call-ID");
    if (callId.data.empty())
        callId.data = krel::stable_array<char>(_shared.newCallId().view());
    creation->callId = krel::string(callId.data.view());
    // The provider points to the creation without owning it. This holds because the two are stored
    // in the same ClientRequestInfo. The counter goes on into the dialog: formDialogFromResponse
    // takes its value as the dialog's next sequence number.
    DialogCreationInfo* c = creation.get();
    CSeqProvider cseq([c]() -> std::uint32_t { return c->nextCSeq++; });
    // The From tag and Call-ID are in place, so the out-of-dialog completion adds only CSeq and routes.
    _shared.fillClientRequestHeaders(_shared._currentRouteSet, *request, cseq);
    auto info = std::make_unique<ClientRequestInfo>();
    info->request = std::move(request);
    info->cseq = std::move(cseq);
    info->creation = std::move(creation);
    _shared._requests.submitClientRequest(std::move(info));
    return handle;
}

// The request is either in flight or still in the delayed queue. In flight it has to stay in the
// table until its final response, since a 2xx may yet arrive that must be acknowledged and closed.
// In the queue nothing has been sent, so it is just removed.
void Shared::Requests::cancelCreateDialog(DialogCreationId& handle) {
    _shared.trace("Sip::Shared::cancelCreateDialog");
    for (auto& [id, info] : _clientRequests) {
        DialogCreationInfo* c = info->creation.get();
        if (!c || c->handle != &handle)
            continue;
        // Clearing the handle silences the owner: the two post functions do nothing without it.
        c->handle = nullptr;
        // cancelState is 0 for a live creation, 1 when the owner gave up but no CANCEL has gone
        // out, and 2 once it has. In state 1 the response handler sends the CANCEL on the next
        // provisional response.
        c->cancelState = 1;
        c->reason = handle.reason;
        c->warning = handle.warning;
        // A CANCEL must not overtake the first provisional response (RFC 3261 section 9.1).
        if (c->provisionalReceived) {
            createAndWriteCancelRequestFor(id, c->reason, c->warning);
            c->cancelState = 2;
        }
        return;
    }
    for (auto it = _delayedRequests.begin(); it != _delayedRequests.end(); ++it) {
        if (!(*it)->creation || (*it)->creation->handle != &handle)
            continue;
        (*it)->creation->handle = nullptr;
        _delayedRequests.erase(it);
        return;
    }
}

// The handler runs from a posted message, not from within the response processing. If nobody
// listens any more, the arguments die here, and a dialog handle among them closes its dialog.
void Shared::Dialogs::postCreationResponse(DialogCreationInfo& creation, krel::auto_ptr<Dialog> dialog,
                                           krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::postCreationResponse");
    if (!creation.handle || !creation.responseHandler)
        return;
    creation.handle->_source.post(detail::make_posted_call(creation.responseHandler, std::move(dialog),
                                                           std::move(request), std::move(response)));
}

void Shared::Dialogs::postCreationError(DialogCreationInfo& creation,
                                        const krel::shared_ptr<const krel::error_stack>& error) {
    _shared.trace("Sip::Shared::postCreationError");
    if (!creation.handle || !creation.errorHandler)
        return;
    // The handler and the error are copied into the message, because the creation may be gone
    // before the message runs.
    creation.handle->_source.post(krel::make_message([to = creation.errorHandler, error] { to(error); }));
}

// Hands requests that were postponed during the creation back to the dispatcher. They are posted,
// not handled on the spot, so the present processing finishes first and they then meet the table
// as it stands.
void Shared::Dialogs::reactivatePostponedRequests(DialogCreationInfo& creation) {
    _shared.trace("Sip::Shared::reactivatePostponedRequests");
    if (creation.postponedRequests.empty())
        return;
    if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::finalEraseAt\nReactivating postponed early server transaction request(s).");
        s.add_field("Call-ID", creation.callId);
        s.add_field("Request Count", static_cast<std::int32_t>(creation.postponedRequests.size()));
    }
    for (auto& [id, request] : creation.postponedRequests) {
        const id_type serverId = id;
        _shared._source.post(krel::make_message(
            [this, serverId, r = std::make_shared<krel::auto_ptr<tree>>(std::move(request))] {
                _shared._dispatch.requestHandler(serverId, std::move(*r));
            }));
    }
    creation.postponedRequests.clear();
}

// The last step of a creation, on success, failure or cancellation. It cuts the links between
// creation, handle and early dialog, so none is left pointing to an object that is about to go.
void Shared::Dialogs::endCreation(DialogCreationInfo& creation) {
    _shared.trace("Sip::Shared::endCreation");
    if (creation.handle)
        creation.handle->_engine = nullptr;
    creation.handle = nullptr;
    if (DialogData* early = creation.earlyDialog) {
        // Must be cleared before eraseZombieIfDone is called, which keeps a record as long as a
        // creation is pending on it.
        early->pendingCreation = nullptr;
        creation.earlyDialog = nullptr;
        eraseZombieIfDone(early->id);
    }
}

// Looks for the target in the response's Contact, then in the one kept from a provisional
// response, then in the first route. Returns true only if the result is a Contact of the peer;
// false lets hackDialogRemoteTargetScheme repair the scheme.
bool Shared::Dialogs::setDialogRemoteTarget(DialogData& dialog, const DialogCreationInfo& creation,
                                            const tree& response) {
    _shared.trace("Sip::Shared::setDialogRemoteTarget");
    const std::int32_t firstRoute = _shared._currentRouteSet.find_node_index("Route");
    const auto fromFirstRoute = [&] {
        tree out = firstRoute >= 0 ? _shared._currentRouteSet.nodes[firstRoute] : tree();
        out.name = shared_name("Contact");
        return out;
    };
    bool peerContact = true;
    if (child(headersOf(response), "Contact-List").find_node_index("Contact") >= 0) {
        dialog.remoteTarget = firstContact(response);
    } else if (creation.provisionalContact) {
        dialog.remoteTarget = *creation.provisionalContact;
    } else {
        dialog.remoteTarget = fromFirstRoute();
        peerContact = false;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
            s.message("Sip::Shared::setDialogRemoteTarget\nWarning, non-standard hack used.");
            s.add_field("Reason", text("The final response to a dialog establishing request is missing mandatory "
                                       "Contact header."));
            s.add_field("Using Contact", dialog.remoteTarget);
        }
    }
    // Some peers send our own Contact back; requests of the dialog would then loop to ourselves.
    const tree& uri = child(dialog.remoteTarget, "Uri");
    const std::optional<std::uint32_t> port = parseUnsigned32(attribute(uri, "port"));
    // A missing, unreadable or out-of-range port counts as 5060; 0 and 70000 are treated alike.
    const std::uint16_t effectivePort =
        port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : std::uint16_t(5060);
    text host = attribute(uri, "host");
    // An IPv6 host in a URI stands in brackets, which are removed for parsing: "[::1]" becomes
    // "::1".
    if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']')
        host = host.sub(1, host.size() - 2);
    const krel::network::address& local = _shared._channelAddresses.local;
    std::uint32_t v4 = 0;
    krel::network::ipv6_address v6 = {};
    bool own = false;
    // Only literal addresses are compared; a host name is not resolved and so is never taken for
    // our own. A local IPv4 address of 0 means there is none to compare with.
    if (krel::network::address::parse_ipv4(v4, host, true))
        own = local.ipv4 != 0 && v4 == local.ipv4;
    else if (krel::network::address::parse_ipv6(v6, host))
        own = local.has_ipv6() && v6 == local.ipv6;
    // Both address and port must match. Another SIP endpoint on the same machine, listening on a
    // different port, stays a valid target.
    if (!own || effectivePort != local.port)
        return peerContact;
    // The target is moved out for the log entry below. The uri and host used above referred into
    // it and must not be used from here on.
    tree bad = std::move(dialog.remoteTarget);
    dialog.remoteTarget = fromFirstRoute();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::setDialogRemoteTarget\nWarning, non-standard hack used.");
        s.add_field("Reason", text("The final response to a dialog establishing request has inappropriate Contact "
                                   "header (copied from the request)."));
        s.add_field("Bad Contact", bad);
        s.add_field("Using Contact", dialog.remoteTarget);
    }
    return false;
}

// Builds a record from a 2xx or a reliable provisional response without entering it in the table;
// that is left to the caller. Returns null, after logging the reason, if the target or one of the
// two addresses has no URI.
std::unique_ptr<DialogData> Shared::Dialogs::formDialogFromResponse(const ClientRequestInfo& info,
                                                                    const tree& response,
                                                                    const char* caller) {
    _shared.trace("Sip::Shared::formDialogFromResponse");
    const DialogCreationInfo& creation = *info.creation;
    auto record = std::make_unique<DialogData>();
    record->secure = isSecure(attribute(response, "transport"), attribute(*info.request, "uri"));
    // We sent the request, so the Record-Route entries are taken in reverse: the last one listed
    // is the proxy nearest to us.
    record->routeSet = routeSetFrom(response, true);
    const bool peerContact = setDialogRemoteTarget(*record, creation, response);
    record->localSeqNo = creation.nextCSeq;
    record->id.callId = krel::stable_array<char>(creation.callId.view());
    record->id.localTag = krel::stable_array<char>(creation.localTag.view());
    const tree& headers = headersOf(response);
    record->id.remoteTag = child(child(headers, "To"), "Params").attributes.value_of("tag");
    // A response repeats To and From as seen from our side, so unlike in createDialogFromRequest
    // they need neither swapping nor renaming.
    record->remoteUri = child(headers, "To");
    record->localUri = child(headers, "From");
    record->allowedMethods = allowedMethodsOf(response);
    const char* reason = nullptr;
    if (!hasUri(record->remoteTarget))
        reason = "Cannot determine remote target from the response. (Missing or malformed Contact header.)";
    else if (!hasUri(record->remoteUri))
        reason = "Cannot determine remote URI from the response. (Missing or malformed To header.)";
    else if (!hasUri(record->localUri))
        reason = "Cannot determine local URI from the response. (Missing or malformed From header.)";
    if (reason) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
            s.message(text(caller));
            s.message("\nReceived an invalid final response to a dialog establishing request.");
            s.add_field("Reason", text(reason));
        }
        return {};
    }
    // Only after the checks above, because the repair adds a Uri node if none is there and would
    // hide a missing one.
    hackDialogRemoteTargetScheme(*record, peerContact);
    return record;
}

// For a 2xx whose owner is no longer there to acknowledge it. Without an ACK the peer would keep
// repeating the 2xx.
void Shared::Dialogs::acknowledgeUnclaimed2xx(DialogData& dialog, const tree& invite,
                                              krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::acknowledgeUnclaimed2xx");
    // Built before the response is moved into the dialog by writeACK, since the ACK may take its
    // branch from it.
    krel::auto_ptr<tree> ack = createACK(dialog, invite, *response);
    writeACK(dialog, std::move(response), std::move(ack));
}

// Ends a dialog that has no owner to do so. A 2xx to an INVITE is acknowledged first and the close
// request follows. That request keeps the record in the table until it is finished.
void Shared::Dialogs::closeUnclaimedDialog(DialogCreationInfo& creation, DialogData& dialog,
                                           const tree& invite, krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::closeUnclaimedDialog");
    if (attribute(invite, "method") == text("INVITE") && responseClass(*response) == '2')
        acknowledgeUnclaimed2xx(dialog, invite, std::move(response));
    if (creation.closeRequest)
        dialog.closeRequestId = writeDialogClientRequest(dialog, std::move(creation.closeRequest), {}, {});
}

// Handles the responses to a dialog-creating request without early dialogs: provisional ones are
// passed on, and only a 2xx forms a dialog. The request stays in the table until the first final
// response.
void Shared::Dialogs::createDialogResponseHandler(ClientRequests::iterator at,
                                                  krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::createDialogResponseHandler");
    const id_type transactionId = at->first;
    ClientRequestInfo& info = *at->second;
    DialogCreationInfo& creation = *info.creation;
    const char kind = responseClass(*response);
    if (kind == '1') {
        // Kept for setDialogRemoteTarget, in case the 2xx comes without a Contact of its own.
        if (hasUri(firstContact(*response)))
            creation.provisionalContact = krel::auto_ptr<tree>(new tree(firstContact(*response)));
        creation.provisionalReceived = true;
        // The owner gave up before any provisional response had come. This one permits the CANCEL,
        // and moving to state 2 keeps later ones from sending another. Once cancelled, provisional
        // responses are no longer passed on.
        if (creation.cancelState == 1) {
            _shared._requests.createAndWriteCancelRequestFor(transactionId, creation.reason,
                                                             creation.warning);
            creation.cancelState = 2;
        } else if (creation.cancelState == 0) {
            postCreationResponse(creation, {}, {}, std::move(response));
        }
        return;
    }
    // The iterator is invalid after this. The request's data now belongs to this function, which
    // keeps the creation alive until the end.
    std::unique_ptr<ClientRequestInfo> done = _shared._requests.finalEraseAt(at);
    std::shared_ptr<DialogCreationInfo> keep = done->creation;
    krel::auto_ptr<Dialog> dialog;
    bool formationFailed = false;
    if (kind == '2') {
        if (std::unique_ptr<DialogData> record = formDialogFromResponse(*done, *response, "Sip::Shared::createDialogResponseHandler")) {
            DialogData& r = *record;
            const DialogId id = r.id;
            insertDialog(std::move(record));
            dialog = newDialogHandle(r);
            // The 2xx crossed the cancellation, so a session exists at the peer although nobody
            // here wants it. It is acknowledged now, before the handle's close request ends it
            // below.
            if (creation.cancelState != 0 && attribute(*done->request, "method") == text("INVITE"))
                acknowledgeUnclaimed2xx(r, *done->request, krel::auto_ptr<tree>(new tree(*response)));
            if (creation.closeRequest)
                dialog->setCloseRequest(std::move(creation.closeRequest));
        } else {
            formationFailed = true;
        }
    }
    if (creation.cancelState != 0) {
        // The owner gave up: the new dialog ends at once with its close request.
        dialog.reset();
    } else if (formationFailed) {
        // The owner learns of an unusable 2xx as an error, not as a response without a dialog.
        postCreationError(creation, timedOut());
    } else {
        postCreationResponse(creation, std::move(dialog), std::move(done->request), std::move(response));
    }
    endCreation(creation);
}

// The variant with early dialogs: a reliable provisional response can already form the dialog, and
// the final response then finds it in creation.earlyDialog. The dialog is formed at most once per
// creation, and its handle goes to the owner with the response that formed it.
void Shared::Dialogs::createDialogResponseHandlerForEarlySessionUpdates(ClientRequests::iterator at,
                                                                        krel::auto_ptr<tree> response) {
    _shared.trace("Sip::Shared::createDialogResponseHandlerForEarlySessionUpdates");
    const id_type transactionId = at->first;
    ClientRequestInfo& info = *at->second;
    std::shared_ptr<DialogCreationInfo> keep = info.creation;
    DialogCreationInfo& creation = *keep;
    const char kind = responseClass(*response);
    const bool reliable = isReliableProvisional(*response);
    if (kind == '1') {
        creation.provisionalReceived = true;
        if (creation.cancelState == 1) {
            _shared._requests.createAndWriteCancelRequestFor(transactionId, creation.reason,
                                                             creation.warning);
            creation.cancelState = 2;
            return;
        }
        // After the CANCEL, provisional responses are ignored altogether, reliable ones included:
        // they get no PRACK and form no dialog.
        if (creation.cancelState == 2)
            return;
        if (hasUri(firstContact(*response)))
            creation.provisionalContact = krel::auto_ptr<tree>(new tree(firstContact(*response)));
    }
    std::uint32_t rseq = 0;
    if (reliable) {
        const std::optional<std::uint32_t> parsed = parseUnsigned32(child(headersOf(*response), "RSeq").data.view());
        const char* reason = nullptr;
        // The first reliable response may start at any number but 0; after that each must be
        // exactly one higher. After 7, only 8 is accepted, while a repeated 7 or an early 9 is
        // dropped without PRACK and without telling the owner.
        if (!parsed || *parsed == 0)
            reason = "Invalid RSeq header value.";
        else if (creation.lastRSeq && *parsed != *creation.lastRSeq + 1)
            reason = "The response is either a retransmission or out of order.";
        if (reason) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
                s.message("Sip::Shared::createDialogResponseHandlerForEarlySessionUpdates\nIgnoring reliable "
                          "provisional response.");
                s.add_field("Reason", text(reason));
            }
            return;
        }
        rseq = *parsed;
        creation.lastRSeq = rseq;
    }
    const bool final = kind != '1';
    // A provisional response leaves the request in the table; a final one takes it out and
    // invalidates the iterator. The reference below covers both cases, so the rest need not tell
    // them apart.
    std::unique_ptr<ClientRequestInfo> done = final ? _shared._requests.finalEraseAt(at) : nullptr;
    const ClientRequestInfo& request = final ? *done : info;

    krel::auto_ptr<Dialog> formed;
    bool formationFailed = false;
    if (!creation.earlyDialog && (kind == '2' || reliable)) {
        if (std::unique_ptr<DialogData> record =
                formDialogFromResponse(request, *response, "Sip::Shared::createDialogResponseHandlerForEarlySessionUpdates")) {
            DialogData& r = *record;
            insertDialog(std::move(record));
            formed = newDialogHandle(r);
            // The link holds the record in the table even if the owner drops its handle before the
            // final response, so creation.earlyDialog stays valid until endCreation.
            r.pendingCreation = &creation;
            creation.earlyDialog = &r;
        } else {
            formationFailed = true;
        }
    }
    DialogData* dialog = creation.earlyDialog;
    if (creation.cancelState == 0) {
        if (formationFailed) {
            postCreationError(creation, timedOut());
        } else {
            if (reliable && dialog) {
                // RAck repeats the RSeq and the CSeq of the request it belongs to: RSeq 8 on an
                // INVITE with CSeq 1 gives "8 1 INVITE". The PRACK has no handlers; the dialog
                // keeps its handle.
                krel::auto_ptr<tree> prack = _shared.newRequest("PRACK");
                tree& rack = child_add(child_add(*prack, "Headers"), "RAck");
                set_attribute(rack, "rseq", text(std::to_string(rseq)));
                set_attribute(rack, "cseq", child(headersOf(*request.request), "CSeq").data.view());
                set_attribute(rack, "method", attribute(*request.request, "method"));
                dialog->prackIds.push_back(writeDialogClientRequest(*dialog, std::move(prack), {}, {}));
            }
            if (final && dialog) {
                // With an owner in place, the close request is handed to the dialog's handle for
                // later. If the owner has already dropped an early dialog, no handle will close
                // it, so this is done here at once.
                if (dialog->dialog) {
                    if (creation.closeRequest)
                        dialog->dialog->setCloseRequest(std::move(creation.closeRequest));
                } else if (!formed) {
                    closeUnclaimedDialog(creation, *dialog, *request.request, krel::auto_ptr<tree>(new tree(*response)));
                }
            }
            // The dialog handle is empty unless this response formed the dialog; for an earlier
            // one the owner already has it. The original request is returned only with the final
            // response.
            postCreationResponse(creation, std::move(formed), final ? std::move(done->request) : krel::auto_ptr<tree>(),
                                 std::move(response));
        }
    } else if (final && dialog) {
        // Reached when the owner cancelled but a dialog exists, either from an earlier provisional
        // response or from a 2xx that crossed the CANCEL.
        closeUnclaimedDialog(creation, *dialog, *request.request, std::move(response));
    }
    if (final) {
        // A dialog this response formed and nobody took closes with its handle.
        formed.reset();
        // Must follow the release of the handle. While the creation is still linked, closing the
        // handle cannot erase the record, so the earlyDialog pointer used in endCreation is still
        // good; the record is erased there if nothing else holds it.
        endCreation(creation);
    }
}

// The request ended without a final response. The owner is told unless it has cancelled, and an
// early dialog is released by endCreation in the same way as after a response.
void Shared::Dialogs::createDialogResponseError(ClientRequests::iterator at,
                                                const krel::shared_ptr<const krel::error_stack>& error) {
    _shared.trace("Sip::Shared::createDialogResponseError");
    std::unique_ptr<ClientRequestInfo> done = _shared._requests.finalEraseAt(at);
    DialogCreationInfo& creation = *done->creation;
    if (creation.cancelState == 0)
        postCreationError(creation, error);
    endCreation(creation);
}

} // namespace Sip
