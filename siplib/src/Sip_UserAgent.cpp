#include "Sip_UserAgent.h"

#include <utility>

#include "Sip_RegistrationFactory.h"
#include "krel_incident.h"
#include "krel_location.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

} // namespace

UserAgent::UserAgent(krel::network::communicator2* communicator, global_info& global,
                     krel::shared_ptr<abstract_transport> transport, krel::auto_ptr<Settings>&& settings,
                     text_ref namePrefix)
    : _engine(new Shared(communicator, global, std::move(transport), std::move(settings), namePrefix)),
      _notification(engine().dispatcher()),
      _liveCalls(krel::make_shared<IncomingCall::List>()),
      _peerCapabilities(engine()) {
    constructorBody();
}

UserAgent::UserAgent(krel::network::communicator2* communicator, global_info& global, transport_network network,
                     krel::auto_ptr<Settings>&& settings, text_ref namePrefix)
    : _engine(new Shared(communicator, global, std::move(network), std::move(settings), namePrefix)),
      _notification(engine().dispatcher()),
      _liveCalls(krel::make_shared<IncomingCall::List>()),
      _peerCapabilities(engine()) {
    constructorBody();
}

void UserAgent::constructorBody() {
    createRegistration(_registration, *this);
    registerRequestHandlers();
}

UserAgent::~UserAgent() {
    // The handlers go first, so that nothing new arrives while the queue is emptied.
    _inviteHandler = krel::handle2();
    _cancelHandler = krel::handle2();
    _optionsHandler = krel::handle2();
    // A waiting call that goes answers its INVITE 480 on the way.
    while (!_queue.empty())
        _queue.take().reset();
    _notification.reset();
}

void UserAgent::registerRequestHandlers() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inviteHandler = krel::handle2();
    _inviteHandler = engine().registerDialogRequestHandler(
        "INVITE", Shared::DialogRequestHandler(this, &UserAgent::onInvite));
    _cancelHandler = krel::handle2();
    _cancelHandler = engine().registerServerRequestHandler(
        "CANCEL", Shared::ServerRequestHandler(this, &UserAgent::onCancel));
    _optionsHandler = krel::handle2();
    _optionsHandler = engine().registerServerRequestHandler(
        "OPTIONS", Shared::ServerRequestHandler(this, &UserAgent::onOptions));
}

// ---- incoming calls

void UserAgent::onInvite(krel::auto_ptr<Dialog> dialog, Shared::id_type requestId, krel::auto_ptr<tree> request) {
    krel::auto_ptr<IncomingCall> call(
        new IncomingCall(engine(), _liveCalls, std::move(dialog), requestId, std::move(request)));
    _queue.push(std::move(call));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::UserAgent::onInvite\nIncoming call queued.");
        s.add_field("Request Id", requestId);
        s.add_field("Queue Size", _queue.size());
        s.add_field("Notifying", text(_notification.holds() ? "Yes" : "No"));
    }
    _notification.post(KREL_LOCATION);
}

void UserAgent::setIncomingCallNotification(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // What the earlier message queued is stale: the call layer that installs a new one has looked.
    _notification.reset();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _notification = std::move(notice);
    if (!_queue.empty())
        _notification.post(KREL_LOCATION);
}

krel::auto_ptr<IncomingCall> UserAgent::takeIncomingCall() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _queue.take();
}

void UserAgent::onCancel(Shared::id_type requestId, krel::auto_ptr<tree> request) {
    bool matched = false;
    // A match posts, but changes no list entry: the loop may run over the list itself.
    for (IncomingCall* call : *_liveCalls)
        if (call->serverRequestCANCEL(*request)) {
            matched = true;
            break;
        }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        s.message("Sip::UserAgent::onCancel");
        s.add_field("Request Id", requestId);
        s.add_field("Matched", text(matched ? "Yes" : "No"));
    }
    engine().writeServerResponse(requestId, matched ? engine().createServerResponse(*request, "200", "OK")
                                                    : engine().createServerResponse(*request, "481",
                                                                                    "Call Does Not Exist"));
}

// ---- OPTIONS

void UserAgent::onOptions(Shared::id_type requestId, krel::auto_ptr<tree> request) {
    Shared& e = engine();
    krel::auto_ptr<tree> response = e.createServerResponse(*request, "200", "OK");
    child_add(child_add(*response, "Headers"), "Accept").data = krel::stable_array<char>(text("application/sdp"));
    e.writeServerResponse(requestId, std::move(response));

    // Whatever the peer announced, an empty list included: an OPTIONS without Contact parameters says
    // the peer has none to announce now.
    const tree& contact = child(child(child(*request, "Headers"), "Contact-List"), "Contact");
    PeerCapabilities::Capabilities params = child(contact, "Params").attributes;
    const Uri remote = e.getRemoteContactForIncomingCall(*request);
    tree uri(shared_name("Uri"));
    remote.toTree(uri, e.sipScheme());
    const krel::string identity = e.formatUri(uri);
    if (!identity.empty())
        _peerCapabilities.setCapabilities(identity.view(), params);
}

// ---- passed on

void UserAgent::enableKeepAlive(bool enable, std::int32_t periodMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    engine().enableKeepAlive(enable, periodMs);
}

void UserAgent::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    engine().networkParametersChanged();
}

bool UserAgent::parseDestination(Uri& record, krel::string target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return engine().parseDestination(record, std::move(target));
}

krel::handle2 UserAgent::registerBodyCallback(text_ref contentType, Shared::BodyCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return engine().registerBodyCallback(contentType, Shared::BodyCallback(callback));
}

krel::handle2 UserAgent::registerHeaderCallback(text_ref headerName, Shared::HeaderCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return engine().registerHeaderCallback(headerName, std::move(callback));
}

void UserAgent::setNonStandardHeaders(krel::shared_ptr<NonStandardHeaders> headers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    engine().setNonStandardHeaders(std::move(headers));
}

Settings& UserAgent::settings() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return engine().settings();
}

void UserAgent::setPresence(Presence* presence) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _presence = presence;
    registration().setPresence(presence);
}

krel::auto_ptr<OutgoingTextMessage> UserAgent::sendTextMessage(krel::auto_ptr<TextMessage> message,
                                                               krel::auto_ptr<CallerIds> callerIds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::auto_ptr<OutgoingTextMessage>(
        new OutgoingTextMessage::Standard(engine(), std::move(message), std::move(callerIds)));
}

krel::auto_ptr<Subscription> UserAgent::newSubscription(krel::auto_ptr<Subscription::Parameters> parameters,
                                                        Subscription::TextCallback onNotify) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::auto_ptr<Subscription>(new Subscription(engine(), std::move(parameters), std::move(onNotify)));
}

krel::auto_ptr<Subscription> UserAgent::newSubscription(krel::auto_ptr<Subscription::Parameters> parameters,
                                                        Subscription::HeaderCallback onNotify) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::auto_ptr<Subscription>(new Subscription(engine(), std::move(parameters), std::move(onNotify)));
}

} // namespace Sip
