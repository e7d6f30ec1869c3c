#include "Sip_OutgoingTextMessage.h"

#include <string>
#include <string_view>
#include <utility>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "sip/sip_error.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

text decimal(std::string& scratch, std::int64_t value) {
    scratch = std::to_string(value);
    return text(scratch.data(), static_cast<std::int32_t>(scratch.size()));
}

// A relay stamp "12.5" travels as "12" in the whole-second header and as it is in the precise one;
// a stamp without a fraction only in the first.
void addStamp(tree& headers, const krel::string& stamp, text wholeName, text preciseName) {
    const text value = stamp.view();
    if (value.empty())
        return;
    std::int32_t dot = 0;
    while (dot < value.size() && value[dot] != '.')
        ++dot;
    headers.add_node(shared_name(wholeName), krel::stable_array<char>(value.sub(0, dot)));
    if (dot < value.size())
        headers.add_node(shared_name(preciseName), krel::stable_array<char>(value));
}

// The response as the peer would have read it, with LF line ends: the note of a refused message.
krel::string responseText(const tree& response, bool keepHashInUser) {
    krel::string wire;
    write_message(wire, response, keepHashInUser);
    krel::string out;
    const text t = wire.view();
    for (std::int32_t i = 0; i < t.size(); ++i)
        if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'))
            out.push_back(t[i]);
    return out;
}

// Whether a header the caller adds would stand beside one of the request's own. A name counts in any
// letter case and in its compact form, and as the list the request keeps it in ("Via-List"); the
// headers the engine writes as the request leaves (its Via, CSeq, routes and credentials) are the
// engine's alone, and a MESSAGE carries no Contact (RFC 3428 section 4).
bool isOwnHeader(const tree& headers, std::int32_t own, text name) {
    const header_row& row = find_header(name);
    const text canonical = row.name.empty() ? name : text(row.node);
    static constexpr std::string_view engineOnly[] = {"Via",          "CSeq",          "Route",
                                                      "Record-Route", "Contact",       "Authorization",
                                                      "Proxy-Authorization", "Content-Length", "Max-Forwards"};
    for (std::string_view managed : engineOnly)
        if (same_nocase(canonical, text(managed)))
            return true;
    for (std::int32_t i = 0; i < own; ++i) {
        const text present = headers.nodes[i].name.view();
        if (same_nocase(present, canonical))
            return true;
        if (present.size() == canonical.size() + 5 && same_nocase(present.sub(0, canonical.size()), canonical) &&
            present.sub(canonical.size()) == text("-List"))
            return true;
    }
    return false;
}

} // namespace

// ---- the record

void TextMessage::toDumpXml(tree& node) const {
    std::string scratch;
    set_attribute(node, "Timestamp", decimal(scratch, timestamp));
    set_attribute(node, "SizeOfBody", decimal(scratch, body.size()));
    contact.toDumpXml(child_add(node, "Contact"));
    contentType.toDumpXml(child_add(node, "ContentType"));
    tree& dumped = child_add(node, "Headers");
    for (const tree& header : headers.nodes)
        dumped.add_node(header);
    tree& relay = child_add(node, "Pelso");
    set_attribute(relay, "Timestamp", pelso.timestamp.view());
    set_attribute(relay, "TimestampNow", pelso.timestampNow.view());
    set_attribute(relay, "Serial", pelso.serial.view());
}

// ---- the interface

OutgoingTextMessage::~OutgoingTextMessage() = default;

const char* OutgoingTextMessage::stateName(State state) noexcept {
    switch (state) {
    case State::Trying:
        return "Trying";
    case State::Delivered:
        return "Delivered";
    case State::Unauthorized:
        return "Unauthorized";
    case State::Error:
        return "Error";
    }
    return "!!!";
}

// ---- the plain MESSAGE

OutgoingTextMessage::Standard::Standard(Shared& engine, krel::auto_ptr<TextMessage> message,
                                        krel::auto_ptr<CallerIds> callerIds)
    : _shared(engine), _message(std::move(message)), _callerIds(std::move(callerIds)),
      _stateChangedMessage(engine.dispatcher()) {
    if (!_message)
        throw krel::general_exception("Sip::OutgoingTextMessage::Standard: no message to send");
    tree target(shared_name("Uri"));
    _message->contact.toTree(target, engine.sipScheme());
    send(newMessageRequest(target));
}

OutgoingTextMessage::Standard::~Standard() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _requestInProgress.reset();
    _stateChangedMessage.reset();
}

krel::auto_ptr<tree> OutgoingTextMessage::Standard::newMessageRequest(const tree& target) {
    Shared& e = *_shared.engine;
    krel::auto_ptr<tree> request = e.newRequest("MESSAGE", _callerIds.get());
    const Settings& settings = e.settings();
    if (!same_nocase(attribute(target, "host"), settings.Domain.view())) {
        // Another domain: the request goes where the target names, as a call there would, and with
        // NAPTR look-ups allowed the transport is left for DNS to choose (RFC 3263 section 4.1).
        if (settings.Optional_.EnableDnsNaptrForInterdomainCalls)
            request->attributes.remove(text("transport"));
        e.updateHostPortTransport(*request, target);
    }
    set_attribute(*request, "uri", e.formatUri(target).view());

    tree& headers = child_add(*request, "Headers");
    tree& to = child_add(headers, "To");
    to.remove_nodes("Uri");
    to.add_node(target);
    const text fixedCallId = child(_message->headers, "Call-ID").data.view();
    child_add(headers, "Call-ID").data =
        krel::stable_array<char>(fixedCallId.empty() ? e.newCallId().view() : fixedCallId);
    addStamp(headers, _message->pelso.timestamp, "X-Pelso-Timestamp", "X-Pelso-Precise-Timestamp");
    addStamp(headers, _message->pelso.timestampNow, "X-Pelso-Timestamp-Now", "X-Pelso-Precise-Timestamp-Now");
    // A message without a type says nothing about its body; an empty Content-Type would be malformed.
    if (!_message->contentType.type.empty())
        _message->contentType.writeTo(child_add(headers, "Content-Type"));

    // Only headers the request does not carry yet: the caller cannot put a second To, Call-ID or
    // Content-Type beside ours, while repeated names of its own all go out.
    const std::int32_t own = headers.nodes.size();
    for (const tree& extra : _message->headers.nodes)
        if (!isOwnHeader(headers, own, extra.name.view()))
            headers.add_node(extra);
    child_add(*request, "Body").data = krel::stable_array<char>(_message->body.view());
    return request;
}

void OutgoingTextMessage::Standard::send(krel::auto_ptr<tree> request) {
    Shared& e = *_shared.engine;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        s.message("Sip::OutgoingTextMessage::Standard::send");
        s.add_field("Request-URI", attribute(*request, "uri"));
        s.add_field("Redirection Count", _redirectionCount);
    }
    _requestInProgress = e.writeClientRequest(
        e.currentRouteSet(), std::move(request), [this] { return takeNextSeq(); },
        [this](krel::auto_ptr<tree> rq, krel::auto_ptr<tree> rs) { onResponse(std::move(rq), std::move(rs)); },
        [this](krel::shared_ptr<const krel::error_stack> errors) { onRequestError(std::move(errors)); });
}

void OutgoingTextMessage::Standard::onResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Shared& e = *_shared.engine;
    const text code = attribute(*response, "code");
    _lastResponse.code = krel::string(code);
    _lastResponse.phrase = krel::string(attribute(*response, "phrase"));
    if (!code.empty() && code[0] == '1')
        return;
    // The handle's own message is what runs now; letting it go cancels nothing that runs.
    _requestInProgress.reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        s.message("Sip::OutgoingTextMessage::Standard::onResponse");
        s.add_field("Code", code);
    }
    tree& headers = child_add(*response, "Headers");
    if (!code.empty() && code[0] == '2') {
        _responseHeaders = std::move(headers);
        setState(State::Delivered);
    } else if (!code.empty() && code[0] == '3') {
        redirect(*response);
    } else if (e.isUnauthorizedCode(code)) {
        _responseHeaders = std::move(headers);
        setState(State::Unauthorized);
    } else {
        const krel::string note =
            responseText(*response, e.settings().Optional_.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
        _responseHeaders = std::move(child_add(*response, "Headers"));
        fail(sip_error::make(sip_error::general), KREL_LOCATION, note.view());
    }
}

void OutgoingTextMessage::Standard::redirect(tree& response) {
    ++_redirectionCount;
    const tree& contact = child(child(child(child(response, "Headers"), "Contact-List"), "Contact"), "Uri");
    const bool present = contact.name.view() == text("Uri");
    if (present && _redirectionCount <= maxRedirections) {
        krel::auto_ptr<tree> request = newMessageRequest(contact);
        set_attribute(*request, "host", attribute(contact, "host"));
        const text port = attribute(contact, "port");
        set_attribute(*request, "port", port.empty() ? text("5060") : port);
        send(std::move(request));
        return;
    }
    _responseHeaders = std::move(child_add(response, "Headers"));
    fail(sip_error::make(sip_error::redirection_failure), KREL_LOCATION,
         present ? text("Too many redirections.") : text("Missing Contact header."));
}

void OutgoingTextMessage::Standard::onRequestError(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _requestInProgress.reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared.engine->correlationId())) {
        s.message("Sip::OutgoingTextMessage::Standard::onRequestError");
        krel::string t;
        if (errors)
            errors->to_string(t);
        s.add_field("Error", t);
    }
    if (_state == State::Error)
        return;
    if (errors)
        _errors.append(errors->entries());
    setState(State::Error);
}

void OutgoingTextMessage::Standard::setState(State next) {
    if (next == _state)
        return;
    _state = next;
    _stateChangedMessage.post(KREL_LOCATION);
}

void OutgoingTextMessage::Standard::fail(const krel::error_value& error, const krel::location& where, text_ref note) {
    if (_state == State::Error)
        return;
    _errors.push(error, where, note);
    setState(State::Error);
}

// ---- what the owner reads

OutgoingTextMessage::State OutgoingTextMessage::Standard::state() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _state;
}

void OutgoingTextMessage::Standard::errors(krel::error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.append(_errors.entries());
}

void OutgoingTextMessage::Standard::notifyStateChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _stateChangedMessage = std::move(message);
}

void OutgoingTextMessage::Standard::cancelNotifyStateChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChangedMessage.reset();
}

const TextMessage& OutgoingTextMessage::Standard::message() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return *_message;
}

const OutgoingTextMessage::StatusLine& OutgoingTextMessage::Standard::lastResponse() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _lastResponse;
}

const tree* OutgoingTextMessage::Standard::responseHeader(text_ref name) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (const tree& header : _responseHeaders.nodes)
        if (header.name.view() == name)
            return &header;
    return nullptr;
}

const tree& OutgoingTextMessage::Standard::responseHeaders() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _responseHeaders;
}

void OutgoingTextMessage::Standard::describe(tree& node) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::string scratch;
    set_attribute(node, "State", text(std::string_view(stateName(_state))));
    set_attribute(node, "StateChanged", _stateChangedMessage.holds() ? text("armed") : text("not armed"));
    set_attribute(node, "NextSeq", decimal(scratch, _nextSeq));
    set_attribute(node, "RedirectionCount", decimal(scratch, _redirectionCount));
    set_attribute(node, "RequestInProgress", _requestInProgress ? text("Yes") : text("No"));
    _message->toDumpXml(child_add(node, "Message"));
    tree& from = child_add(node, "From");
    if (_callerIds)
        _callerIds->toDumpXml(from);
    else
        from.data = krel::stable_array<char>(text("null"));
    tree headers(_responseHeaders);
    headers.name = shared_name("Headers");
    node.add_node(std::move(headers));
}

} // namespace Sip
