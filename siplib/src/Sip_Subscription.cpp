#include "Sip_Subscription.h"

#include <algorithm>
#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "sip/sip_error.h"
#include "sip/sip_transport.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

text yesNo(bool v) noexcept {
    return v ? text("Yes") : text("No");
}

text stateText(Subscription::State s) noexcept {
    return text(std::string_view(Subscription::stateName(s)));
}

const tree& headersOf(const tree& message) noexcept {
    return child(message, "Headers");
}

krel::string joined(const std::vector<krel::string>& items) {
    krel::string out;
    for (const krel::string& item : items) {
        if (!out.empty())
            out.append(text(", "));
        out.append(item.view());
    }
    return out;
}

// "After N ms, on <wall-clock seconds>": when a timer fires, for the log reader.
krel::string afterText(std::int64_t ms) {
    krel::string out;
    krel::format(out, "After %{} ms, on %{}", ms, krel::time::now_seconds64().value + ms / 1000);
    return out;
}

bool isTerminated(text state) noexcept {
    return state.size() == 10 && same_nocase(state, "terminated");
}

} // namespace

RefreshCoordinator::SubscriptionClient::~SubscriptionClient() = default;
RefreshCoordinator::~RefreshCoordinator() = default;

const char* Subscription::stateName(State state) noexcept {
    switch (state) {
    case State::NotSubscribed:
        return "NotSubscribed";
    case State::Subscribing:
        return "Subscribing";
    case State::Subscribed:
        return "Subscribed";
    case State::Refreshing:
        return "Refreshing";
    case State::Terminated:
        return "Terminated";
    case State::Error:
        return "Error";
    }
    return "!!!";
}

std::int32_t Subscription::preferredExpires(const Settings& settings) noexcept {
    return parseExpires(settings.Optional_.PreferredSubscriptionExpires.view(), 300);
}

bool Subscription::Content::isEmpty() const noexcept {
    return type.type.empty() && type.params.empty() && body.empty();
}

void Subscription::Content::clear() noexcept {
    type = ContentType();
    body.clear();
}

// ---- construction and lifetime

Subscription::Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters)
    : _shared(engine),
      _stateChangedMessage(engine.dispatcher()),
      _parameters(std::move(parameters)),
      _listener(engine),
      _refreshTimers(engine.dispatcher()),
      _notifications(engine.dispatcher()) {}

Subscription::Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters, TextCallback onNotify)
    : Subscription(engine, std::move(parameters)) {
    _onNotifyText = std::move(onNotify);
    constructorBody();
}

Subscription::Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters, HeaderCallback onNotify)
    : Subscription(engine, std::move(parameters)) {
    _onNotifyHeader = std::move(onNotify);
    constructorBody();
}

void Subscription::constructorBody() {
    Shared& e = *_shared.engine;
    _logTag = krel::string(e.correlationId().view());
    krel::append_instance_tag(_logTag, "SipSubscription", reinterpret_cast<std::uintptr_t>(this));
    _state = State::Subscribing;
    _expires = preferredExpires(e.settings());
    _listener.networkParametersChanged = [this] { networkParametersChanged(); };
    _listener.transportError = [this](krel::shared_ptr<const krel::error_stack> errors) {
        transportError(std::move(errors));
    };
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        tree request(shared_name("Request"));
        set_attribute(request, "Package", _parameters->package.view());
        set_attribute(request, "Accept", joined(_parameters->accept).view());
        set_attribute(request, "Supported", joined(_parameters->supported).view());
        _parameters->uri.toDumpXml(request.add_node(shared_name("Uri")));
        _parameters->to.toDumpXml(request.add_node(shared_name("To")));
        s.message("Sip::Subscription::Subscription");
        s.add_field("Request", krel::xml::to_string_indented(request, 2, 0).view());
    }
    if (auto* coordinator = dynamic_cast<RefreshCoordinator*>(e.global().refresh_scheduler_factory.get())) {
        _coordinatorClient = coordinator->createSubscriptionClient(*this);
        _state = State::NotSubscribed;
        if (_coordinatorClient)
            _coordinatorSlot = _coordinatorClient->schedule(0);
        return;
    }
    createDialog();
}

Subscription::~Subscription() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::~Subscription");
        s.add_field("State", stateText(_state));
        s.add_field("Dialog Id", dialogIdText(scratch));
    }
    reset();
    _refreshTimers.cancel_all();
    _notifications.cancel_all();
    _listener.networkParametersChanged = {};
    _listener.transportError = {};
    _coordinatorClient.reset();
    _coordinatorSlot = krel::handle2();
}

// ---- operations of the owner

void Subscription::subscribe() {
    KREL_ASSERT_SEQUENCE(_sequence);
    switch (_state) {
    case State::NotSubscribed:
    case State::Terminated:
        setState(State::Subscribing);
        _minExpiresCorrected = false;
        createDialog();
        break;
    case State::Subscribed:
        refresh();
        break;
    case State::Subscribing:
    case State::Refreshing:
    case State::Error:
        break;
    }
}

void Subscription::subscribe(const ContentType& type, krel::string body) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pendingContent.type = type;
    _pendingContent.body = std::move(body);
    if (_state == State::NotSubscribed || _state == State::Subscribed || _state == State::Terminated)
        std::swap(_content, _pendingContent);
    subscribe();
}

void Subscription::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _state = State::NotSubscribed;
    _errors = krel::error_stack();
    _stateChangedMessage.reset();
    _refreshRequest.reset();
    // The dialog's closing request, the un-SUBSCRIBE, goes out within the dialog.
    _dialog.reset();
    _pendingDialog.reset();
    _content.clear();
    _pendingContent.clear();
    _expires = preferredExpires(_shared.engine->settings());
    _minExpiresCorrected = false;
    _coordinatorSlot = krel::handle2();
    _refreshTimers.cancel_all();
    _notifications.cancel_all();
}

void Subscription::resetSilently() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_dialog)
        _dialog->setCloseRequest(krel::auto_ptr<tree>());
    reset();
}

void Subscription::notifyStateChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChangedMessage = std::move(message);
}

// ---- requests

krel::auto_ptr<tree> Subscription::newRequest(std::int32_t expires) {
    Shared& e = *_shared.engine;
    krel::auto_ptr<tree> request = e.newRequest("SUBSCRIBE");
    const text scheme = e.sipScheme();

    Uri target = _parameters->uri;
    target.scheme = scheme;
    target.displayName = krel::stable_array<char>();
    tree uri(shared_name("Uri"));
    target.toTree(uri, scheme);
    set_attribute(*request, "uri", e.formatUri(uri).view());

    tree& headers = child_add(*request, "Headers");
    Uri to = _parameters->to;
    to.scheme = scheme;
    headers.remove_nodes("To");
    to.writeNameAddr(headers.add_node(shared_name("To")), scheme);

    if (!_parameters->accept.empty())
        headers.add_node(shared_name("Accept"), krel::stable_array<char>(joined(_parameters->accept).view()));
    // The owner's option tags join the engine's own (eventlist for SUBSCRIBE among them), each once.
    if (!_parameters->supported.empty()) {
        tree& list = child_add(headers, "Supported-List");
        for (const krel::string& tag : _parameters->supported)
            if (list.find_node_index(tag.view()) < 0)
                list.add_node(shared_name(tag.view()));
    }
    tree& event = headers.add_node(shared_name("Event"));
    set_attribute(event, "package", _parameters->package.view());
    krel::string seconds;
    krel::format(seconds, "%{}", expires);
    headers.remove_nodes("Expires");
    headers.add_node(shared_name("Expires"), krel::stable_array<char>(seconds.view()));

    // The un-SUBSCRIBE never carries the body: it ends the subscription, it does not describe it.
    if (expires != 0 && !_content.body.empty()) {
        _content.type.writeTo(headers.add_node(shared_name("Content-Type")));
        request->add_node(shared_name("Body"), krel::stable_array<char>(_content.body.view()));
    }
    return request;
}

void Subscription::createDialog() {
    _pendingDialog = _shared.engine->createDialog(
        newRequest(_expires), newRequest(0),
        [this](krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
            createDialogResponseHandler(std::move(dialog), std::move(request), std::move(response));
        },
        [this](krel::shared_ptr<const krel::error_stack> errors) { createDialogErrorHandler(std::move(errors)); });
}

void Subscription::createDialogResponseHandler(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree>,
                                               krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const text code = attribute(*response, "code");
    if (code.empty() || code[0] == '1')
        return;
    _pendingDialog.reset();
    _lastResponseCode = krel::string(code);
    _lastResponsePhrase = krel::string(attribute(*response, "phrase"));
    if (code[0] == '2') {
        if (!dialog) {
            // A 2xx the engine could not form a dialog from (no Contact, say) leaves nothing to refresh.
            setStateError(sip_error::make(sip_error::protocol_violation), KREL_LOCATION,
                          text("No dialog could be formed from the 2xx response to SUBSCRIBE."));
            return;
        }
        _dialog = std::move(dialog);
        armServerRequests();
        setState(State::Subscribed);
        scheduleRefresh(*response);
        return;
    }
    if (code == text("423")) {
        const text value = child(headersOf(*response), "Min-Expires").data.view();
        if (value.empty()) {
            krel::string note("Missing Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
            setStateError(sip_error::make(sip_error::protocol_violation), KREL_LOCATION, note.view());
            return;
        }
        const std::int32_t larger = parseExpires(value, _expires);
        if (larger != _expires && _minExpiresCorrected) {
            krel::string note("Repeated \"423 Interval too brief\" response.\nMin-Expires: ");
            note.append(value);
            setStateError(sip_error::make(sip_error::protocol_violation), KREL_LOCATION, note.view());
            return;
        }
        if (larger != _expires) {
            _expires = larger;
            _minExpiresCorrected = true;
            createDialog();
            return;
        }
        krel::string note("Invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
        note.append(value);
        setStateError(sip_error::make(sip_error::protocol_violation), KREL_LOCATION, note.view());
        return;
    }
    setStateErrorOfResponse(*response);
}

void Subscription::createDialogErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    dropDialogSilently();
    _pendingDialog.reset();
    setStateError(*errors);
}

void Subscription::refresh() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_dialog)
        return;
    setState(State::Refreshing);
    _refreshRequest = _dialog->writeClientRequest(
        newRequest(_expires),
        [this](krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
            refreshResponseHandler(std::move(request), std::move(response));
        },
        [this](krel::shared_ptr<const krel::error_stack> errors) { refreshErrorHandler(std::move(errors)); });
}

void Subscription::refreshResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const text code = attribute(*response, "code");
    if (code.empty() || code[0] == '1')
        return;
    _refreshRequest.reset();
    _lastResponseCode = krel::string(code);
    _lastResponsePhrase = krel::string(attribute(*response, "phrase"));
    if (code[0] == '2') {
        setState(State::Subscribed);
        scheduleRefresh(*response);
        return;
    }
    dropDialogSilently();
    if (code == text("481")) {
        // The notifier no longer knows the subscription: a fresh one in a new dialog.
        setState(State::NotSubscribed);
        if (_coordinatorClient)
            _coordinatorSlot = _coordinatorClient->schedule(0);
        else
            subscribe();
        return;
    }
    setStateErrorOfResponse(*response);
}

void Subscription::refreshErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _refreshRequest.reset();
    dropDialogSilently();
    setStateError(*errors);
}

void Subscription::scheduleRefresh(const tree& response) {
    _content = std::move(_pendingContent);
    _pendingContent.clear();
    if (!_content.isEmpty()) {
        // A body queued while a request was in flight goes out now rather than at the next refresh.
        refresh();
        return;
    }
    const std::int32_t seconds = parseExpires(child(headersOf(response), "Expires").data.view(), 300);
    const std::int32_t expiresMs = millisecondsFromSeconds(static_cast<std::uint32_t>(seconds));
    if (_coordinatorClient) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
            krel::string scratch;
            s.message("Sip::Subscription::scheduleRefresh\nUsing coordinator to schedule refresh.");
            s.add_field("State", stateText(_state));
            s.add_field("Dialog Id", dialogIdText(scratch));
            s.add_field("Expires", afterText(expiresMs).view());
        }
        _coordinatorSlot = _coordinatorClient->schedule(expiresMs);
        return;
    }
    const std::int32_t delayMs = _shared.engine->timeoutFromExpires(expiresMs);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::scheduleRefresh\nUsing timed message to schedule refresh.");
        s.add_field("State", stateText(_state));
        s.add_field("Dialog Id", dialogIdText(scratch));
        s.add_field("Expires", afterText(expiresMs).view());
        s.add_field("Refresh", afterText(delayMs).view());
    }
    _refreshTimers.post_delayed(krel::make_message([this] { refresh(); }), delayMs);
}

// ---- the notifier's requests

void Subscription::armServerRequests() {
    _dialog->notifyServerRequest(krel::make_message([this] { serverRequestHandler(); }));
}

void Subscription::serverRequestHandler() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_dialog || _dialog->queuedRequestCount() == 0)
        return;
    auto [id, request] = _dialog->readServerRequest();
    armServerRequests();
    const text method = attribute(*request, "method");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::serverRequestHandler");
        s.add_field("State", stateText(_state));
        s.add_field("Dialog Id", dialogIdText(scratch));
        s.add_field("Request Id", static_cast<std::uint64_t>(id));
        s.add_field("Method", method);
    }
    if (!(method == text("NOTIFY"))) {
        _dialog->writeServerResponse(id, _shared.engine->createServerResponse(*request, "501", "Not Implemented"));
        return;
    }
    handleNOTIFY(id, *request);
}

void Subscription::handleNOTIFY(Shared::id_type requestId, const tree& request) {
    const tree& headers = headersOf(request);
    const text body = child(request, "Body").data.view();
    const std::int32_t typeAt = headers.find_node_index("Content-Type");
    if (!body.empty()) {
        if (_onNotifyText) {
            const text type = typeAt >= 0 ? attribute(headers.nodes[typeAt], "type") : text();
            if (!type.empty())
                _notifications.post(
                    detail::make_posted_call(_onNotifyText, krel::string(type), krel::string(body)));
        } else if (_onNotifyHeader && typeAt >= 0) {
            _notifications.post(detail::make_posted_call(
                _onNotifyHeader, krel::auto_ptr<tree>(new tree(headers.nodes[typeAt])), krel::string(body)));
        }
    }
    // The answer goes before the state changes: a terminating NOTIFY drops the dialog.
    const bool terminated = isTerminated(attribute(child(headers, "Subscription-State"), "state"));
    _dialog->writeServerResponse(requestId, _shared.engine->createServerResponse(request, "200", "OK"));
    if (terminated)
        setState(State::Terminated);
}

// ---- state

void Subscription::setState(State next) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::setState");
        s.add_field("State", stateText(_state));
        s.add_field("Next State", stateText(next));
        s.add_field("Dialog Id", dialogIdText(scratch));
    }
    if (next == _state)
        return;
    if (_state == State::NotSubscribed || _state == State::Subscribed) {
        _coordinatorSlot = krel::handle2();
        _refreshTimers.cancel_all();
    }
    _state = next;
    _stateChangedMessage.post();
    if (next == State::Terminated || next == State::Error) {
        _pendingDialog.reset();
        dropDialogSilently();
        _refreshRequest.reset();
    }
}

void Subscription::setStateError(const krel::error_stack& errors) {
    if (_state == State::Error)
        return;
    _errors.append(errors.entries());
    setState(State::Error);
}

void Subscription::setStateError(const krel::error_value& error, const krel::location& where, text_ref note) {
    if (_state == State::Error)
        return;
    _errors.push(error, where, note);
    setState(State::Error);
}

void Subscription::setStateErrorOfResponse(const tree& response) {
    krel::string printed;
    write_message(printed, response,
                  _shared.engine->settings().Optional_.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
    krel::string note;
    const text p = printed.view();
    for (std::int32_t i = 0; i < p.size(); ++i)
        if (!(p[i] == '\r' && i + 1 < p.size() && p[i + 1] == '\n'))
            note.push_back(p[i]);
    setStateError(sip_error::make(sip_error::general), KREL_LOCATION, note.view());
}

void Subscription::dropDialogSilently() {
    if (!_dialog)
        return;
    _dialog->setCloseRequest(krel::auto_ptr<tree>());
    _dialog.reset();
}

// ---- engine events

void Subscription::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool unstable = _state == State::Subscribing || _state == State::Refreshing;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::networkParametersChanged");
        s.add_field("State", stateText(_state));
        s.add_field("Dialog Id", dialogIdText(scratch));
        s.add_field("Unstable", yesNo(unstable));
    }
    if (unstable || _coordinatorClient) {
        setStateError(sip_error::make(sip_error::general), KREL_LOCATION,
                      text("Network parameters changed while in unstable state."));
        return;
    }
    if (_state == State::Subscribed) {
        _refreshTimers.cancel_all();
        _refreshTimers.post(krel::make_message([this] { refresh(); }));
    }
}

void Subscription::transportError(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag)) {
        krel::string scratch;
        s.message("Sip::Subscription::transportError");
        s.add_field("State", stateText(_state));
        s.add_field("Dialog Id", dialogIdText(scratch));
        s.add_field("Error", *errors);
    }
    if (_state != State::NotSubscribed)
        setStateError(*errors);
}

text_ref Subscription::dialogIdText(krel::string& scratch) const {
    if (!_dialog)
        return text("-");
    scratch = _dialog->id().toText();
    return scratch.view();
}

} // namespace Sip
