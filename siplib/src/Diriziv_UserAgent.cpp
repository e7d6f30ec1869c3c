/*
 * Turns each INVITE the engine has queued into a call that either takes over a live call or waits
 * in `_incoming` until the SDK pops it. Two messages drive this, each spent when posted: the
 * engine's arrival notification, which `incomingCallArrived` arms again on every run, and
 * `_incomingNotification`, which the SDK must supply anew through `notifyIncomingCall`. Network
 * changes go to the engine unless its channel is unaffected, then to this core's calls, picked
 * from a list that the shared state keeps for every core. The calls share ownership of the core,
 * so they may outlive the user agent.
 */
#include "Diriziv_UserAgent.h"

#include <atomic>
#include <utility>
#include <vector>

#include "Diriziv_Call.h"
#include "Rtp_HintAddresses.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

namespace Diriziv {

namespace {

// `fetch_add` returns the value before the increment, so the first label gets 1 and no two user
// agents of the process share a number, even when built on different threads.
std::atomic<std::uint64_t> nextUserAgentInstance{1};

// Decides which calls the destructor still reports and which newcomers are checked for Replaces; a
// new state for an unanswered INVITE has to be added here as well.
bool isIncomingActive(Private::BasicCall::State state) noexcept {
    using S = Private::BasicCall::State;
    return state == S::IncomingActive || state == S::IncomingActiveStartingEarlySession ||
           state == S::IncomingActiveWithEarlySession;
}

} // namespace

// ---- the core

krel::string UserAgentCore<Sip>::labelOf(krel::string_ref label) {
    krel::string out(label);
    krel::append_instance_tag(out, "DirizivUserAgent", nextUserAgentInstance.fetch_add(1));
    return out;
}

// The initialisers read the members `_shared` and `_logLabel`, not the parameters already moved
// from, so `_sip` has to stay declared after both.
UserAgentCore<Sip>::UserAgentCore(krel::shared_ptr<Private::Shared> shared,
                                  krel::shared_ptr<::Sip::abstract_transport> transport, Settings&& settings,
                                  krel::string_ref label)
    : _shared(std::move(shared)), _logLabel(labelOf(label)), _rtpSettings(std::move(settings.Rtp_)),
      _sip(_shared->communicator(), _shared->global(), std::move(transport), std::move(settings.Sip_),
           _logLabel.view()) {}

UserAgentCore<Sip>::UserAgentCore(krel::shared_ptr<Private::Shared> shared, ::Sip::transport_network network,
                                  Settings&& settings, krel::string_ref label)
    : _shared(std::move(shared)), _logLabel(labelOf(label)), _rtpSettings(std::move(settings.Rtp_)),
      _sip(_shared->communicator(), _shared->global(), std::move(network), std::move(settings.Sip_),
           _logLabel.view()) {}

// ---- the user agent

UserAgent<Sip>::UserAgent(krel::shared_ptr<Private::Shared> shared,
                          krel::shared_ptr<::Sip::abstract_transport> transport, Settings settings,
                          krel::string_ref label)
    : _shared(shared), _core(krel::make_shared<UserAgentCore<Sip>>(std::move(shared), std::move(transport),
                                                                   std::move(settings), label)),
      _incomingNotification(_core->engine().dispatcher()) {
    // Armed in the body, when all members exist, because the message captures `this`.
    armIncomingCallHandler();
}

// `_shared` copies the pointer because the next initialiser moves the parameter away; `_core` must
// precede `_incomingNotification`, which takes its dispatcher from the engine.
UserAgent<Sip>::UserAgent(krel::shared_ptr<Private::Shared> shared, ::Sip::transport_network network,
                          Settings settings, krel::string_ref label)
    : _shared(shared), _core(krel::make_shared<UserAgentCore<Sip>>(std::move(shared), std::move(network),
                                                                   std::move(settings), label)),
      _incomingNotification(_core->engine().dispatcher()) {
    armIncomingCallHandler();
}

UserAgent<Sip>::~UserAgent() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Nothing new arrives while the queue is drained.
    core().sipUserAgent().setIncomingCallNotification({});
    // The source's callback captures `this` and walks the calls, so it goes before the waiting
    // calls are destroyed.
    _networkChanges.reset();
    while (!_incoming.empty()) {
        // Taken out before its state is reported, so code reached from that report no longer finds
        // the call in the queue; it is destroyed at the end of this pass.
        std::unique_ptr<Call<Sip>> call = _incoming.take();
        if (isIncomingActive(call->state())) {
            call->cancelIncomingCallNotification();
            // Dropped, not refused: nobody decided on the call.
            if (::Sip::IncomingCall* incoming = call->incomingCall();
                incoming && incoming->state() == ::Sip::IncomingCall::State::Offered)
                incoming->ignore();
            call->incomingCallStateChanged();
        }
    }
    // Also cancels an SDK message that is posted but has not run yet.
    _incomingNotification.reset();
}

std::unique_ptr<Call<Sip>> UserAgent<Sip>::createCall(::Sip::Uri remote, Rtp::HoldState hold,
                                                      std::uint32_t desiredMedia,
                                                      ::Sip::Call::Parameters parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return std::make_unique<Call<Sip>>(_core, std::move(remote), hold, desiredMedia, std::move(parameters));
}

// ---- incoming calls

void UserAgent<Sip>::armIncomingCallHandler() {
    core().sipUserAgent().setIncomingCallNotification(krel::make_message([this] { incomingCallArrived(); }));
}

void UserAgent<Sip>::incomingCallArrived() {
    KREL_ASSERT_SEQUENCE(_sequence);
    ::Sip::UserAgent& sip = core().sipUserAgent();
    // The message runs later than the arrival it tells of, so the queue is asked again; this path
    // must re-arm too, or no later INVITE would be heard.
    if (sip.queuedIncomingCallCount() == 0) {
        armIncomingCallHandler();
        return;
    }
    krel::auto_ptr<::Sip::IncomingCall> incoming = sip.takeIncomingCall();
    // Re-armed first: with more calls waiting it is posted again at once.
    armIncomingCallHandler();

    const std::int32_t limit = core().engine().incomingCallLimit();
    // With a limit of 4, the INVITE that finds 3 waiting goes on and the one that finds 4 is
    // refused. The check precedes the Replaces look-up, so it applies to replacing INVITEs too.
    if (_incoming.size() >= limit) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, core().logLabel().view())) {
            s.message("Diriziv::UserAgent<Sip>::incomingCallArrived\nToo many incoming calls wait; the "
                      "INVITE is refused.");
            s.add_field("Limit", limit);
        }
        // An INVITE that has left Offered gets no answer here and is merely let go.
        if (incoming->state() == ::Sip::IncomingCall::State::Offered)
            incoming->rejectBusy();
        return;
    }
    auto call = std::make_unique<Call<Sip>>(_core, std::move(incoming));
    // A call that is no longer active skips the look-up but is still queued, so the SDK gets to
    // see it.
    if (isIncomingActive(call->state()))
        if (Call<Sip>* replaced = findReplacedCall(*call)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, core().logLabel().view())) {
                s.message("Diriziv::UserAgent<Sip>::incomingCallArrived\nThe INVITE replaces a call.");
                s.add_field("Replaced Call", replaced->logTag().view());
            }
            // `call` still owns the newcomer, which is destroyed on return; the SDK is not
            // notified of it.
            call->replaceInto(*replaced);
            return;
        }
    _incoming.push(std::move(call));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, core().logLabel().view())) {
        s.message("Diriziv::UserAgent<Sip>::incomingCallArrived\nIncoming call queued.");
        s.add_field("Queue Size", _incoming.size());
        // Read before the post below, which takes the message out.
        s.add_field("Notifying", krel::string_ref(_incomingNotification.holds() ? "Yes" : "No"));
    }
    // Does nothing when no message is held. If two INVITEs arrive before the SDK arms again, the
    // first posts and the second only waits; the next `notifyIncomingCall` then posts at once, so
    // neither is lost.
    _incomingNotification.post();
}

Call<Sip>* UserAgent<Sip>::findReplacedCall(Call<Sip>& newcomer) {
    ::Sip::IncomingCall* incoming = newcomer.incomingCall();
    if (!incoming)
        return nullptr;
    // Newest first; the newcomer itself is in the list too.
    const std::vector<Call<Sip>*>& calls = _shared->sipCalls();
    // No filter on the core here: a call of another user agent on the same shared state can match
    // as well.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (*it != &newcomer && (*it)->isReplacedBy(*incoming))
            return *it;
    return nullptr;
}

void UserAgent<Sip>::notifyIncomingCall(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Comes first, so a message posted earlier cannot run beside the new one. A null `message`
    // therefore just switches notification off.
    _incomingNotification.reset();
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _incomingNotification = std::move(message);
    if (!_incoming.empty())
        _incomingNotification.post();
}

Call<Sip>* UserAgent<Sip>::peekIncomingCall() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_incoming.empty())
        return nullptr;
    // The queue hands out only by taking; a peek looks at the oldest slot.
    return _incoming.peek().get();
}

// Ownership passes to the caller. Popping does not arm the notification again.
std::unique_ptr<Call<Sip>> UserAgent<Sip>::popIncomingCall() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_incoming.empty())
        return nullptr;
    return _incoming.take();
}

// ---- network changes

bool UserAgent<Sip>::canIgnore(const krel::network::interface_snapshot& snapshot, NetworkChange kind,
                               krel::network::interface_detector_base* routes) {
    if (kind == NetworkChange::Unspecified)
        return false;
    const ::Sip::abstract_transport::channel_addresses& channel = currentChannelAddresses();
    bool stillUp = false;
    // If the channel runs over Wi-Fi and a mobile interface comes up, the Wi-Fi address is still
    // found here and the route check below decides; if Wi-Fi went down, nothing matches and the
    // engine is told.
    for (const krel::network::network_interface& entry : snapshot)
        if (entry.has(krel::network::interface_flags::up) &&
            Rtp::sameIpAddress(entry.address, channel.local)) {
            stillUp = true;
            break;
        }
    if (!stillUp)
        return false;
    // An address can stay up while traffic to the remote end moves to another interface, so the
    // route's local address must match too.
    if (kind == NetworkChange::AddressesOrRoutes)
        return routes != nullptr &&
               Rtp::sameIpAddress(routes->get_local_address_for(channel.remote), channel.local);
    return true;
}

void UserAgent<Sip>::networkParametersChanged(const krel::network::interface_snapshot& snapshot,
                                              NetworkChange kind,
                                              krel::network::interface_detector_base* routes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool ignore = canIgnore(snapshot, kind, routes);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, core().logLabel().view())) {
        s.message("Diriziv::UserAgent<Sip>::networkParametersChanged");
        s.add_field("Active Call Count", _shared->activeCallCount());
        s.add_field("Can Ignore", krel::string_ref(ignore ? "Yes" : "No"));
    }
    // Only the engine is spared an ignorable change; the calls below hear of it either way.
    if (!ignore)
        core().sipUserAgent().networkParametersChanged();
    // A copy: a call's handling only posts, but the list must not move under the walk.
    const std::vector<Call<Sip>*> calls = _shared->sipCalls();
    // The list also holds calls of other cores, which are skipped.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (&(*it)->core() == _core.get())
            (*it)->networkParametersChanged();
}

void UserAgent<Sip>::watchNetworkChanges(krel::shared_ptr<krel::network::interface_detector_base> detector) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networkChanges.reset();
    // Taken before `detector` is moved from. The callback uses it for a fresh snapshot at each
    // change.
    krel::network::interface_detector_base* raw = detector.get();
    _networkChanges = std::make_unique<Private::NetworkChangeSource>(
        std::move(detector), krel::callback<void()>([this, raw] {
            krel::network::interface_snapshot snapshot;
            raw->get_up_interfaces(snapshot);
            networkParametersChanged(snapshot, NetworkChange::AddressesOrRoutes, raw);
        }));
}

void UserAgent<Sip>::logSettings() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The settings tree is built only when the entry is really logged.
    if (auto s = krel::incident::log_debug(KREL_LOCATION, core().logLabel().view())) {
        s.message("Diriziv::UserAgent<Sip>::logSettings");
        krel::xml::tree root(krel::stable_array<char>("UserAgentSettings"));
        core().engine().settings().toLoggingXml(root.add_node(krel::stable_array<char>("Sip")));
        core().rtpSettings().writeXml(root.add_node(krel::stable_array<char>("Rtp")));
        s.add_field("Settings", krel::xml::to_string_indented(root, 2, 0).view());
    }
}

std::unique_ptr<::Sip::Uri> UserAgent<Sip>::parseUri(krel::string text) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto uri = std::make_unique<::Sip::Uri>();
    if (!core().sipUserAgent().parseDestination(*uri, std::move(text)))
        return nullptr;
    return uri;
}

std::unique_ptr<::Sip::OutgoingTextMessage> UserAgent<Sip>::sendTextMessage(
    std::unique_ptr<::Sip::TextMessage> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!message)
        return nullptr;
    // `release` on both sides hands the raw pointer over, so each object has one owner throughout.
    krel::auto_ptr<::Sip::OutgoingTextMessage> sent =
        core().sipUserAgent().sendTextMessage(krel::auto_ptr<::Sip::TextMessage>(message.release()));
    return std::unique_ptr<::Sip::OutgoingTextMessage>(sent.release());
}

} // namespace Diriziv
