/*
 * Runs the life of one account's SIP engine: builds it from settings and a transport, wires the
 * transaction layer's callbacks to the parts that handle them, and destroys it when the last
 * reference goes. Network changes and transport errors arrive here, clear what was learned from
 * the old network and are passed on to the linked observers. The registered flag and the state of
 * the global contact decide whether requests are held back. The registration base class holds a
 * reference, so the engine outlives it.
 */
#include "Sip_Shared.h"

#include <algorithm>
#include <utility>

#include "Sip_Dialog.h"
#include "Sip_IRegistration.h"
#include "Sip_SharedObserver.h"
#include "krel_incident.h"
#include "krel_net_comm_observer.h"
#include "krel_net_communicator2.h"
#include "sip/sip_feature_tags.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// The instance tag of the correlation id: the engine's address in upper-case hexadecimal, no leading
// zeros.
void appendInstanceTag(krel::string& out, const void* object) {
    // The digits come out lowest first, so they are buffered and then written backwards: 0x1A2F
    // fills the buffer with F, 2, A, 1 and gives [1A2F]. The loop body runs at least once, so a
    // null address gives [0], and 16 places hold a 64-bit address.
    static const char digits[] = "0123456789ABCDEF";
    std::uintptr_t v = reinterpret_cast<std::uintptr_t>(object);
    char buffer[16];
    std::int32_t n = 0;
    do {
        buffer[n++] = digits[v & 15];
        v >>= 4;
    } while (v != 0 && n < 16);
    out.push_back('[');
    while (n > 0)
        out.push_back(buffer[--n]);
    out.push_back(']');
}

krel::string correlationIdOf(text prefix, const void* engine) {
    krel::string id(prefix);
    id.append(text("SipUserAgent"));
    appendInstanceTag(id, engine);
    return id;
}

// Routes configured without a scheme take the one their transport implies.
void defaultRouteSchemes(tree& routes) {
    for (tree& route : routes.nodes) {
        if (!(route.name.view() == text("Route")))
            continue;
        tree& uri = child_add(route, "Uri");
        krel::xml::attribute& scheme = uri.attributes.get_or_add(shared_name("scheme"));
        // A configured scheme is kept, even sip together with transport tls. Only an empty one is
        // filled in: "TLS" in any letter case gives sips, while "tcp" or no transport gives sip.
        if (!scheme.value.view().empty())
            continue;
        const text transport = uri.attributes.get_or_add(shared_name("transport")).value.view();
        // The transport attribute was added above when absent, so the scheme is looked up again.
        uri.attributes.set(shared_name("scheme"),
                           krel::stable_array<char>(same_nocase(transport, "tls") ? text("sips") : text("sip")));
    }
}

transport_settings transportSettingsOf(const Settings::TransportLayer& layer) {
    transport_settings s;
    s.keep_hash_in_user = layer.MessageFormatIsUserUnreservedOverrideHash;
    s.user_agent = krel::string(layer.UserAgent.view());
    s.stun_server = layer.Stun_.ServerAddress;
    s.local_address = layer.LocalAddress;
    s.enable_dns_aaaa = layer.EnableDnsAaaa;
    s.udp_from_unknown_addresses = layer.EnableUdpMessagesFromUnknownAddresses;
    return s;
}

krel::shared_ptr<abstract_transport> makeTransport(transport_network network, global_info& global,
                                                   const krel::auto_ptr<Settings>& settings) {
    const Settings defaults;
    const Settings& s = settings ? *settings : defaults;
    return krel::make_shared<transport2>(std::move(network), global, transportSettingsOf(s.Optional_.TransportLayer_));
}

} // namespace

std::int32_t millisecondsFromSeconds(std::uint32_t seconds) noexcept {
    // Clamps before multiplying: 2147483 s is 2147483000 ms, the last whole second that fits a
    // signed 32-bit result, so longer times give that value; 3600 gives 3600000.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(seconds, 2147483u) * 1000u);
}

// ---- trace ring

void Shared::TraceRing::record(const char* name) noexcept {
    // end may pass capacity, and the remainder picks the slot. When the ring is full the oldest
    // entry is given up, and both indices drop by capacity once begin reaches it. With a capacity
    // of 4, begin 3 and end 7 become 0 and 3, slot 3 is overwritten and end becomes 4. Only the
    // pointer is kept, so names must outlive the ring, as string literals do.
    if (end - begin == capacity) {
        if (++begin == capacity) {
            begin = 0;
            end -= capacity;
        }
    }
    slots[end % capacity] = name;
    ++end;
}

// ---- global contact and handles

void Shared::GlobalContact::reset() {
    state = State::Off;
    sequenceNumber = 1;
    host.clear();
    port.clear();
    request.reset();
}

Shared::ClientRequestId::ClientRequestId(Shared& engine) : _engine(&engine), _source(engine.dispatcher()) {}

Shared::ClientRequestId::~ClientRequestId() {
    // Without an engine there is no request to cancel, but messages posted through the handle
    // still have to be withdrawn, so the source is cancelled in both cases.
    if (_engine)
        _engine->_requests.cancelClientRequest(*this);
    _source.cancel_all();
}

// ---- construction and lifetime

Shared::Shared(krel::network::communicator2* communicator, global_info& global,
               krel::shared_ptr<abstract_transport> transport, krel::auto_ptr<Settings>&& settings, text_ref namePrefix)
    : _correlationId(correlationIdOf(namePrefix, this)),
      _global(global),
      _transport(std::move(transport)),
      _currentRouteSet(shared_name("RouteSet")),
      _serviceCapabilitiesNotification(_transport->dispatcher()),
      _layer(_transport),
      _communicator(communicator),
      _source(_transport->dispatcher()) {
    if (_communicator)
        _commObserver = std::make_unique<krel::network::comm_observer>(*_communicator);
    // The caller's record is exchanged with the default one, and the caller's pointer, taken by
    // reference, is then emptied. Without settings the engine keeps its defaults.
    if (settings)
        _settings.swap(*settings);
    settings.reset();
    constructorBody();
}

// makeTransport reads the settings in the same argument list that passes std::move(settings). This
// works in any order of evaluation because the target constructor takes an rvalue reference, so
// nothing is moved before its body runs; a by-value parameter would break it.
Shared::Shared(krel::network::communicator2* communicator, global_info& global, transport_network network,
               krel::auto_ptr<Settings>&& settings, text_ref namePrefix)
    : Shared(communicator, global, makeTransport(std::move(network), global, settings), std::move(settings),
             namePrefix) {}

void Shared::constructorBody() {
    std::fill(std::begin(_trace.slots), std::end(_trace.slots), nullptr);
    trace("Sip::Shared::constructorBody");
    defaultRouteSchemes(_settings.RouteSet);
    // Copied after the schemes are filled in, so the current route set has them too. Later changes
    // to the route set in the settings do not reach this copy by themselves.
    _currentRouteSet = _settings.RouteSet;
    for (tree& routes : _settings.Optional_.Cisco_.RedundantRouteSets)
        defaultRouteSchemes(routes);
    if (_settings.Optional_.InteropVariant_ == InteropVariant::IpMultimediaSubsystem && _settings.Optional_.AllowMessage)
        add_feature(_settings.Optional_.Capabilities, "g.3gpp.smsip", "TRUE");

    // The callbacks hold plain addresses of the engine and its members, so the engine must stay
    // where it is for as long as the layer can call them.
    _layer.request_handler = transaction::tree_callback(&_dispatch, &Dispatch::requestHandler);
    _layer.request_error = transaction::error_callback(&_requests, &Requests::requestError);
    _layer.response_handler = transaction::tree_callback(&_requests, &Requests::responseHandler);
    _layer.response_error = transaction::error_callback(&_requests, &Requests::responseError);
    _layer.message_authenticate =
        krel::callback<void(tree&)>(&_credentials, &Credentials::messageAuthenticate);
    _layer.message_pre_send = krel::callback<void(tree&)>(this, &Shared::messagePreSend);
    _layer.transport_error =
        krel::callback<void(krel::auto_ptr<transport_error_info>)>(this, &Shared::transportError);
    _layer.transport_channel_addresses_changed =
        krel::callback<void(krel::auto_ptr<transport_channel_addresses_info>)>(
            this, &Shared::transportChannelAddressesChanged);
    prepareCommunicationDesiredMessage();
}

Shared::~Shared() {
    trace("Sip::Shared::~Shared");
    _source.cancel_all();
    _commObserver.reset();
    // The discovery request's handle points back here.
    _globalContact.reset();
    // Handles that callers still hold must not reach back into a destroyed engine; what was posted
    // through them stays theirs to withdraw.
    _requests.detachHandles();
}

void Shared::addRef() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    ++_referenceCount;
}

void Shared::release() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The last release destroys the object, so it has to come from new, and the caller must not
    // touch it afterwards.
    if (--_referenceCount == 0)
        delete this;
}

// ---- accessors

const krel::string& Shared::correlationId() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::correlationId");
    return _correlationId;
}

Settings& Shared::settings() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::settings");
    return _settings;
}

global_info& Shared::global() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::global");
    return _global;
}

krel::shared_ptr<krel::message::dispatcher> Shared::dispatcher() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::dispatcher");
    return _transport->dispatcher();
}

std::uint32_t Shared::activeCallCount() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::activeCallCount");
    return _activeCallCount;
}

void Shared::incrementActiveCallCount() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::incrementActiveCallCount");
    ++_activeCallCount;
}

void Shared::decrementActiveCallCount() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::decrementActiveCallCount");
    // The count is unsigned; going below zero would turn it into 4294967295 active calls.
    if (_activeCallCount > 0)
        --_activeCallCount;
}

const abstract_transport::channel_addresses& Shared::channelAddresses() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::channelAddresses");
    return _channelAddresses;
}

// ---- network and transport events

void Shared::prepareCommunicationDesiredMessage() {
    trace("Sip::Shared::prepareCommunicationDesiredMessage");
    if (_commObserver)
        _commObserver->other = krel::make_message([this] { networkCommunicationDesiredChanged(); });
}

bool Shared::communicationDesired() const {
    // The socket factory keeps no such state; the transport follows it and holds messages while it
    // is off.
    return _transport->communication_desired();
}

void Shared::resetNetworkState() {
    _channelAddresses = {};
    _globalContact.reset();
    _credentials.reset();
}

void Shared::networkCommunicationDesiredChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::networkCommunicationDesiredChanged");
    const bool desired = communicationDesired();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::networkCommunicationDesiredChanged");
        s.add_field("Is Communication Desired", text(desired ? "Yes" : "No"));
    }
    // Set up anew on each change, and before the early return, so that a switch in either
    // direction leaves a message ready for the next one.
    prepareCommunicationDesiredMessage();
    if (desired)
        return;
    resetNetworkState();
}

void Shared::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::networkParametersChanged");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId))
        s.message("Sip::Shared::networkParametersChanged");
    // Old addresses, contact and credentials go first, then the transport reacts, and only then
    // does discovery start, so this reset cannot wipe its state. Observers are called last and
    // directly, and each must stay linked during its callback because _next is read afterwards.
    resetNetworkState();
    _transport->do_network_parameters_changed();
    startGlobalContactDiscovery(false);
    for (SharedObserver* o = _observers; o; o = o->_next)
        if (o->networkParametersChanged)
            o->networkParametersChanged();
}

void Shared::transportError(krel::auto_ptr<abstract_transport::error_info> info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::transportError");
    _globalContact.reset();
    resetCurrentContact();
    // One error stack is shared by the delayed requests and the observers; without info it is
    // empty.
    krel::shared_ptr<const krel::error_stack> error =
        krel::make_shared<krel::error_stack>(info ? std::move(info->errors) : krel::error_stack());
    _requests.failDelayedRequests(error);
    // Each message goes through the observer's own source and carries a copy of the callback, so
    // cancelling that source withdraws it.
    for (SharedObserver* o = _observers; o; o = o->_next)
        if (o->transportError)
            o->_source.post(krel::make_message([to = o->transportError, error] { to(error); }));
}

// ---- registration state

void Shared::setRegistered(bool registered) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::setRegistered");
    if (registered == _registered)
        return;
    // Stored before the delayed requests are processed, because isDelayingRequests reads the flag
    // and could still report a wait. Only the change from unregistered to registered releases
    // them; a repeated call does nothing.
    _registered = registered;
    if (registered)
        _requests.processDelayedRequests();
}

bool Shared::isDelayingRequestsWaitingForGlobalContact() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::isDelayingRequestsWaitingForGlobalContact");
    return _settings.Optional_.UseGlobalContact && _globalContact.state == GlobalContact::State::Discovering;
}

bool Shared::isDelayingRequestsWaitingForRegistration() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::isDelayingRequestsWaitingForRegistration");
    return _settings.Optional_.WaitForRegistrationBeforeOtherRequests && !_registered;
}

bool Shared::isDelayingRequests() {
    trace("Sip::Shared::isDelayingRequests");
    return isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration();
}

void Shared::setServiceCapabilities(const ServiceCapabilities& capabilities) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::setServiceCapabilities");
    if (capabilities == _serviceCapabilities)
        return;
    _serviceCapabilities = capabilities;
    _serviceCapabilitiesNotification.post();
}

const Shared::ServiceCapabilities& Shared::serviceCapabilities() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::serviceCapabilities");
    return _serviceCapabilities;
}

// ---- expiry arithmetic

std::int32_t Shared::effectiveExpires(std::int32_t expires) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::effectiveExpires");
    // Splitting off the hundreds keeps the products small: 86400000 ms at 90 percent would pass
    // through 7776000000, but 864000 times 90 is 77760000. The remainder is scaled apart and
    // rounded down: 12345 gives 11070 + 40 = 11110.
    const std::int32_t factor = _settings.Optional_.RegistrationRefreshFactorInPercents;
    // e × F itself could overflow for long expiries.
    return (expires / 100) * factor + ((expires % 100) * factor) / 100;
}

std::int32_t Shared::timeoutFromExpires(std::int32_t expiresMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::timeoutFromExpires");
    const std::int32_t effective = effectiveExpires(expiresMs);
    // The random part keeps registrations with equal expiries from refreshing at the same moment.
    // With a random part of 7000 the margin is 12000: an effective 300000 ms gives 288000, while
    // 10000 ms lies below the margin and gives 0 instead of a negative delay.
    const std::int32_t margin = 5000 + static_cast<std::int32_t>((*_random)(15000));
    return effective > margin ? effective - margin : 0;
}

} // namespace Sip

// ---- the registration's hold on its engine (declared with the registration interface)

namespace Sip {

IRegistration::IRegistration(Shared& engine) : _engine(engine) {
    // Taken in the base, before any member of the implementation exists, so those members can use
    // the engine while they are built and destroyed.
    _engine.addRef();
}

// The base is destroyed after the implementation's members, so the engine goes last.
IRegistration::~IRegistration() {
    _engine.release();
}

const Settings& IRegistration::settings() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _engine.settings();
}

krel::shared_ptr<krel::message::dispatcher> IRegistration::dispatcher() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _engine.dispatcher();
}

} // namespace Sip
