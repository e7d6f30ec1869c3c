/*
 * Turns dialog ids into text and back, and passes the dialog owner's calls on to the engine. A
 * handle keeps no pointer to its record: methods that need the record look it up by id when called
 * and cope with finding none. The peer's requests go through a queue: `writeServerRequest` adds
 * one and posts the armed notice, the owner takes one with `readServerRequest`, then arms again
 * with `notifyServerRequest`. The handle's counted engine reference spans its whole life, so the
 * order of steps in the destructor matters.
 */
#include "Sip_Dialog.h"

#include <algorithm>
#include <string>

#include "krel_incident.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// Orders by the first differing byte, then by length, so "ab" sorts before "abc". The cast to
// unsigned makes bytes from 0x80 up sort after ASCII whether or not plain char is signed.
int compareBytes(text a, text b) noexcept {
    const std::int32_t n = std::min(a.size(), b.size());
    for (std::int32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

// ---- dialog id

int compare(const DialogId& a, const DialogId& b) noexcept {
    if (int c = compareBytes(a.callId.view(), b.callId.view()))
        return c;
    if (int c = compareBytes(a.localTag.view(), b.localTag.view()))
        return c;
    return compareBytes(a.remoteTag.view(), b.remoteTag.view());
}

krel::string DialogId::toText() const {
    krel::string out(callId.view());
    // Both separators are written even when just one tag is set: Call-ID "c" with remote tag "r"
    // alone gives "c||r", which `fromText` splits into three parts again.
    if (!localTag.empty() || !remoteTag.empty()) {
        out.push_back('|');
        out.append(localTag.view());
        out.push_back('|');
        out.append(remoteTag.view());
    }
    return out;
}

bool DialogId::fromText(text t) {
    text parts[4];
    std::int32_t n = 0;
    std::int32_t start = 0;
    // Runs one step past the last character so that the final part is closed there, even if it is
    // empty: "a|b|" gives three parts. Empty text gives one empty part and is accepted as an empty
    // Call-ID.
    for (std::int32_t i = 0; i <= t.size(); ++i) {
        // After three splits the rest stays whole as the fourth part, so `parts` cannot overflow;
        // "a|b|c|d|e" ends with n = 4 and is refused. A Call-ID that itself contains "|" therefore
        // does not read back.
        if (n < 3 && i < t.size() && t[i] == '|') {
            parts[n++] = trim(t.sub(start, i - start));
            start = i + 1;
        } else if (i == t.size()) {
            parts[n++] = trim(t.sub(start, t.size() - start));
        }
    }
    if (n == 1) {
        *this = DialogId{krel::stable_array<char>(parts[0]), {}, {}};
        return true;
    }
    if (n == 3) {
        *this = DialogId{krel::stable_array<char>(parts[0]), krel::stable_array<char>(parts[1]),
                         krel::stable_array<char>(parts[2])};
        return true;
    }
    return false;
}

DialogId DialogId::ofRequest(const tree& request) {
    const tree& headers = child(request, "Headers");
    const std::int32_t callId = headers.find_node_index("Call-ID");
    const tree& toParams = child(child(headers, "To"), "Params");
    // A request without a To tag belongs to no dialog yet, such as a first INVITE. The pointer
    // tells a missing tag from one that is present but empty.
    const krel::xml::attribute* toTag = toParams.attributes.find("tag");
    if (callId < 0 || !toTag)
        return {};
    DialogId id;
    id.callId = headers.nodes[callId].data;
    id.localTag = toTag->value;
    id.remoteTag = child(child(headers, "From"), "Params").attributes.value_of("tag");
    return id;
}

// ---- the owner's handle

Dialog::Dialog(Shared& engine, const DialogId& id) : _engine(&engine), _id(id), _notifier(engine.dispatcher()) {
    _engine->addRef();
}

Dialog::~Dialog() {
    // Copied to a local because the engine is still needed for the last step, the release.
    Shared* engine = _engine;
    // Runs first, while the unread requests are still queued and the id is intact for the engine
    // to use.
    engine->_dialogs.closeDialog(*this, std::move(_closeRequest));
    // Members are destroyed only after this body, and so after the release. The notice and the
    // queue are emptied by hand here, while the engine reference is still held.
    _notifier.reset();
    _serverRequests.clear();
    engine->release();
}

void Dialog::setCloseRequest(krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _closeRequest = std::move(request);
}

const krel::string& Dialog::correlationId() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _engine->correlationId();
}

krel::auto_ptr<tree> Dialog::createACK(const tree& invite, const tree& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const DialogData* record = _engine->findDialog(_id);
    // The record can be gone while the handle lives; the caller then gets a null ACK and must
    // check for it.
    if (!record)
        return {};
    return _engine->createACK(*record, invite, response);
}

void Dialog::writeACK(krel::auto_ptr<tree> response, krel::auto_ptr<tree> ack) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Without a record nothing is sent, and both trees are destroyed on return because they were
    // passed by value.
    if (DialogData* record = _engine->findDialog(_id))
        _engine->writeACK(*record, std::move(response), std::move(ack));
}

krel::auto_ptr<Shared::ClientRequestId> Dialog::writeClientRequest(krel::auto_ptr<tree> request,
                                                                   Shared::ResponseHandler onResponse,
                                                                   Shared::ErrorHandler onError) {
    KREL_ASSERT_SEQUENCE(_sequence);
    DialogData* record = _engine->findDialog(_id);
    // A null result means nothing was sent and neither handler was called, so the caller must not
    // wait for one.
    if (!record)
        return {};
    return _engine->_dialogs.writeDialogClientRequest(*record, std::move(request), std::move(onResponse),
                                                      std::move(onError));
}

bool Dialog::writeServerRequest(id_type id, krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // With 31 requests queued the next is accepted, with 32 it is refused. A refused request is
    // destroyed with the parameter.
    if (queuedRequestCount() >= maxQueuedRequests)
        return false;
    // Taken before the move below leaves `request` null. The view stays valid because the move
    // hands over ownership of the tree without relocating it.
    const text method = attribute(*request, "method");
    _serverRequests.emplace_front(id, std::move(request));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine->correlationId())) {
        s.message("Sip::Dialog::writeServerRequest\nDialog request queued.");
        s.add_field("Request Id", id);
        s.add_field("Method", method);
        s.add_field("Queue Size", queuedRequestCount());
        s.add_field("Notifying", text(_notifier.holds() ? "Yes" : "No"));
    }
    // Posted after the queueing, so the receiver finds the request. With no notice armed the
    // request just waits: if three arrive on one notice, the first posts it and the other two are
    // announced by later arming.
    _notifier.post();
    return true;
}

void Dialog::notifyServerRequest(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine->correlationId())) {
        s.message("Sip::Dialog::notifyServerRequest");
        // Arming is expected only after the previous notice was posted. A notice still held is
        // merely logged here and then replaced.
        s.add_field("Invariant Holds", text(_notifier.holds() ? "No" : "Yes"));
        s.add_field("Queue Size", queuedRequestCount());
    }
    _notifier = std::move(notice);
    // Covers requests that came while nothing was armed; without this they would wait until
    // another request arrived.
    if (!_serverRequests.empty())
        _notifier.post();
}

std::pair<Dialog::id_type, krel::auto_ptr<tree>> Dialog::readServerRequest() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_serverRequests.empty())
        throw krel::general_exception("Sip::Dialog::readServerRequest: no request waits");
    // The back holds the oldest entry, since new ones go in at the front. It is moved out first
    // because `pop_back` destroys the element.
    std::pair<id_type, krel::auto_ptr<tree>> out = std::move(_serverRequests.back());
    _serverRequests.pop_back();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine->correlationId())) {
        s.message("Sip::Dialog::readServerRequest\nDialog request dispatched.");
        s.add_field("Request Id", out.first);
        s.add_field("Method", attribute(*out.second, "method"));
    }
    return out;
}

void Dialog::cancelServerRequest(id_type id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine->correlationId())) {
        s.message("Sip::Dialog::cancelServerRequest");
        s.add_field("Request Id", id);
    }
    // The id alone is enough, so no record is looked up. The queue is not searched here either.
    _engine->cancelServerRequest(id);
}

void Dialog::writeServerResponse(id_type id, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine->correlationId())) {
        s.message("Sip::Dialog::writeServerResponse");
        s.add_field("Request Id", id);
    }
    // A record replaced under the same id, or already gone, still lets the answer out: the peer's
    // transaction must end.
    if (DialogData* record = _engine->findDialog(_id))
        _engine->writeServerResponse(*record, id, std::move(response));
    else
        _engine->writeServerResponse(id, std::move(response));
}

// ---- the engine's record

void DialogData::dump(krel::incident::hidden::log& entry) const {
    entry.add_field("Status", text(dialog ? "Alive" : "Zombie"));
    entry.add_field("Call Id", id.callId);
    entry.add_field("Local Tag", id.localTag);
    entry.add_field("Remote Tag", id.remoteTag);
    entry.add_field("Local SeqNo", localSeqNo);
    // The text "null" keeps a number not yet known apart from a real sequence number 0.
    if (remoteSeqNo)
        entry.add_field("Remote SeqNo", *remoteSeqNo);
    else
        entry.add_field("Remote SeqNo", text("null"));
    entry.add_field("Local URI", localUri);
    entry.add_field("Remote URI", remoteUri);
    entry.add_field("Remote Target", remoteTarget);
    entry.add_field("Route Set", routeSet);
}

// ---- the pending creation's handle

DialogCreationId::DialogCreationId(Shared& engine) : _engine(&engine), _source(engine.dispatcher()) {}

// The cancel comes first, while `reason` and `warning` can still be read through the handle.
// Withdrawing afterwards also catches handler calls queued on `_source` during the cancel, and
// happens even when `_engine` is null.
DialogCreationId::~DialogCreationId() {
    if (_engine)
        _engine->_requests.cancelCreateDialog(*this);
    _source.cancel_all();
}

} // namespace Sip
