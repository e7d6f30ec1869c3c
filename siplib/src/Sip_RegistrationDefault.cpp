/*
 * Keeps one account registered at a registrar, as a state machine driven by the owner's calls, the
 * engine's callbacks and timers. A request to register or unregister changes the state and then
 * writes a REGISTER whose content follows from that state; a hook run before sending may turn it
 * into the removal of a contact left from earlier. The answer or failure leads to the next state,
 * a refresh, a retry or an error. The current and previous state, the request handle and the
 * stored contact list are shared by all these paths, so the order of changes to them matters.
 */
#include "Sip_RegistrationDefault.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "krel_incident.h"
#include "krel_net_socket_error.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "sip/sip_error.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// Milliseconds on a clock that does not jump when the system time is set; the expiry deadline is
// measured with it. It starts with the process, so its values mean nothing in another run.
std::int64_t monotonicNowMs() noexcept {
    return krel::time::counter_elapsed_ms(krel::time::process_start_counter(), krel::time::performance_counter());
}

// Seconds of the system clock, used for the stamps on stored contacts. Those are compared again
// after a restart, where the monotonic clock above would not do.
std::uint64_t wallClockSeconds() {
    return static_cast<std::uint64_t>(krel::time::now_seconds64().value);
}

text yesNo(bool v) noexcept {
    return v ? text("Yes") : text("No");
}

text stateText(IRegistration::State s) noexcept {
    return text(std::string_view(IRegistration::stateName(s)));
}

krel::string indentedXml(const tree& node) {
    return krel::xml::to_string_indented(node, 2, 0);
}

// The whole text as an unsigned decimal number within the type's range.
template <class T> std::optional<T> wholeUnsigned(text t) noexcept {
    if (t.empty())
        return std::nullopt;
    T value = 0;
    // from_chars stops at the first character that is no digit, so "12a" yields 12 with the end
    // pointer short of the text and is refused below. A sign, a leading space and a number beyond
    // the type's range are refused as well.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return value;
}

// Reads along the path without adding to the message; firstContactAdd is the counterpart that
// creates what is missing.
const tree& firstContactOf(const tree& message) noexcept {
    return child(child(child(message, "Headers"), "Contact-List"), "Contact");
}

tree& firstContactAdd(tree& message) {
    return child_add(child_add(child_add(message, "Headers"), "Contact-List"), "Contact");
}

// Parameters of the Contact header: expires, reg-id and +sip.instance live here. The rinstance
// parameter belongs to the contact's URI instead and is read with uriParam.
text headerParam(const tree& contact, text name) noexcept {
    return attribute(child(contact, "Params"), name);
}

text uriParam(const tree& contact, text name) noexcept {
    return attribute(child(child(contact, "Uri"), "Params"), name);
}

text callIdOf(const tree& message) noexcept {
    return child(child(message, "Headers"), "Call-ID").data.view();
}

// A registrar's Retry-After is honoured up to an hour: longer, and a registrar that came back early
// would stay unused for no reason. Below two seconds it is raised to the pause any other retry takes,
// so that a registrar answering "Retry-After: 0" at once cannot make us send REGISTERs in a loop.
constexpr std::int64_t minimumRetryAfterMs = 2000;
constexpr std::int64_t maximumRetryAfterMs = 3600 * 1000;
// Without Retry-After, RFC 5626 section 4.5's back-off: 30 s doubling with every 503 in a row, at most
// 30 minutes.
constexpr std::int64_t serviceUnavailableBaseMs = 30 * 1000;
constexpr std::int64_t serviceUnavailableMaximumMs = 1800 * 1000;
// The pause before an attempt that got no usable answer is made again (as after a refused connection).
constexpr std::int32_t retryDelayMs = 2000;

// The Retry-After of a 503 in milliseconds within the bounds above; a number too large for any type
// counts as the longest wait. Empty without a readable Retry-After.
std::optional<std::int64_t> retryAfterMs(const tree& response) noexcept {
    const tree& header = child(child(response, "Headers"), "Retry-After");
    if (!has_attribute(header, "seconds"))
        return std::nullopt;
    const text digits = attribute(header, "seconds");
    if (digits.empty())
        return std::nullopt;
    std::int64_t seconds = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The limit is applied at every digit, so a number of any length cannot overflow: "5000"
        // runs 5, 50, 500, 3600 and stays there. The loop still goes on to the end, so that a
        // later character that is no digit makes the header unreadable.
        seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), maximumRetryAfterMs / 1000);
    }
    // "120" becomes 120000 ms, "0" is raised to 2000 ms, and a value at the limit gives 3600000
    // ms, which still fits the 32-bit delay of the timers.
    return std::clamp(seconds * 1000, minimumRetryAfterMs, maximumRetryAfterMs);
}

} // namespace

// ---- construction and lifetime

RegistrationDefault::RegistrationDefault(Shared& engine, Owner& owner)
    : IRegistration(engine),
      _stateChanged(engine.dispatcher()),
      _timers(engine.dispatcher()),
      _observer(engine),
      _owner(owner) {
    constructorBody();
}

void RegistrationDefault::constructorBody() {
    // Must come first: the trace call on the next line already writes into the slots, and
    // doToLoggingXml skips the ones that are still null.
    std::fill(std::begin(_trace.slots), std::end(_trace.slots), nullptr);
    trace("Sip::RegistrationDefault::constructorBody");
    _preferredExpires = preferredExpiresOfSettings();
    const Settings::RegistrationState& stored = engine().settings().Optional_.RegistrationState_;
    _registrationState.Rinstance = stored.Rinstance;
    _registrationState.CallId = stored.CallId;
    _registrationState.SeqNo = stored.SeqNo;
    _registrationState.RegisteredContacts = stored.RegisteredContacts;
    // Identity and Call-ID are taken from the stored state when usable, so that the registrar
    // recognises the same client after a restart; otherwise they are drawn anew.
    if (!engine().isValidRinstance(_registrationState.Rinstance.view()))
        _registrationState.Rinstance = SettingsText(engine().newRinstance().view());
    if (_registrationState.CallId.view().empty())
        _registrationState.CallId = SettingsText(engine().newCallId().view());
    if (!_registrationState.SeqNo.view().empty()) {
        // SeqNo holds the next number to use: "42" makes the first REGISTER go out with CSeq 42.
        // If the text is no number, or is 0, the counter keeps its initial value and the text is
        // rewritten to match.
        const auto seq = wholeUnsigned<std::uint32_t>(_registrationState.SeqNo.view());
        if (seq && *seq != 0)
            _cseq = *seq;
        else
            _registrationState.SeqNo = SettingsText(text(std::to_string(_cseq)));
    }
    // Without the clean-up of stale contacts the list has no use, so a stored one is dropped
    // instead of being carried along.
    if (!isUnregisterStaleContactsEnabled())
        _registrationState.RegisteredContacts = tree(shared_name("Contact-List"));
    // The hooks capture this and can lead into the state machine, so they are connected once the
    // fields they use have been filled.
    _observer.networkParametersChanged = [this] { networkParametersChanged(); };
    _observer.transportError = [this](krel::shared_ptr<const krel::error_stack> e) { onTransportError(std::move(e)); };
    _observer.registerPreSend = [this](tree& request) { registerRequestPreSend(request); };
}

RegistrationDefault::~RegistrationDefault() {
    trace("Sip::RegistrationDefault::~RegistrationDefault");
    // The timers' messages and the refresh handle lead back into this object, so they are
    // withdrawn before its members go. The presence pointer is just forgotten; the object does not
    // own it.
    _presence = nullptr;
    _timers.cancel_all();
    _refresh = krel::handle2();
    // The handle cancels the REGISTER in flight while the engine still lives (the base class lets
    // the engine go last).
    _request.reset();
    _stateChanged.cancel();
}

// ---- the interface's reads

IRegistration::State RegistrationDefault::doState() const {
    trace("Sip::RegistrationDefault::doState");
    // A refresh keeps reporting the registration it renews.
    if (_realState == State::Registering && _preState == State::Registered)
        return State::Registered;
    return _realState;
}

// Hands out a copy, so that the caller's errors survive the next reset, which empties _error.
krel::error_stack RegistrationDefault::doError() const {
    trace("Sip::RegistrationDefault::doError");
    krel::error_stack copy;
    copy.append(_error.entries());
    return copy;
}

krel::array_const_ref<char> RegistrationDefault::doLastResponseCodeAndPhrase() const {
    trace("Sip::RegistrationDefault::doLastResponseCodeAndPhrase");
    return _lastResponseCodeAndPhrase.view();
}

const tree& RegistrationDefault::doRedirectionContact() const {
    trace("Sip::RegistrationDefault::doRedirectionContact");
    return _redirectionContact;
}

std::int32_t RegistrationDefault::doActualExpires() const {
    trace("Sip::RegistrationDefault::doActualExpires");
    // Milliseconds left, unlike the lifetimes in headers, which are seconds. A deadline that has
    // passed gives 0, and a lifetime beyond about 24.8 days is cut to what 32 bits can hold.
    const std::int64_t left = _actualExpiresDeadline - monotonicNowMs();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
}

const Settings::RegistrationState& RegistrationDefault::doRegistrationState() const {
    trace("Sip::RegistrationDefault::doRegistrationState");
    return _registrationState;
}

// ---- notification and presence

void RegistrationDefault::doNotifyStateChanged(krel::auto_ptr<krel::message> message) {
    trace("Sip::RegistrationDefault::doNotifyStateChanged");
    _stateChanged.arm(std::move(message), KREL_LOCATION);
}

void RegistrationDefault::doCancelStateChanged() {
    trace("Sip::RegistrationDefault::doCancelStateChanged");
    _stateChanged.cancel();
}

// A null pointer ends the link. The presence stays the caller's, so it has to be unset here before
// it is destroyed.
void RegistrationDefault::doSetPresence(Presence* presence) {
    trace("Sip::RegistrationDefault::doSetPresence");
    _presence = presence;
    updateMyServiceStatus();
}

void RegistrationDefault::updateMyServiceStatus() {
    trace("Sip::RegistrationDefault::updateMyServiceStatus");
    // The presence document offers no service-status operations in this build; the link is kept so
    // that the status follows the registration once it does.
    if (!_presence)
        return;
}

// ---- registering and unregistering

bool RegistrationDefault::isUnregisterStaleContactsEnabled() const {
    trace("Sip::RegistrationDefault::isUnregisterStaleContactsEnabled");
    // With sip.instance the registrar recognises the client by instance and reg-id (RFC 5626) and
    // replaces its old binding by itself. Without it a changed address leaves the old contact
    // bound, so it has to be removed explicitly.
    return !engine().settings().Optional_.Capabilities.find("sip.instance");
}

// Also true when unregistering was asked for while the first REGISTER was unanswered: the answer
// that then arrives still belongs to the registration and must go to onRegisteringResponse.
bool RegistrationDefault::isRegisteringMode() const noexcept {
    return _realState == State::Registering ||
           (_realState == State::Unregistering && _preState == State::Registering);
}

// In seconds; 300 stands in when the setting is missing or unreadable.
std::int32_t RegistrationDefault::preferredExpiresOfSettings() const {
    return parseExpires(engine().settings().Optional_.PreferredRegistrationExpires.view(), 300);
}

void RegistrationDefault::doRegisterWithServer() {
    trace("Sip::RegistrationDefault::doRegisterWithServer");
    doRegisterWithServer(Hint::Foreground);
}

// The hint is kept even if nothing is sent now, because timed refreshes reuse it. While a REGISTER
// is in flight, a second call changes nothing else. From Registered this is a refresh: the state
// becomes Registering, but doState goes on reporting Registered.
void RegistrationDefault::doRegisterWithServer(Hint hint) {
    trace("Sip::RegistrationDefault::doRegisterWithServer");
    _hint = hint;
    const bool inProgress = _request.get() != nullptr;
    const bool registerNow = !(_realState == State::Registering && inProgress);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::doRegisterWithServer");
        s.add_field("State", stateText(_realState));
        s.add_field("Request In Progress", yesNo(inProgress));
        s.add_field("Register Now", yesNo(registerNow));
        s.add_field("Registered Contacts", indentedXml(_registrationState.RegisteredContacts).view());
    }
    if (!registerNow)
        return;
    // Registering without a request in flight means a retry timer is waiting. setState would
    // return at once for an unchanged state and leave that timer running, and it would send a
    // second REGISTER later; so it is cancelled here directly.
    if (_realState == State::Registering)
        cancelReregistrationAndReconnectionTimers();
    else
        setState(State::Registering);
    writeRegisterRequest();
}

// The warning is stored first because writeRegisterRequest adds it to the request. Leaving the
// state Unregistering discards it, so it does not reach a later request.
void RegistrationDefault::doUnregisterFromServer(const Warning& warning) {
    trace("Sip::RegistrationDefault::doUnregisterFromServer");
    _warning = warning;
    doUnregisterFromServer();
}

void RegistrationDefault::doUnregisterFromServer() {
    trace("Sip::RegistrationDefault::doUnregisterFromServer");
    const bool inProgress = _request.get() != nullptr;
    // This looks at the real state, not at doState: a refresh in flight counts as Registering
    // here, so its answer is awaited before the contact is removed.
    const bool unregisterNow = _realState == State::Registered || !inProgress;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::doUnregisterFromServer");
        s.add_field("State", stateText(_realState));
        s.add_field("Request In Progress", yesNo(inProgress));
        s.add_field("Unregister Now", yesNo(unregisterNow));
    }
    // Comes before the write, since writeRegisterRequest takes from the current and previous state
    // whether to send a lifetime of 0 and which contact to name.
    setState(State::Unregistering);
    // Otherwise the REGISTER in flight is answered first, and its answer starts the un-REGISTER.
    if (unregisterNow)
        writeRegisterRequest();
}

// Writes both REGISTER and un-REGISTER; the state decides which. The contact given here is not
// final: before sending, the engine calls registerRequestPreSend, which may put a stale contact in
// its place and otherwise remembers the contact as the current one.
void RegistrationDefault::writeRegisterRequest() {
    trace("Sip::RegistrationDefault::writeRegisterRequest");
    Shared& e = engine();
    const Settings& s = e.settings();
    if (auto l = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        l.message("Sip::RegistrationDefault::writeRegisterRequest");
        l.add_field("State", stateText(_realState));
    }
    const text scheme = e.sipScheme();
    krel::auto_ptr<tree> request = e.newRequest(e.currentRouteSet(), "REGISTER");
    // The Request-URI names the domain only (RFC 3261 section 10.2).
    tree uri(shared_name("Uri"));
    set_attribute(uri, "scheme", scheme);
    set_attribute(uri, "host", s.Domain.view());
    if (!s.Optional_.DomainPort.view().empty())
        set_attribute(uri, "port", s.Optional_.DomainPort.view());
    set_attribute(*request, "uri", e.formatUri(uri).view());

    tree& headers = child_add(*request, "Headers");
    if (s.Optional_.UseSameFromTagInRegisterRequests)
        set_attribute(child_add(child_add(headers, "From"), "Params"), "tag", _registrationState.Rinstance.view());
    Uri aor;
    aor.displayName = s.Optional_.UserDisplayName;
    aor.scheme = krel::stable_array<char>(scheme);
    aor.user = s.UserName;
    aor.host = s.Domain;
    aor.port = s.Optional_.DomainPort;
    aor.writeNameAddr(child_add(headers, "To"), scheme);

    const bool unregistering = _realState == State::Unregistering;
    // The string has to outlive expiresText, which is only a view into it and is used for the
    // header here and for the contact's parameter further down.
    const std::string expires = unregistering ? std::string("0") : std::to_string(_preferredExpires);
    const text expiresText(expires.data(), static_cast<std::int32_t>(expires.size()));
    child_add(headers, "Expires").data = krel::stable_array<char>(expiresText);
    if (unregistering)
        _warning.writeTo(*request);
    // One Call-ID for all REGISTERs of this registration, across restarts too, together with the
    // rising numbers from nextCSeq. A registrar may discard a REGISTER whose CSeq is not above the
    // last one under the same Call-ID.
    child_add(headers, "Call-ID").data = _registrationState.CallId;
    if (_hint == Hint::Background)
        find_header("P-hint").parser(headers, "P-hint", "background");

    // To remove an existing binding, the contact must be the one that was registered, even if the
    // local address has changed since. In the other cases the request gets our identity, as reg-id
    // or rinstance, and the lifetime chosen above.
    if (unregistering && _preState == State::Registered) {
        replaceContactAndViaWithContactToUnregister(*request, _currentContact);
    } else {
        tree& contact = firstContactAdd(*request);
        if (s.Optional_.Capabilities.find("sip.instance"))
            set_attribute(child_add(contact, "Params"), "reg-id", _registrationState.Rinstance.view());
        else
            set_attribute(child_add(child_add(contact, "Uri"), "Params"), "rinstance",
                          _registrationState.Rinstance.view());
        set_attribute(child_add(contact, "Params"), "expires", expiresText);
    }

    // Assigning destroys the previous handle, which cancels its request.
    _request = e.writeClientRequest(
        e.currentRouteSet(), std::move(request), [this] { return nextCSeq(); },
        [this](krel::auto_ptr<tree> rq, krel::auto_ptr<tree> rs) { onResponse(std::move(rq), std::move(rs)); },
        [this](krel::shared_ptr<const krel::error_stack> error) { onRequestError(std::move(error)); });
}

// Used by the retries, which have already set the state to Registering and only need the request
// itself.
void RegistrationDefault::delayedWriteRegisterRequest() {
    trace("Sip::RegistrationDefault::delayedWriteRegisterRequest");
    writeRegisterRequest();
}

// Used for a timed refresh and after a network change. It goes through doRegisterWithServer
// because the state has to move to Registering first, and it repeats the last hint.
void RegistrationDefault::reregisterWithServer() {
    trace("Sip::RegistrationDefault::reregisterWithServer");
    doRegisterWithServer(_hint);
}

std::uint32_t RegistrationDefault::nextCSeq() {
    trace("Sip::RegistrationDefault::nextCSeq");
    // Returns the number to use and stores the following one: with _cseq at 7 the request gets 7
    // and SeqNo becomes "8". A restart then goes on with 8 instead of repeating a number the
    // registrar has already seen.
    const std::uint32_t current = _cseq++;
    _registrationState.SeqNo = SettingsText(text(std::to_string(_cseq)));
    return current;
}

// ---- answers

void RegistrationDefault::onResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
    trace("Sip::RegistrationDefault::onResponse");
    if (!response)
        return;
    const bool registering = isRegisteringMode();
    const text code = attribute(*response, "code");
    // The transaction layer matches answers by branch and CSeq (RFC 3261 section 17.1.3); an answer with
    // another Call-ID is still none to this registration (section 8.1.3.3), whatever Contact it lists.
    const text ourCallId = request ? callIdOf(*request) : _registrationState.CallId.view();
    // The comparison is with the request as it was sent; the stored Call-ID serves only when no
    // request is handed in.
    if (!(callIdOf(*response) == ourCallId)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, engine().correlationId())) {
            s.message("Sip::RegistrationDefault::onResponse\nIgnoring an answer for another Call-ID.");
            s.add_field("Code", code);
            s.add_field("Call-ID", callIdOf(*response));
            s.add_field("Our Call-ID", ourCallId);
        }
        // A provisional answer with the wrong Call-ID is dropped and the wait goes on. A final one
        // has ended the transaction, so no further answer would come and the attempt has to be
        // repeated.
        if (code.empty() || code[0] == '1')
            return;
        // Its transaction is over, so the attempt is: it is made again.
        _request.reset();
        retryLater(sip_error::make(sip_error::protocol_violation), KREL_LOCATION,
                   "The registrar answered with another Call-ID.");
        return;
    }
    _lastResponseCodeAndPhrase = krel::string(code);
    _lastResponseCodeAndPhrase.push_back(' ');
    _lastResponseCodeAndPhrase.append(attribute(*response, "phrase"));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::onResponse");
        s.add_field("State", stateText(_realState));
        s.add_field("Code", _lastResponseCodeAndPhrase.view());
    }
    // Provisional answers end here with the request still in flight. The return also guarantees a
    // code of at least one character to the handlers below, which read code[0] without checking.
    if (code.empty() || code[0] == '1')
        return;
    // Cleared before the handlers run, because they may write a new REGISTER into _request;
    // clearing it afterwards would cancel that one.
    _request.reset();
    if (registering)
        onRegisteringResponse(*response, _realState);
    else
        onUnregisteringResponse(*response);
    request.reset();
}

// Handles the final answer to a REGISTER sent in registering mode. entryState is the state on
// arrival: success changes the real state to Registered halfway through, and the later steps still
// need to know whether unregistering was asked for in the meantime.
void RegistrationDefault::onRegisteringResponse(const tree& response, State entryState) {
    trace("Sip::RegistrationDefault::onRegisteringResponse");
    Shared& e = engine();
    const text code = attribute(response, "code");
    const tree& headers = child(response, "Headers");
    if (_unregisteringStaleContact) {
        // Whatever the registrar said, this entry has had its chance; the next REGISTER removes the
        // next stale entry or registers our own contact.
        removeFirstRegisteredContact();
        _unregisteringStaleContact = false;
        if (entryState != State::Unregistering)
            writeRegisterRequest();
        else
            privateReset();
        return;
    }
    if (code[0] == '2') {
        const tree& list = child(headers, "Contact-List");
        const std::int32_t index =
            indexOfMostRecentMatchingContact(list, child(headers, "Expires").data.view(), _currentContact);
        // The search returns the size of the list when nothing matches, which becomes a null
        // pointer here.
        const tree* matched = index < static_cast<std::int32_t>(list.nodes.size()) ? &list.nodes[index] : nullptr;
        // A 200 lists every binding of the address of record (RFC 3261 section 10.3, step 8): when it
        // lists some and ours is not among them, the registrar did not bind us. A 200 that lists none
        // at all still counts, as the RFC only recommends the list.
        if (!matched && list.find_node_index("Contact") >= 0 && entryState == State::Registering) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION, e.correlationId())) {
                s.message("Sip::RegistrationDefault::onRegisteringResponse\nOur contact is not among the "
                          "registrar's bindings.");
                s.add_field("Contact", indentedXml(_currentContact).view());
                s.add_field("Bindings", indentedXml(list).view());
            }
            if (isUnregisterStaleContactsEnabled())
                removeFirstRegisteredContact();
            retryLater(sip_error::make(sip_error::protocol_violation), KREL_LOCATION,
                       "Our contact is not among the registrar's bindings.");
            return;
        }
        // A success ends both series of failures, so the next trouble starts again with the full
        // number of retries and the shortest 503 wait.
        _retryCount = 0;
        _serviceUnavailableCount = 0;
        setState(State::Registered);
        // The engine gets the contact as the registrar lists it, if it does. _currentContact keeps
        // the form that was sent, which is the one an un-REGISTER names.
        e.setCurrentContact(matched ? *matched : _currentContact);
        Shared::ServiceCapabilities capabilities;
        capabilities.message = child(headers, "Allow-List").find_node_index("MESSAGE") >= 0;
        e.setServiceCapabilities(capabilities);
        // Sets the deadline that the stamp and the refresh below read through doActualExpires, so
        // it has to come before both.
        updateActualExpires(headers, matched);
        // Replaces the stamp made when sending, which assumed the lifetime asked for, by the one
        // granted.
        if (isUnregisterStaleContactsEnabled() && !_registrationState.RegisteredContacts.nodes.empty())
            stamp(_registrationState.RegisteredContacts.nodes[0], wallClockSeconds(), doActualExpires());
        // The user asked to unregister while this REGISTER was in flight. As the state is now
        // Registered, doUnregisterFromServer sends at once and names the contact that has just
        // been bound.
        if (entryState == State::Unregistering) {
            doUnregisterFromServer();
            return;
        }
        const std::int32_t remaining = doActualExpires();
        // Planned after setState, which cancels timers and refresh handle on the way out of
        // Registering; planned earlier, the refresh would be lost. With a scheduler the owner
        // decides when to refresh, otherwise our own timer does.
        if (IRegistration::RefreshScheduler* scheduler = _owner.scheduler.get())
            _refresh = scheduler->schedule(e.effectiveExpires(remaining));
        else
            postTimer([this] { reregisterWithServer(); }, e.timeoutFromExpires(remaining));
        return;
    }
    if (isUnregisterStaleContactsEnabled())
        removeFirstRegisteredContact();
    // With no current contact, the next pass through registerRequestPreSend takes the contact from
    // the request and enters it in the list again. The 423 retry below depends on that, as its
    // entry was removed just above.
    _currentContact = tree();
    e.resetCurrentContact();
    if (code == text("301")) {
        _redirectionContact = firstContactOf(response);
        setStateError(Error::make(Error::MovedPermanently), KREL_LOCATION, indentedXml(_redirectionContact).view());
    } else if (code == text("503")) {
        waitOutServiceUnavailable(response);
    } else if (code == text("423")) {
        const text minExpires = child(headers, "Min-Expires").data.view();
        // Asked with 300 and told 600, the REGISTER is repeated with 600. If the header is missing
        // or unreadable, parseExpires gives back 300, and if the registrar rejects 600 with the
        // same minimum, nothing changes either; both would loop, so they end in an error. A later
        // reset returns to the value of the settings.
        const std::int32_t next = parseExpires(minExpires, _preferredExpires);
        if (next != _preferredExpires) {
            _preferredExpires = next;
            writeRegisterRequest();
        } else {
            krel::string note("Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\n"
                              "Min-Expires: ");
            note.append(minExpires);
            setStateError(sip_error::make(sip_error::protocol_violation), KREL_LOCATION, note.view());
        }
    } else {
        onRefusal(response, code);
    }
}

// A 2xx removes the contact from the stored list and returns to NotRegistered with all traces of
// the registration cleared. A refusal leaves the entry in the list, so a later REGISTER can still
// deal with it.
void RegistrationDefault::onUnregisteringResponse(const tree& response) {
    trace("Sip::RegistrationDefault::onUnregisteringResponse");
    const text code = attribute(response, "code");
    if (code[0] == '2') {
        if (isUnregisterStaleContactsEnabled())
            removeFirstRegisteredContact();
        privateReset();
        return;
    }
    onRefusal(response, code);
}

// Final refusals that both modes treat alike.
void RegistrationDefault::onRefusal(const tree& response, text_ref code) {
    trace("Sip::RegistrationDefault::onRefusal");
    // Codes that the engine counts as unauthorized lead to a state of their own, where new
    // credentials can help. A 403 with exactly this phrase is about the server, not the
    // credentials, and becomes an error instead.
    if (engine().isUnauthorizedCode(code)) {
        if (code == text("403") && attribute(response, "phrase") == text("Forbidden SIP Server"))
            setStateError(Error::make(Error::ForbiddenSipServer), KREL_LOCATION, text());
        else
            setState(State::Unauthorized);
        return;
    }
    krel::string printed;
    write_message(printed, response,
                  engine().settings().Optional_.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
    krel::string note;
    // The answer is printed into the error note with the carriage return of each line end removed;
    // one that stands alone is kept. So "a\r\nb" becomes "a\nb".
    const text p = printed.view();
    for (std::int32_t i = 0; i < p.size(); ++i)
        if (!(p[i] == '\r' && i + 1 < p.size() && p[i + 1] == '\n'))
            note.push_back(p[i]);
    setStateError(sip_error::make(sip_error::general), KREL_LOCATION, note.view());
}

void RegistrationDefault::retryLater(const krel::error_value& error, const krel::location& where, text_ref note) {
    trace("Sip::RegistrationDefault::retryLater");
    krel::error_stack errors;
    errors.push(error, where, note);
    retryLater(errors);
}

void RegistrationDefault::retryLater(const krel::error_stack& errors) {
    trace("Sip::RegistrationDefault::retryLater");
    // An agent that schedules its own refreshes also decides about retries; an un-REGISTER is not
    // repeated behind the user's back.
    const bool retry = !_owner.scheduler && _realState == State::Registering && _retryCount < 3;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::retryLater");
        s.add_field("State", stateText(_realState));
        s.add_field("Retry", yesNo(retry));
        s.add_field("Error", errors);
    }
    // Where no retry is due, the failure becomes final and the owner sees the state Error. Three
    // retries in a row are made; the fourth failure finds _retryCount at 3.
    if (!retry) {
        setStateError(errors);
        return;
    }
    ++_retryCount;
    // privateReset clears the last code and phrase, which should stay readable during the pause,
    // so they are carried over it. The order matters further on too: the reset goes to
    // NotRegistered, then the state becomes Registering again, and the timer is posted last
    // because each of these steps would cancel it.
    const krel::string last = _lastResponseCodeAndPhrase;
    privateReset();
    setState(State::Registering);
    _lastResponseCodeAndPhrase = last;
    postTimer([this] { delayedWriteRegisterRequest(); }, retryDelayMs);
}

void RegistrationDefault::waitOutServiceUnavailable(const tree& response) {
    trace("Sip::RegistrationDefault::waitOutServiceUnavailable");
    // The transport moves to another address of the registrar by itself when one is left that has not
    // failed lately (RFC 3263 section 4.3); a 503 that reaches us came from the last one, so we wait as
    // it asks (RFC 3261 section 21.5.4) and register again.
    std::int64_t waitMs = 0;
    if (const std::optional<std::int64_t> asked = retryAfterMs(response)) {
        waitMs = *asked;
    } else {
        // The wait doubles with each 503 in a row: 30, 60, 120, 240, 480 and 960 seconds, then
        // 1920, which is cut to 1800. Limiting the doublings to 6 keeps the shift within range
        // however long the series gets.
        const std::int32_t doublings = std::min(_serviceUnavailableCount, 6);
        waitMs = std::min(serviceUnavailableBaseMs << doublings, serviceUnavailableMaximumMs);
    }
    // Raised after the wait is computed, so that the first 503 gets the base wait. Answers with a
    // Retry-After count as well, so one that comes later without it starts from a longer wait.
    ++_serviceUnavailableCount;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::waitOutServiceUnavailable\nWaiting for next registration attempt...");
        s.add_formatted_field("Wait", "%{} ms", waitMs);
    }
    // The registrar answered, so the connection is sound: the count of retries after lost
    // connections starts again.
    _retryCount = 0;
    // Same sequence as in retryLater: save the code, reset, return to Registering, restore, then
    // plan the next attempt, so that the reset cannot cancel it. Unlike there, no limit applies to
    // the number of attempts.
    const krel::string last = _lastResponseCodeAndPhrase;
    privateReset();
    setState(State::Registering);
    _lastResponseCodeAndPhrase = last;
    const std::int32_t delay = static_cast<std::int32_t>(waitMs);
    if (IRegistration::RefreshScheduler* scheduler = _owner.scheduler.get())
        _refresh = scheduler->schedule(delay);
    else
        postTimer([this] { delayedWriteRegisterRequest(); }, delay);
}

// Called when a request ended without an answer. The checks go from special to general: a removal
// that timed out, a REGISTER that timed out, failures of the connection, which onTransportError
// handles, and last the rest.
void RegistrationDefault::onRequestError(krel::shared_ptr<const krel::error_stack> error) {
    trace("Sip::RegistrationDefault::onRequestError");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::onRequestError");
        s.add_field("State", stateText(_realState));
        s.add_field("Error", *error);
    }
    // The transaction is over, so the handle is dropped before any branch writes a new request
    // into it.
    _request.reset();
    if (error->contains(sip_error::make(sip_error::transaction_timed_out)) && _unregisteringStaleContact &&
        isRegisteringMode()) {
        // A registrar that does not answer the removal will not answer the next one either; our own
        // registration matters more than the clean-up.
        _registrationState.RegisteredContacts.nodes.clear();
        _unregisteringStaleContact = false;
        writeRegisterRequest();
        return;
    }
    if (error->contains(sip_error::make(sip_error::transaction_timed_out)) && _realState == State::Registering) {
        // Over datagrams an answer too large to frame is dropped like a lost one, and the REGISTER times
        // out: it is tried again after the pause other failures get rather than given up for good.
        retryLater(*error);
        return;
    }
    const krel::error_value cannotConnect(krel::network::socket_error::cannot_connect,
                                          krel::network::socket_error::domain());
    // A channel that could not frame what the registrar sent (an oversized or ill-formed message) has
    // ended like a lost connection; its report follows too.
    if (error->contains(sip_error::make(sip_error::transport_disconnected)) ||
        error->contains(sip_error::make(sip_error::transport_failback_attempt)) || error->contains(cannotConnect) ||
        error->contains(sip_error::make(sip_error::protocol_violation)))
        return; // the transport error that follows decides
    // What is left is final, for example an un-REGISTER that timed out.
    setStateError(*error);
}

void RegistrationDefault::onTransportError(krel::shared_ptr<const krel::error_stack> error) {
    trace("Sip::RegistrationDefault::onTransportError");
    Shared& e = engine();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        s.message("Sip::RegistrationDefault::onTransportError");
        s.add_field("State", stateText(_realState));
        s.add_field("Error", *error);
    }
    // A failback is treated as a lost connection and, unlike the other errors, is retried here
    // even if the owner schedules the refreshes.
    const bool failback = error->contains(sip_error::make(sip_error::transport_failback_attempt));
    const bool connectionLost = failback || error->contains(sip_error::make(sip_error::transport_disconnected));
    // The channel gave up on a message it could not frame (too large, ill-formed) and closed: the
    // registrar may answer the next REGISTER properly, so it is retried after the pause a refused
    // connection gets, not at once (the same answer would come straight back).
    const bool unframed = error->contains(sip_error::make(sip_error::protocol_violation));
    bool retry = false;
    // A retry makes sense only while registering or registered. An un-REGISTER that loses its
    // connection is not repeated and ends in the error state below.
    if ((!_owner.scheduler || failback) && (_realState == State::Registering || _realState == State::Registered)) {
        if (connectionLost || unframed) {
            retry = _retryCount < 3;
        } else {
            // The transport is read from the first route, either as a URI parameter or as an
            // attribute of the URI. Over UDP there is no connection to set up again, so these
            // errors are not retried; over the others a refused connection is, up to three times.
            const tree& first = child(e.settings().RouteSet, "Route");
            const text transport = attribute(child(child(first, "Uri"), "Params"), "transport");
            const text transportAttribute = attribute(child(first, "Uri"), "transport");
            const bool udp = transport == text("udp") || transportAttribute == text("udp");
            if (!udp)
                retry = error->contains(krel::error_value(krel::network::socket_error::cannot_connect,
                                                          krel::network::socket_error::domain())) &&
                        _retryCount < 3;
        }
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        s.message("Sip::RegistrationDefault::onTransportError");
        s.add_field("State", stateText(_realState));
        s.add_field("Retry", yesNo(retry));
        s.add_field("Error", *error);
    }
    if (retry) {
        ++_retryCount;
        privateReset();
        setState(State::Registering);
        // After a lost connection the REGISTER goes out at once, which also opens a new
        // connection. A refused connection or an unreadable message would most likely recur
        // immediately, so these wait two seconds.
        if (connectionLost) {
            writeRegisterRequest();
        } else {
            postTimer([this] { delayedWriteRegisterRequest(); }, retryDelayMs);
            if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId()))
                s.message("Sip::RegistrationDefault::onTransportError\nWaiting for next registration attempt...");
        }
        return;
    }
    // Without a registration in progress or in place, a transport error concerns other traffic and
    // leaves the state as it is.
    if (_realState != State::NotRegistered)
        setStateError(*error);
}

void RegistrationDefault::networkParametersChanged() {
    trace("Sip::RegistrationDefault::networkParametersChanged");
    // With a request possibly under way on the old network, or an owner that plans the refreshes
    // itself, the decision is left to the owner: the state becomes Error and nothing is repeated
    // here.
    const bool unstable = _realState == State::Registering || _realState == State::Unregistering;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::networkParametersChanged");
        s.add_field("State", stateText(_realState));
        s.add_field("Unstable", yesNo(unstable));
        s.add_field("Registered Contacts", indentedXml(_registrationState.RegisteredContacts).view());
    }
    if (unstable || _owner.scheduler) {
        setStateError(sip_error::make(sip_error::general), KREL_LOCATION,
                      "Network parameters changed while in unstable state.");
        return;
    }
    if (_realState == State::Registered) {
        // The registration is given up locally and made again by a timer with no delay, so the
        // REGISTER is written from the dispatcher and not inside the engine's callback. If the
        // address has changed and clean-up is on, registerRequestPreSend first removes the old
        // contact, which is still in the list.
        setState(State::NotRegistered);
        cancelTimers();
        postTimer([this] { reregisterWithServer(); }, 0);
    }
}

// ---- state

void RegistrationDefault::setState(State next) {
    trace("Sip::RegistrationDefault::setState");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::setState");
        s.add_field("Current State", stateText(_realState));
        s.add_field("Next State", stateText(next));
    }
    // A call with the present state does nothing at all: no timers are cancelled and no
    // notification is posted. Callers that need these effects have to ask for them, as
    // doRegisterWithServer does.
    if (next == _realState)
        return;
    trace("Sip::RegistrationDefault::leavingState");
    // Timers and refreshes belong to the state in which they were planned. A new one must
    // therefore be posted after the change of state, not before.
    if (_realState == State::Registering || _realState == State::Registered || _realState == State::Unregistering)
        cancelReregistrationAndReconnectionTimers();
    if (_realState == State::Unregistering)
        _warning = Warning();
    trace(IRegistration::stateName(_realState));
    // Both fields change together, before the notification and the presence update, since doState
    // and isRegisteringMode judge by the pair.
    _preState = _realState;
    _realState = next;
    trace(IRegistration::stateName(_realState));
    _stateChanged.post();
    trace("Sip::RegistrationDefault::enteredState");
    updateMyServiceStatus();
    // Nothing may go on in the error state: a request in flight is cancelled, so a late answer
    // cannot revive the registration.
    if (_realState == State::Error) {
        cancelReregistrationAndReconnectionTimers();
        _request.reset();
    }
    // The engine is told what doState reports, so a refresh, which runs through Registering, does
    // not make it look unregistered for a moment.
    engine().setRegistered(doState() == State::Registered);
}

// The first error is kept: once in the error state, further ones are dropped until a reset. The
// entries are added before the state changes, so that they are there when the owner is notified.
void RegistrationDefault::setStateError(const krel::error_stack& errors) {
    trace("Sip::RegistrationDefault::setStateError");
    if (_realState == State::Error)
        return;
    _error.append(errors.entries());
    setState(State::Error);
}

void RegistrationDefault::setStateError(const krel::error_value& error, const krel::location& where, text_ref note) {
    trace("Sip::RegistrationDefault::setStateError");
    if (_realState == State::Error)
        return;
    _error.push(error, where, note);
    setState(State::Error);
}

// Stops both ways of coming back later: our own timers and the refresh planned with the owner's
// scheduler, which is given up by replacing its handle.
void RegistrationDefault::cancelReregistrationAndReconnectionTimers() {
    trace("Sip::RegistrationDefault::cancelReregistrationAndReconnectionTimers");
    cancelTimers();
    _refresh = krel::handle2();
}

template <class F> void RegistrationDefault::postTimer(F&& run, std::int32_t delayMs) {
    ++_timersPending;
    // The count goes down before the action runs, because the action may itself cancel or post
    // timers. reregisterWithServer, for one, ends in cancelTimers; with a count still at 1 that
    // would walk the queue for nothing, and a later decrement would take it to -1.
    _timers.post_delayed(krel::make_message([this, run = std::forward<F>(run)] {
                             --_timersPending;
                             run();
                         }),
                         delayMs);
}

// Cancelling through the dispatcher walks its whole queue, which every refresh of every account would
// pay twice; most of the time nothing of ours is waiting.
void RegistrationDefault::cancelTimers() {
    if (_timersPending == 0)
        return;
    _timers.cancel_all();
    // Cancelled messages do not run and so do not count themselves down.
    _timersPending = 0;
}

// Returns to NotRegistered and forgets everything about the current attempt. The identity, the
// Call-ID, the sequence number, the stored contacts and the two failure counts are kept: retries
// pass through here and would otherwise never reach their limit.
void RegistrationDefault::privateReset() {
    trace("Sip::RegistrationDefault::privateReset");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId()))
        s.message("Sip::RegistrationDefault::privateReset");
    _error = krel::error_stack();
    setState(State::NotRegistered);
    // setState has just noted the state that was left; it is overwritten so that nothing of the
    // old registration shows through.
    _preState = State::NotRegistered;
    _unregisteringStaleContact = false;
    _lastResponseCodeAndPhrase.clear();
    engine().resetCurrentContact();
    _currentContact = tree();
    _redirectionContact = tree();
    _preferredExpires = preferredExpiresOfSettings();
    // A deadline of now makes doActualExpires report 0.
    _actualExpiresDeadline = monotonicNowMs();
    _warning = Warning();
    _refresh = krel::handle2();
    _request.reset();
}

void RegistrationDefault::privateReset(const Settings::RegistrationState& stored) {
    trace("Sip::RegistrationDefault::privateReset");
    privateReset();
    adoptRecordIdentifiers(stored);
}

// Takes over another stored record by the rules of the constructor: an unusable identity or an
// empty Call-ID is replaced by a new one, and the contact list is kept only if clean-up is on.
void RegistrationDefault::adoptRecordIdentifiers(const Settings::RegistrationState& stored) {
    trace("Sip::RegistrationDefault::adoptRecordIdentifiers");
    Shared& e = engine();
    _registrationState.Rinstance = e.isValidRinstance(stored.Rinstance.view())
                                       ? stored.Rinstance
                                       : SettingsText(e.newRinstance().view());
    _registrationState.CallId =
        stored.CallId.view().empty() ? SettingsText(e.newCallId().view()) : stored.CallId;
    // An empty SeqNo leaves counter and text as they are. Otherwise the text is written back from
    // the counter: "007" sets the counter to 7 and is stored as "7", while an unreadable text is
    // replaced by the present number.
    if (!stored.SeqNo.view().empty()) {
        const auto seq = wholeUnsigned<std::uint32_t>(stored.SeqNo.view());
        if (seq && *seq != 0)
            _cseq = *seq;
        _registrationState.SeqNo = SettingsText(text(std::to_string(_cseq)));
    }
    _registrationState.RegisteredContacts =
        isUnregisterStaleContactsEnabled() ? stored.RegisteredContacts : tree(shared_name("Contact-List"));
}

void RegistrationDefault::doReset(const Settings::RegistrationState& stored) {
    trace("Sip::RegistrationDefault::doReset");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId()))
        s.message("Sip::RegistrationDefault::doReset");
    // The notification is disarmed first, because the reset changes the state and would otherwise
    // announce a change the owner has asked for itself.
    doCancelStateChanged();
    privateReset(stored);
    _retryCount = 0;
    _serviceUnavailableCount = 0;
}

void RegistrationDefault::doReset() {
    trace("Sip::RegistrationDefault::doReset");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId()))
        s.message("Sip::RegistrationDefault::doReset");
    doCancelStateChanged();
    privateReset();
    // Cleared here and not in privateReset, since the automatic retries use that too and must keep
    // counting.
    _retryCount = 0;
    _serviceUnavailableCount = 0;
}

void RegistrationDefault::updateActualExpires(const tree& headers, const tree* matched) {
    trace("Sip::RegistrationDefault::updateActualExpires");
    // The registrar's value for our contact goes before the Expires header, and that before what
    // was asked for. With 300 asked, 600 in the header and 120 on the contact, the registration
    // runs out in 120 seconds.
    std::int32_t seconds = parseExpires(child(headers, "Expires").data.view(), _preferredExpires);
    if (matched)
        seconds = parseExpires(headerParam(*matched, "expires"), seconds);
    _actualExpiresDeadline = monotonicNowMs() + static_cast<std::int64_t>(seconds) * 1000;
}

// ---- registered contacts

bool RegistrationDefault::isSameContact(const tree& a, const tree& b) noexcept {
    const tree& ua = child(a, "Uri");
    const tree& ub = child(b, "Uri");
    // Address and user have to agree before the identity is looked at, so the same client on a new
    // host or port counts as a different contact. That is what makes the old entry stale.
    for (const char* part : {"scheme", "user", "host", "port"})
        if (!(attribute(ua, part) == attribute(ub, part)))
            return false;
    // If reg-id and instance are present and equal on both sides, that settles it. Otherwise the
    // rinstance values decide, and two contacts that both lack one count as the same.
    const text regIdA = headerParam(a, "reg-id");
    const text instanceA = headerParam(a, "+sip.instance");
    if (!regIdA.empty() && !instanceA.empty() && regIdA == headerParam(b, "reg-id") &&
        instanceA == headerParam(b, "+sip.instance"))
        return true;
    return uriParam(a, "rinstance") == uriParam(b, "rinstance");
}

// Reads the stamp that stamp() writes, start and lifetime in seconds joined by a plus sign. With
// "1000+300" the contact has run out at 1301 but not yet at 1300. A plain number, more than one
// plus sign or an unreadable part is no stamp, and the contact counts as still bound.
bool RegistrationDefault::hasRunOut(const tree& contact, std::uint64_t nowSeconds) noexcept {
    const text stampText = headerParam(contact, "expires");
    std::int32_t plus = -1;
    for (std::int32_t i = 0; i < stampText.size(); ++i) {
        if (stampText[i] != '+')
            continue;
        if (plus >= 0)
            return false; // three parts or more
        plus = i;
    }
    if (plus < 0)
        return false;
    const auto start = wholeUnsigned<std::uint64_t>(trim(stampText.sub(0, plus)));
    const auto lifetime = wholeUnsigned<std::uint64_t>(trim(stampText.sub(plus + 1)));
    if (!start || !lifetime)
        return false;
    // Unsigned on purpose: a stamp from the future (the clock was set back) counts as run out.
    return *lifetime < nowSeconds - *start;
}

// The stamp takes the place of the expires parameter in the stored entry, so that value must not
// be sent as it is; replaceContactAndViaWithContactToUnregister overwrites it. Parts of a second
// are dropped: at 1000 with 299500 ms left it is "1000+299".
void RegistrationDefault::stamp(tree& contact, std::uint64_t nowSeconds, std::int64_t lifetimeMs) {
    const std::string value = std::to_string(nowSeconds) + "+" + std::to_string(lifetimeMs / 1000);
    set_attribute(child_add(contact, "Params"), "expires", text(value.data(), static_cast<std::int32_t>(value.size())));
}

// Does nothing on an empty list, so that callers need not check.
void RegistrationDefault::removeFirstRegisteredContact() {
    tree& list = _registrationState.RegisteredContacts;
    if (!list.nodes.empty())
        list.remove_node(0);
}

void RegistrationDefault::registeredContactsRemoveExpired() {
    trace("Sip::RegistrationDefault::registeredContactsRemoveExpired");
    tree& list = _registrationState.RegisteredContacts;
    const std::uint64_t now = wallClockSeconds();
    // Goes from the end to the front, as removing an entry shifts those behind it. A contact whose
    // lifetime is over has been dropped by the registrar as well and needs no un-REGISTER.
    for (std::int32_t i = static_cast<std::int32_t>(list.nodes.size()) - 1; i >= 0; --i) {
        if (!hasRunOut(list.nodes[i], now))
            continue;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
            s.message("Sip::RegistrationDefault::registeredContactsRemoveExpired\nRemoving stale but expired contact:");
            s.add_field("Contact", indentedXml(list.nodes[i]).view());
        }
        list.remove_node(i);
    }
}

void RegistrationDefault::registerRequestPreSend(tree& request) {
    trace("Sip::RegistrationDefault::registerRequestPreSend");
    tree& contact = firstContactAdd(request);
    if (!isRegisteringMode())
        return; // un-REGISTERs pass unchanged
    // Comes before the entries are counted, so that no request is spent on a contact that has
    // already lapsed.
    registeredContactsRemoveExpired();
    tree& list = _registrationState.RegisteredContacts;
    const std::size_t n = list.nodes.size();
    // An empty _currentContact has no name, so this tells whether a contact has been chosen since
    // the last reset.
    const bool haveCurrent = _currentContact.name.view() == text("Contact");
    // One stale contact is removed per REGISTER, and its answer triggers the next one. With A and
    // B stored and C as our contact, the first request removes A, the second removes B, and the
    // third, finding the list empty, adds C and registers it. A single entry is stale unless it
    // matches both the request's contact and the current one, if there is one.
    const bool stale = n >= 2 || (n == 1 && ((haveCurrent && !isSameContact(list.nodes[0], _currentContact)) ||
                                             !isSameContact(list.nodes[0], contact)));
    _unregisteringStaleContact = stale;
    if (stale) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
            s.message("Sip::RegistrationDefault::registerRequestPreSend\nUnregistering a stale contact:");
            s.add_field("Contact", indentedXml(list.nodes[0]).view());
        }
        const tree first(list.nodes[0]);
        replaceContactAndViaWithContactToUnregister(request, first);
        return;
    }
    const bool cleanUp = isUnregisterStaleContactsEnabled();
    // An ordinary refresh ends here: contact and list entry are already in place, and the answer
    // will renew the stamp.
    if (haveCurrent && (!cleanUp || n != 0))
        return;
    _currentContact = contact;
    if (cleanUp && n == 0)
        list.add_node(contact);
    if (cleanUp) {
        // Stamped before any answer is there, with the lifetime asked for. Should the answer get
        // lost, the entry still records a contact that the registrar may have bound, and for how
        // long.
        const std::int32_t seconds =
            parseExpires(child(child(request, "Headers"), "Expires").data.view(), 300);
        stamp(list.nodes[0], wallClockSeconds(), static_cast<std::int64_t>(seconds) * 1000);
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::RegistrationDefault::registerRequestPreSend\nRegistering with the following contact:");
        s.add_field("Contact", indentedXml(_currentContact).view());
    }
}

void RegistrationDefault::replaceContactAndViaWithContactToUnregister(tree& request, const tree& contact) {
    trace("Sip::RegistrationDefault::replaceContactAndViaWithContactToUnregister");
    tree& headers = child_add(request, "Headers");
    // With this setting the Via names the old contact's host and port too, so the removal appears
    // to come from the address that was registered.
    if (engine().settings().Optional_.UseStaleViaWhenUnregisteringStaleContact) {
        tree& via = child_add(child_add(headers, "Via-List"), "Via");
        const tree& uri = child(contact, "Uri");
        set_attribute(via, "host", attribute(uri, "host"));
        set_attribute(via, "port", attribute(uri, "port"));
    }
    // Works on a copy, as the caller may pass _currentContact, which has to keep its parameters.
    // The copy replaces the request's contact as a whole, and its expires, possibly a stamp,
    // becomes "0".
    tree copy(contact);
    set_attribute(child_add(copy, "Params"), "expires", "0");
    tree& target = child_add(child_add(headers, "Contact-List"), "Contact");
    target = std::move(copy);
    child_add(headers, "Expires").data = krel::stable_array<char>("0");
}

// Finds our binding in the registrar's list and returns its position, or the size of the list if
// there is none. Contacts with our key come first, then those without any key, in each group the
// one with the longest lifetime. With ours at 100 and 300 seconds and a keyless one at 200, the
// one at 300 is chosen.
std::int32_t RegistrationDefault::indexOfMostRecentMatchingContact(const tree& contactList, text_ref expiresHeader,
                                                                   const tree& ourContact) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::RegistrationDefault::findMostRecentMatchingContact");
    trace("Sip::RegistrationDefault::indexOfMostRecentMatchingContact");
    const std::int32_t fallbackExpires = parseExpires(expiresHeader, _preferredExpires);
    // The way of comparing follows the contact as it was sent: if it carries an instance, reg-id
    // and instance must both match, otherwise the rinstance of the URI.
    const text instance = headerParam(ourContact, "+sip.instance");
    const bool instanceMode = !instance.empty();
    const text key = instanceMode ? headerParam(ourContact, "reg-id") : uriParam(ourContact, "rinstance");
    std::int32_t best = -1, bestExpires = 0, fallback = -1, fallbackBest = 0;
    std::int32_t count = 0, keyless = 0, onlyKeyless = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(contactList.nodes.size()); ++i) {
        const tree& c = contactList.nodes[i];
        if (!(c.name.view() == text("Contact")))
            continue;
        ++count;
        const text value = instanceMode ? headerParam(c, "reg-id") : uriParam(c, "rinstance");
        const std::int32_t e = parseExpires(headerParam(c, "expires"), fallbackExpires);
        if (value == key && (!instanceMode || headerParam(c, "+sip.instance") == instance)) {
            // The test for a negative position lets the first match in even if its lifetime is 0;
            // after that only a longer one replaces it.
            if (best < 0 || e > bestExpires) {
                best = i;
                bestExpires = e;
            }
        } else if (!has_attribute(child(child(c, "Uri"), "Params"), "rinstance") &&
                   !has_attribute(child(c, "Params"), "reg-id") && !has_attribute(child(c, "Params"), "+sip.instance")) {
            // A registrar that drops the parameters it does not know returns our binding without its
            // key; one that carries another installation's key is that installation's binding.
            ++keyless;
            if (keyless == 1)
                onlyKeyless = i;
            // A registrar may shorten the lifetime asked for, so a keyless contact with a longer
            // one is probably not ours. Asked for 300, one at 200 is a candidate and one at 600 is
            // not.
            if (e <= _preferredExpires && (fallback < 0 || e > fallbackBest)) {
                fallback = i;
                fallbackBest = e;
            }
        }
    }
    if (best >= 0)
        return best;
    if (fallback >= 0)
        return fallback;
    // If the list holds a single contact and it has no key, it is accepted even with a longer
    // lifetime than asked for, as there is nothing to confuse it with.
    if (count == 1 && keyless == 1)
        return onlyKeyless;
    return static_cast<std::int32_t>(contactList.nodes.size());
}

// ---- diagnostics

void RegistrationDefault::doToLoggingXml(tree& node) const {
    trace("Sip::RegistrationDefault::doToLoggingXml");
    const auto put = [&node](const char* name, text value) { set_attribute(node, name, value); };
    const auto number = [](std::int64_t v) { return std::to_string(v); };
    const auto view = [](const std::string& s) { return text(s.data(), static_cast<std::int32_t>(s.size())); };
    put("State", stateText(_realState));
    put("PrevState", stateText(_preState));
    put("StateChanged", text(std::string_view(_stateChanged.text())));
    put("CodePhrase", _lastResponseCodeAndPhrase.view());
    put("Expires", view(number(_preferredExpires)));
    const std::int32_t left = doActualExpires();
    // Prints milliseconds as seconds with three decimals. The remainder is padded on the left:
    // 12045 gives "12.045", where plain joining would give "12.45". The padding relies on
    // doActualExpires not returning a negative value.
    std::string millis = number(left % 1000);
    millis.insert(0, 3 - millis.size(), '0');
    put("ActualExpires", view(number(left / 1000) + "." + millis));
    put("Hint", text(std::string_view(IRegistration::hintName(_hint))));
    put("SeqNo", view(number(_cseq)));
    put("RequestInProgress", yesNo(_request.get() != nullptr));
    put("RetryCount", view(number(_retryCount)));
    // A copy is renamed for the output, because the name of _currentContact is what
    // registerRequestPreSend checks.
    tree current(_currentContact);
    current.name = shared_name("CurrentContact");
    node.add_node(std::move(current));
    tree redirection(_redirectionContact);
    redirection.name = shared_name("RedirectionContact");
    node.add_node(std::move(redirection));
    _registrationState.toLoggingXml(node.add_node(shared_name("RegistrationState")));
    krel::string errors;
    _error.to_string(errors);
    node.add_node(shared_name("Error")).data = krel::stable_array<char>(errors.view());
    tree& history = node.add_node(shared_name("ExecutionHistory"));
    // Slots that have not been written yet are null and are left out.
    for (std::int32_t i = 0; i < _trace.size(); ++i)
        if (const char* name = _trace.at(i))
            history.add_node(shared_name("I")).data = krel::stable_array<char>(text(std::string_view(name)));
}

} // namespace Sip
