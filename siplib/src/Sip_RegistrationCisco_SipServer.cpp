// One registrar of the registration with active, standby and fallback servers: its four requests
// (register, unregister, keep-alive ping, token REFER) and the one result each of them gives.

#include "Sip_RegistrationCisco.h"

#include <algorithm>
#include <limits>

#include "Sip_Shared.h"
#include "Sip_Shared_Uri.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip/sip_feature_tags.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

// The longest wait a registrar may impose before the next token request, in seconds.
constexpr std::int32_t maxRetryAfterSeconds = 600;

// Returns what krel::format writes as a value, so that a call can stand inside a larger
// expression. Callers take the view of the temporary directly in an argument list, where it lives
// until that call ends; a view kept in a variable beyond the statement would dangle.
template <class... Args> krel::string formatted(text_ref format, const Args&... args) {
    krel::string out;
    krel::format(out, format, args...);
    return out;
}

krel::string errorText(const krel::error_stack& error) {
    krel::string out;
    error.to_string(out);
    return out;
}

// The length test comes first so that an answer without a code is not indexed; it counts as
// neither 1xx nor 2xx and is then handled as a final answer that did not succeed.
bool startsWith(text_ref code, char c) {
    return !code.empty() && code[0] == c;
}

// Creates the path down to the Contact where it is missing. A REGISTER comes through here twice,
// for the identity and for expires, and a ping a third time for its keep-alive parameter; all of
// them must land in one Contact.
tree& contactOf(tree& request) {
    return child_add(child_add(child_add(request, "Headers"), "Contact-List"), "Contact");
}

} // namespace

// The text after the switch is for a value outside the enumeration. With no default branch,
// compilers that check switches over enumerations can warn when a new enumerator has no name here.
const char* RegistrationCisco::SipServer::resultName(RegisterResult result) noexcept {
    switch (result) {
    case RegisterResult::Ok: return "Ok";
    case RegisterResult::Unauthorized: return "Unauthorized";
    case RegisterResult::Error: return "Error";
    case RegisterResult::Timeout: return "Timeout";
    }
    return "!!!";
}

const char* RegistrationCisco::SipServer::resultName(RequestTokenResult result) noexcept {
    switch (result) {
    case RequestTokenResult::Token: return "Token";
    case RequestTokenResult::TryLater: return "Try Later";
    case RequestTokenResult::Error: return "Error";
    }
    return "!!!";
}

// The Call-ID is drawn once per object and kept for its REGISTERs, whichever of the three kinds
// they are. Each kind of request has its own slot, with its handle, its callback and its source of
// posted results, so that a ping can run beside a registration without one overwriting the other.
RegistrationCisco::SipServer::SipServer(Shared& engine, const tree& routeSet)
    : _engine(engine), _routeSet(routeSet), _callId(engine.newCallId()), _register(engine.dispatcher()),
      _unregister(engine.dispatcher()), _ping(engine.dispatcher()), _requestToken(engine.dispatcher()) {
    // A stored instance value that the engine accepts is used again, so that the registrar sees
    // the contact it already knows; otherwise a new one is drawn. findOwnContact later compares
    // the registrar's contacts with this value.
    const SettingsText& stored = engine.settings().Optional_.RegistrationState_.Rinstance;
    _rinstance = engine.isValidRinstance(stored.view()) ? krel::string(stored.view()) : engine.newRinstance();
}

RegistrationCisco::SipServer::~SipServer() = default;

// The identity sits in one of two places: with the sip.instance capability it is the reg-id
// parameter of the Contact header, without it the rinstance parameter of the contact's URI.
// findOwnContact reads the same two places, so a change here has to be made there too.
void RegistrationCisco::SipServer::fillContactIdentity(tree& request) {
    tree& contact = contactOf(request);
    if (_engine.settings().Optional_.Capabilities.find("sip.instance"))
        set_attribute(child_add(contact, "Params"), "reg-id", _rinstance.view());
    else
        set_attribute(child_add(child_add(contact, "Uri"), "Params"), "rinstance", _rinstance.view());
}

// The Request-URI of a REGISTER names the domain without a user (RFC 3261 section 10.2); the
// account itself goes into To. The token REFER is addressed in the same way.
void RegistrationCisco::SipServer::writeRequestUri(tree& request) {
    const Settings& s = _engine.settings();
    tree uri(shared_name("Uri"));
    set_attribute(uri, "scheme", _engine.sipScheme());
    set_attribute(uri, "host", s.Domain.view());
    if (!s.Optional_.DomainPort.empty())
        set_attribute(uri, "port", s.Optional_.DomainPort.view());
    set_attribute(request, "uri", _engine.formatUri(uri).view());
}

// To carries the address of record, that is, the account whose bindings the request is about. It
// is built from the settings each time, so a changed display name or port shows in the next
// request.
void RegistrationCisco::SipServer::writeTo(tree& request) {
    const Settings& s = _engine.settings();
    Uri account;
    account.displayName = s.Optional_.UserDisplayName;
    account.user = s.UserName;
    account.host = s.Domain;
    account.port = s.Optional_.DomainPort;
    account.writeNameAddr(child_add(child_add(request, "Headers"), "To"), _engine.sipScheme());
}

// Common body of the register, unregister and ping requests; the caller picks the lifetime as
// text. It is written twice, as the Expires header and as the contact's expires parameter, and the
// two must agree because a registrar gives the parameter precedence over the header.
void RegistrationCisco::SipServer::fillRegisterRequest(tree& request, text_ref expires) {
    writeRequestUri(request);
    tree& headers = child_add(request, "Headers");
    // With this setting the From tag is the instance value, so it stays the same from one REGISTER
    // to the next instead of changing with each request.
    if (_engine.settings().Optional_.UseSameFromTagInRegisterRequests)
        set_attribute(child_add(child_add(headers, "From"), "Params"), "tag", _rinstance.view());
    writeTo(request);
    child_add(headers, "Expires").data = krel::stable_array<char>(expires);
    // The REGISTERs of this object share one Call-ID and, through send, one rising CSeq. A
    // registrar uses the pair to tell a newer request from one that arrives late, so neither may
    // be restarted without the other.
    child_add(headers, "Call-ID").data = krel::stable_array<char>(_callId.view());
    fillContactIdentity(request);
    set_attribute(child_add(contactOf(request), "Params"), "expires", expires);
}

// Hands the request to the engine and turns the two member pointers into handlers. These capture
// this bare, so the returned handle has to be kept in the slot of the request: destroying it
// cancels the request, and with it the calls into this object.
krel::auto_ptr<Shared::ClientRequestId> RegistrationCisco::SipServer::send(
    const tree& routes, krel::auto_ptr<tree> request, bool refer,
    void (SipServer::*onResponse)(krel::auto_ptr<tree>, krel::auto_ptr<tree>),
    void (SipServer::*onError)(krel::shared_ptr<const krel::error_stack>)) {
    // The number is drawn when the engine asks for it, not when the request is built. REGISTERs
    // and REFERs count apart, because a REFER has a Call-ID of its own and starts again at 1.
    Shared::CSeqProvider cseq = refer ? Shared::CSeqProvider([this] { return _referSequence++; })
                                      : Shared::CSeqProvider([this] { return _registerSequence++; });
    return _engine.writeClientRequest(
        routes, std::move(request), std::move(cseq),
        [this, onResponse](krel::auto_ptr<tree> rq, krel::auto_ptr<tree> rs) { (this->*onResponse)(std::move(rq), std::move(rs)); },
        [this, onError](krel::shared_ptr<const krel::error_stack> e) { (this->*onError)(std::move(e)); });
}

void RegistrationCisco::SipServer::writeRegisterRequest() {
    // The registrar is whichever server the engine's current route set leads to: the owner points it
    // at this server first, so that the engine's own requests follow the registration.
    const tree routes(_engine.currentRouteSet());
    // The lifetime comes from _expiresText, which a 423 answer may have raised since the last
    // attempt; the raised value stays in use for later registrations by this object.
    krel::auto_ptr<tree> request = _engine.newRequest(routes, "REGISTER");
    fillRegisterRequest(*request, _expiresText.view());
    _register.request = send(routes, std::move(request), false, &SipServer::onRegisterResponse,
                             &SipServer::onRegisterRequestError);
}

// An un-REGISTER is the same request with a lifetime of 0, which asks the registrar to drop the
// contact. Like the REGISTER it follows the engine's current route set, so the owner must still
// have that pointing at this server.
void RegistrationCisco::SipServer::writeUnregisterRequest(const Warning& warning) {
    const tree routes(_engine.currentRouteSet());
    krel::auto_ptr<tree> request = _engine.newRequest(routes, "REGISTER");
    fillRegisterRequest(*request, "0");
    if (!warning.isEmpty())
        warning.writeTo(*request);
    _unregister.request = send(routes, std::move(request), false, &SipServer::onUnregisterResponse,
                               &SipServer::onUnregisterRequestError);
}

// Goes out on this server's own route set, not the engine's current one, so a server can be probed
// while the registration lives on another.
void RegistrationCisco::SipServer::writePingRequest() {
    krel::auto_ptr<tree> request = _engine.newRequest(_routeSet, "REGISTER");
    fillRegisterRequest(*request, "0");
    // In the headers, this parameter is what tells a ping from an un-REGISTER without a warning:
    // both carry a lifetime of 0. Without it the registrar would read the ping as a request to
    // remove the contact.
    set_attribute(child_add(contactOf(*request), "Params"), "cisco-keep-alive", text_ref());
    _ping.request = send(_routeSet, std::move(request), false, &SipServer::onPingResponse,
                         &SipServer::onPingRequestError);
}

// Asks the registrar for a token with a REFER whose Refer-To is a fixed URN. The Contact carries
// the identity but no expires, since nothing is bound by this request. The outcome arrives in
// onRequestTokenResponse or onRequestTokenRequestError.
void RegistrationCisco::SipServer::writeRequestTokenRequest() {
    krel::auto_ptr<tree> request = _engine.newRequest(_routeSet, "REFER");
    writeRequestUri(*request);
    writeTo(*request);
    tree& headers = child_add(*request, "Headers");
    child_add(headers, "Call-ID").data = krel::stable_array<char>(_engine.newCallId().view());
    tree& referTo = child_add(child_add(headers, "Refer-To"), "Uri");
    set_attribute(referTo, "scheme", "urn");
    set_attribute(referTo, "host", "X-cisco-remotecc:token-registration");
    fillContactIdentity(*request);
    // Every token request is a transaction of its own (a new Call-ID); its CSeq restarts with it.
    _referSequence = 1;
    _requestToken.request = send(_routeSet, std::move(request), true, &SipServer::onRequestTokenResponse,
                                 &SipServer::onRequestTokenRequestError);
}

// Brings the object to rest: after it no earlier request reports to the owner. Both deadlines are
// set to now, so they read as already reached. The Call-ID, the register sequence and _expiresText
// are kept.
void RegistrationCisco::SipServer::cancelAll() {
    _lastCodeAndPhrase = krel::string();
    _expiryDeadline = _retryAfterDeadline = monotonicNow();
    // Three things have to go for a slot to be quiet: the request in flight, the callback waiting
    // for its result, and a result that giveResult has posted but the dispatcher has not yet
    // delivered.
    auto clear = [](auto& slot) {
        slot.request.reset();
        slot.callback = {};
        slot.source.cancel_all();
    };
    clear(_register);
    clear(_unregister);
    clear(_ping);
    clear(_requestToken);
}

template <class Result> void RegistrationCisco::SipServer::giveResult(Slot<Result>& slot, Result result) {
    // Posted, never called: the owner's state machine must not be entered from inside a handler.
    krel::callback<void(Result)> to = std::move(slot.callback);
    // The slot is emptied before the message is posted, so one request gives one result, and the
    // owner can start the next request in the same slot from inside the callback. A moved-from
    // callback need not be empty, hence the assignment.
    slot.callback = {};
    slot.source.post(krel::make_message([to = std::move(to), result]() mutable {
        if (to)
            to(result);
    }));
}

// The route set is printed only when debug logging yields an entry. The value is made by the
// caller beforehand, so the cost of errorText or formatted in the handlers is paid either way.
void RegistrationCisco::SipServer::logHandler(const char* name, const char* field, text_ref value) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.correlationId())) {
        s.message(text_ref(name, static_cast<std::int32_t>(std::char_traits<char>::length(name))));
        s.add_field("Route Set", formatted("%{pretty}", _routeSet).view());
        s.add_field(text_ref(field, static_cast<std::int32_t>(std::char_traits<char>::length(field))), value);
    }
}

// Both the response and the field are optional and are left out when null: the 423 branch names
// the bad header without the message, while the 486 branch and the plain unexpected answers print
// the whole message as details.
void RegistrationCisco::SipServer::logUnexpected(const char* name, const char* why, const tree* response,
                                                 const char* field, text_ref value) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.correlationId())) {
        s.message("%{}\n%{}", name, why);
        s.add_field("Route Set", formatted("%{pretty}", _routeSet).view());
        if (field)
            s.add_field(text_ref(field, static_cast<std::int32_t>(std::char_traits<char>::length(field))), value);
        if (response) {
            krel::string text;
            write_message(text, *response, false);
            s.details(text.view());
        }
    }
}

// Maps a final answer to a result. Any 2xx is Ok, the codes the engine counts as unauthorized come
// next, and the rest is logged and becomes Error. Provisional answers must be filtered out before,
// or a 100 would end as Error.
RegistrationCisco::SipServer::RegisterResult RegistrationCisco::SipServer::registerResultOf(const tree& response,
                                                                                             const char* name) {
    const text_ref code = attribute(response, "code");
    if (startsWith(code, '2'))
        return RegisterResult::Ok;
    if (_engine.isUnauthorizedCode(code))
        return RegisterResult::Unauthorized;
    logUnexpected(name, "Unexpected response.", &response);
    return RegisterResult::Error;
}

// Timeout stands for a server that did not answer, whether the transaction ran out or the channel
// was found dead; either entry anywhere in the stack is enough. Other failures, such as a refused
// connection on its own, give Error.
RegistrationCisco::SipServer::RegisterResult RegistrationCisco::SipServer::errorResultOf(
    const krel::error_stack& error) const {
    return error.contains(sip_error::make(sip_error::transaction_timed_out)) ||
                   error.contains(sip_error::make(sip_error::transport_dead_channel))
               ? RegisterResult::Timeout
               : RegisterResult::Error;
}

// Picks this client's binding out of the contacts listed in a 2xx. One that carries our identity
// is preferred to one without any identity, and within either group the one with the longest
// lifetime wins, as the latest binding. With two of ours at 120 and 3600 seconds, the second is
// returned. The pointer leads into the response and ends with it.
const tree* RegistrationCisco::SipServer::findOwnContact(const tree& contacts, text_ref expiresHeader) {
    const std::int32_t requested = parseExpires(_expiresText.view(), 30);
    // Lifetimes fall back step by step: the contact's own expires, then the Expires header, then
    // what was asked for, and 30 seconds if even that cannot be read.
    const std::int32_t headerExpires = parseExpires(expiresHeader, requested);
    krel::string ownInstance;
    if (_engine.settings().Optional_.Capabilities.find("sip.instance")) {
        tree written(shared_name("Params"));
        // The instance is rendered by the writer of feature parameters, so the comparison below is
        // with the text in its written form, not with the raw setting.
        write_features(_engine.settings().Optional_.Capabilities, written, true);
        ownInstance = krel::string(attribute(written, "+sip.instance"));
    }
    const tree* own = nullptr;
    std::int32_t ownExpires = 0;
    const tree* anonymous = nullptr;
    std::int32_t anonymousExpires = 0;
    std::int32_t count = 0;
    const tree* only = nullptr;
    for (const tree& contact : contacts.nodes) {
        if (contact.name.view() != text_ref("Contact"))
            continue;
        ++count;
        only = &contact;
        const tree& p = child(contact, "Params");
        const tree& u = child(child(contact, "Uri"), "Params");
        const text_ref identity = ownInstance.empty() ? attribute(u, "rinstance") : attribute(p, "reg-id");
        const std::int32_t e = parseExpires(attribute(p, "expires"), headerExpires);
        if (identity == _rinstance.view() &&
            (ownInstance.empty() || attribute(p, "+sip.instance") == ownInstance.view())) {
            if (!own || e > ownExpires) {
                own = &contact;
                ownExpires = e;
            }
        } else if (!has_attribute(p, "rinstance") && !has_attribute(p, "reg-id") && !has_attribute(u, "rinstance")) {
            // Only a contact that names no instance at all can be this one with its tag stripped. One
            // whose URI carries another rinstance (where this client writes its own) belongs to another
            // device of the account, and adopting it would point this client's contact at that device.
            if (e <= requested && (!anonymous || e > anonymousExpires)) {
                anonymous = &contact;
                anonymousExpires = e;
            }
        }
    }
    if (own)
        return own;
    // An untagged contact was considered only up to the lifetime asked for, as a registrar may
    // shorten a lifetime but a longer one hints at another binding. Asked for 120, untagged
    // contacts at 90, 100 and 3600 yield the one at 100.
    if (anonymous)
        return anonymous;
    return count == 1 ? only : nullptr;
}

// A provisional answer is noted and the request goes on waiting. A final one frees the slot first,
// because the 423 branch puts a new request into it.
void RegistrationCisco::SipServer::onRegisterResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    static const char name[] = "Sip::RegistrationCisco::SipServer::onRegisterResponse";
    const text_ref code = attribute(*response, "code");
    _lastCodeAndPhrase = formatted("%{} %{}", code, attribute(*response, "phrase"));
    logHandler(name, "Code", _lastCodeAndPhrase.view());
    if (startsWith(code, '1'))
        return;
    _register.request.reset();
    const tree& headers = child(*response, "Headers");
    if (!startsWith(code, '2')) {
        _engine.resetCurrentContact();
        if (code == text_ref("423")) {
            // The registrar found the lifetime too short and names its minimum. Asked with "30"
            // and told "60", the REGISTER is repeated with "60" and the owner hears nothing yet. A
            // second 423 with "60" equals what was sent, so repeating it would change nothing and
            // the result is Error.
            const text_ref minExpires = child(headers, "Min-Expires").data.view();
            if (!minExpires.empty() && minExpires != _expiresText.view()) {
                _expiresText = krel::string(minExpires);
                writeRegisterRequest();
                return;
            }
            logUnexpected(name, "Missing or invalid Min-Expires header in \"423 Interval too brief\" response.",
                          nullptr, "Min-Expires", minExpires);
            giveResult(_register, RegisterResult::Error);
            return;
        }
        giveResult(_register, registerResultOf(*response, name));
        return;
    }
    const text_ref expiresHeader = child(headers, "Expires").data.view();
    const tree* own = findOwnContact(child(headers, "Contact-List"), expiresHeader);
    if (own)
        _engine.setCurrentContact(*own);
    // The granted lifetime is found in the same order as in findOwnContact. Asked for 3600, with
    // no Expires header and 120 on our contact, the deadline is 120000 ms from now. It is set
    // before the result is posted, so it is in place when the owner runs.
    std::int32_t e = parseExpires(_expiresText.view(), 30);
    e = parseExpires(expiresHeader, e);
    if (own)
        e = parseExpires(attribute(child(*own, "Params"), "expires"), e);
    _expiryDeadline = monotonicNow() + static_cast<std::int64_t>(e) * 1000;
    giveResult(_register, RegisterResult::Ok);
}

// Shared by unregister and ping. Unlike onRegisterResponse it leaves the last code and phrase, the
// engine's contact and the expiry deadline alone, so a ping cannot disturb what is known about the
// registration.
void RegistrationCisco::SipServer::onRegisterMethodResponse(Slot<RegisterResult>& slot, const char* name,
                                                            const tree& response) {
    const text_ref code = attribute(response, "code");
    logHandler(name, "Code", formatted("%{} %{}", code, attribute(response, "phrase")).view());
    if (startsWith(code, '1'))
        return;
    slot.request.reset();
    giveResult(slot, registerResultOf(response, name));
}

void RegistrationCisco::SipServer::onUnregisterResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    onRegisterMethodResponse(_unregister, "Sip::RegistrationCisco::SipServer::onUnregisterResponse", *response);
}

void RegistrationCisco::SipServer::onPingResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    onRegisterMethodResponse(_ping, "Sip::RegistrationCisco::SipServer::onPingResponse", *response);
}

// Only a 202 grants the token. A 486 with a usable Retry-After means that the server is busy and
// is to be asked again later; other final answers, including a plain 200, are errors.
void RegistrationCisco::SipServer::onRequestTokenResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    static const char name[] = "Sip::RegistrationCisco::SipServer::onRequestTokenResponse";
    const text_ref code = attribute(*response, "code");
    logHandler(name, "Code", formatted("%{} %{}", code, attribute(*response, "phrase")).view());
    if (startsWith(code, '1'))
        return;
    _requestToken.request.reset();
    if (code == text_ref("202")) {
        giveResult(_requestToken, RequestTokenResult::Token);
        return;
    }
    if (code == text_ref("486")) {
        const std::optional<std::int32_t> seconds = readRetryAfter(*response);
        if (seconds && *seconds >= 0) {
            // The wait is capped: a Retry-After of 45 gives 45000 ms, one of 900 is cut to 600
            // seconds and gives 600000 ms. The deadline is set before the result is posted, so the
            // owner finds it when TryLater arrives.
            _retryAfterDeadline =
                monotonicNow() + static_cast<std::int64_t>(std::min(*seconds, maxRetryAfterSeconds)) * 1000;
            giveResult(_requestToken, RequestTokenResult::TryLater);
            return;
        }
        logUnexpected(name, "Missing or invalid Retry-After header in \"486 Busy here\" response.", response.get());
        giveResult(_requestToken, RequestTokenResult::Error);
        return;
    }
    logUnexpected(name, "Unexpected response.", response.get());
    giveResult(_requestToken, RequestTokenResult::Error);
}

// Common end of the three REGISTER kinds when no answer came: the slot is freed and the error
// stack is reduced to Timeout or Error.
void RegistrationCisco::SipServer::onRegisterMethodError(Slot<RegisterResult>& slot, const char* name,
                                                         const krel::error_stack& error) {
    logHandler(name, "Error", errorText(error).view());
    slot.request.reset();
    giveResult(slot, errorResultOf(error));
}

void RegistrationCisco::SipServer::onRegisterRequestError(krel::shared_ptr<const krel::error_stack> error) {
    onRegisterMethodError(_register, "Sip::RegistrationCisco::SipServer::onRegisterRequestError", *error);
}

void RegistrationCisco::SipServer::onUnregisterRequestError(krel::shared_ptr<const krel::error_stack> error) {
    onRegisterMethodError(_unregister, "Sip::RegistrationCisco::SipServer::onUnregisterRequestError", *error);
}

void RegistrationCisco::SipServer::onPingRequestError(krel::shared_ptr<const krel::error_stack> error) {
    onRegisterMethodError(_ping, "Sip::RegistrationCisco::SipServer::onPingRequestError", *error);
}

// A token request has no Timeout result, so a server that stays silent and one that cannot be
// reached both give Error here.
void RegistrationCisco::SipServer::onRequestTokenRequestError(krel::shared_ptr<const krel::error_stack> error) {
    logHandler("Sip::RegistrationCisco::SipServer::onRequestTokenRequestError", "Error",
               errorText(*error).view());
    _requestToken.request.reset();
    giveResult(_requestToken, RequestTokenResult::Error);
}

} // namespace Sip
