#pragma once

// The per-account front of the glue layer for a SIP account: `Diriziv::UserAgent<Sip>`, the object the
// SDK's registration agent holds, and `Diriziv::UserAgentCore<Sip>`, the part its calls keep alive.
//
// The core owns the account's SIP engine (`::Sip::UserAgent`) and RTP settings; the user agent creates
// outgoing calls bound to the core, turns each incoming INVITE into a `Diriziv::Call<Sip>` that waits in
// a queue until the SDK takes it, and passes network changes on to the engine and to the core's calls.
// An INVITE whose Replaces header names a live call (its dialog, or its INVITE still waiting) is handed
// to that call, which takes it over; it is never queued.
//
// Bounded: the queue of waiting calls holds at most the engine's incoming-call limit
// (`::Sip::Shared::incomingCallLimit`). A call that has ended (the caller cancelled) no longer holds a
// dialog, so the engine's own bound does not see it; past the limit a new INVITE is answered 486
// "Busy Here" here and never queued.
//
// Destruction drops the calls still waiting: an INVITE still without an answer ends its server
// transaction without a response, and the call's state change is reported before it goes. The core
// lives on while calls hold it.
//
// Thread: the engine's message loop; every handler and notification runs there.

#include <cstdint>
#include <memory>

#include "Diriziv_NetworkChanges.h"
#include "Diriziv_Shared.h"
#include "Rtp_Session.h"
#include "Rtp_Settings.h"
#include "Sip_ArrivalQueue.h"
#include "Sip_Call.h"
#include "Sip_UserAgent.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Diriziv {

template <> class UserAgentCore<Sip> {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    struct Settings {
        krel::auto_ptr<::Sip::Settings> Sip_; // required; the engine takes it over
        Rtp::Settings Rtp_;
    };

    // The engine on the caller's transport (tests, push agents) or on its own transport.
    UserAgentCore(krel::shared_ptr<Private::Shared> shared,
                  krel::shared_ptr<::Sip::abstract_transport> transport, Settings&& settings,
                  krel::string_ref label);
    UserAgentCore(krel::shared_ptr<Private::Shared> shared, ::Sip::transport_network network,
                  Settings&& settings, krel::string_ref label);
    UserAgentCore(const UserAgentCore&) = delete;
    UserAgentCore& operator=(const UserAgentCore&) = delete;

    Private::Shared& shared() const noexcept { return *_shared; }
    const krel::shared_ptr<Private::Shared>& sharedReference() const noexcept { return _shared; }
    // The label given, then "DirizivUserAgent[id]".
    const krel::string& logLabel() const noexcept { return _logLabel; }
    // Every call's session is built with them.
    const Rtp::Settings& rtpSettings() const noexcept { return _rtpSettings; }
    // For a change before the next call: the text the sessions log is written again from the changed
    // settings.
    Rtp::Settings& changeRtpSettings() noexcept {
        _rtpSettingsLogText = krel::stable_array<char>();
        return _rtpSettings;
    }
    // Their text in the sessions' debug entries, written by the first session that logs it and then
    // shared by every entry.
    krel::stable_array<char>* rtpSettingsLogText() noexcept { return &_rtpSettingsLogText; }
    ::Sip::UserAgent& sipUserAgent() noexcept { return _sip; }
    ::Sip::Shared& engine() noexcept { return _sip.engine(); }

    // What the account's RTP sessions build their networks over. Every call made after it is set hands
    // it to its session (also the session that replaces one); until then sessions have no network and
    // end with NoNetwork once they have waited for one. The communicator, interface source, socket
    // factory and services are not owned and must outlive the calls. Null services: the session's own
    // relay look-up and no NAT64 detection.
    struct MediaNetwork {
        Rtp::Session::NetworkEnvironment Environment;
        Rtp::RelayServerDns* RelayDns = nullptr;
        krel::network::nat64_detector* Nat64 = nullptr;
    };
    void setMediaNetwork(MediaNetwork network) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _mediaNetwork = std::move(network);
    }
    const MediaNetwork& mediaNetwork() const noexcept { return _mediaNetwork; }

private:
    static krel::string labelOf(krel::string_ref label);

    // The shared state outlives the engine, which uses its services.
    krel::shared_ptr<Private::Shared> _shared;
    krel::string _logLabel;
    Rtp::Settings _rtpSettings;
    krel::stable_array<char> _rtpSettingsLogText;
    MediaNetwork _mediaNetwork;
    ::Sip::UserAgent _sip;
};

template <> class UserAgent<Sip> {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using Settings = UserAgentCore<Sip>::Settings;

    // What changed in the network, as the platform tells it.
    enum class NetworkChange : std::int32_t {
        // Unknown: the engine is always told.
        Unspecified = 0,
        // Addresses or routes: ignorable for the engine while the channel's local address is still up
        // and still the route toward the channel's remote end.
        AddressesOrRoutes = 1,
    };

    UserAgent(krel::shared_ptr<Private::Shared> shared, krel::shared_ptr<::Sip::abstract_transport> transport,
              Settings settings, krel::string_ref label);
    UserAgent(krel::shared_ptr<Private::Shared> shared, ::Sip::transport_network network, Settings settings,
              krel::string_ref label);
    ~UserAgent();
    UserAgent(const UserAgent&) = delete;
    UserAgent& operator=(const UserAgent&) = delete;

    UserAgentCore<Sip>& core() const noexcept { return *_core; }
    const krel::shared_ptr<UserAgentCore<Sip>>& coreReference() const noexcept { return _core; }

    // A new outgoing call bound to the core; it starts in "Trying".
    std::unique_ptr<Call<Sip>> createCall(::Sip::Uri remote, Rtp::HoldState hold, std::uint32_t desiredMedia,
                                          ::Sip::Call::Parameters parameters);

    // ---- incoming calls
    // Holds the message (stamped with this place when it has no origin), cancelling what the previous
    // one queued; posted at once when calls wait, else when the next call is queued.
    void notifyIncomingCall(krel::auto_ptr<krel::message> message);
    // The oldest waiting call; null when none waits.
    Call<Sip>* peekIncomingCall() const;
    std::unique_ptr<Call<Sip>> popIncomingCall();
    std::int32_t queuedIncomingCallCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _incoming.size();
    }

    // ---- network changes
    // Tells the engine unless the change can be ignored (see NetworkChange), then every call of this
    // core, newest first. `routes` answers the route question of AddressesOrRoutes; without it such a
    // change is not ignorable.
    void networkParametersChanged(const krel::network::interface_snapshot& snapshot, NetworkChange kind,
                                  krel::network::interface_detector_base* routes = nullptr);
    // Hears the detector's settled changes for as long as this user agent lives, each handled as an
    // AddressesOrRoutes change over the detector's up interfaces.
    void watchNetworkChanges(krel::shared_ptr<krel::network::interface_detector_base> detector);

    // ---- the engine's parts handed to the SDK, and forwards
    ::Sip::IRegistration& registration() { return core().sipUserAgent().registration(); }
    ::Sip::PeerCapabilities& peerCapabilities() { return core().sipUserAgent().peerCapabilities(); }
    void enableKeepAlive(bool enable, std::int32_t periodMs) {
        core().sipUserAgent().enableKeepAlive(enable, periodMs);
    }
    void setNonStandardHeaders(krel::shared_ptr<::Sip::NonStandardHeaders> headers) {
        core().sipUserAgent().setNonStandardHeaders(std::move(headers));
    }
    [[nodiscard]] krel::handle2 registerBodyCallback(::Sip::text_ref contentType,
                                                     ::Sip::Shared::BodyCallback callback) {
        return core().sipUserAgent().registerBodyCallback(contentType, std::move(callback));
    }
    [[nodiscard]] krel::handle2 registerHeaderCallback(::Sip::text_ref name,
                                                       ::Sip::Shared::HeaderCallback callback) {
        return core().sipUserAgent().registerHeaderCallback(name, std::move(callback));
    }
    [[nodiscard]] krel::handle2 channelAddresses(::Sip::Shared::ChannelAddressesCallback callback,
                                                 std::int32_t timeoutMs) {
        return core().engine().channelAddresses(std::move(callback), timeoutMs);
    }
    const ::Sip::abstract_transport::channel_addresses& currentChannelAddresses() {
        return core().engine().channelAddresses();
    }
    // At Debug, under the core's label: the tree "UserAgentSettings" with "Sip" and "Rtp", indented,
    // in the field "Settings". Passwords show only as empty or not.
    void logSettings();
    // A "sip:", "sips:" or "tel:" text; none when it does not parse.
    std::unique_ptr<::Sip::Uri> parseUri(krel::string text);

    // ---- text messages and presence
    // The MESSAGE leaves at once with the account's identity; the caller owns the outgoing message,
    // whose destruction drops the request (see ::Sip::OutgoingTextMessage). A null message gives null.
    std::unique_ptr<::Sip::OutgoingTextMessage> sendTextMessage(std::unique_ptr<::Sip::TextMessage> message);
    // Links the shared presence document (not owned; it must outlive the link); null detaches.
    void setPresence(::Presence* presence) { core().sipUserAgent().setPresence(presence); }
    ::Presence* presence() const { return core().sipUserAgent().presence(); }

private:
    void armIncomingCallHandler();
    void incomingCallArrived();
    // The live call whose dialog (or waiting INVITE) the newcomer's Replaces header names; null when
    // none, and for an INVITE without Replaces.
    Call<Sip>* findReplacedCall(Call<Sip>& newcomer);
    bool canIgnore(const krel::network::interface_snapshot& snapshot, NetworkChange kind,
                   krel::network::interface_detector_base* routes);

    // Members in dependency order: the core (with the engine) before the queue of calls bound to it.
    krel::shared_ptr<Private::Shared> _shared;
    krel::shared_ptr<UserAgentCore<Sip>> _core;
    ::Sip::ArrivalQueue<std::unique_ptr<Call<Sip>>> _incoming;
    krel::message::holder _incomingNotification;
    std::unique_ptr<Private::NetworkChangeSource> _networkChanges;
};

} // namespace Diriziv
