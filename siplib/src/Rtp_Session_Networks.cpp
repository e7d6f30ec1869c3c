// The session's stream networks: which ones it makes and when, what it does when one becomes ready or
// fails, the wait for every network's candidates before an offer or answer is completed (and for
// some network at all), and the addresses each network is started or updated with.

#include "Rtp_Network.h"
#include "Rtp_NetworkUdpSocket.h"
#include "Rtp_NetworkZrtpExchange.h"
#include "Rtp_Session_IceLink.h"
#include "Rtp_Session_Formats.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "krel_incident.h"
#include "krel_net_interface.h"

namespace Rtp {

namespace {

namespace ice = krel::ice;
using krel::string_ref;
using NetState = Private::Network::State;

// A default-constructed address means that none is known; forgetIncomingAddresses writes that
// value.
bool isEmpty(const krel::network::address& a) noexcept {
    return a == krel::network::address{};
}

string_ref yesNo(bool value) noexcept {
    return value ? string_ref("Yes") : string_ref("No");
}

// For the log: the local or the remote end of a pair, or a placeholder when there is no pair.
void appendCandidate(krel::string& out, const ice::pair_ref& pair, bool local) {
    if (!pair) {
        out.append(string_ref("(unspecified)"));
        return;
    }
    (local ? pair->local : pair->remote)->address.append_to(out);
}

krel::string pairText(const ice::pair_ref& pair) {
    krel::string out;
    if (!pair) {
        out.append(string_ref("nullptr"));
        return out;
    }
    pair->local->address.append_to(out);
    out.append(string_ref(" -> "));
    pair->remote->address.append_to(out);
    return out;
}

// An RTP media description of theirs with an active port.
bool activeRtpMedia(const krel::sdp::media_description& m, string_ref name) {
    // A medium counts when its kind matches, its port parses and is not 0, and its transport is
    // one of the RTP profiles. In SDP, port 0 marks a refused or switched-off medium, so "m=video
    // 0 RTP/AVP 96" is not active video.
    if (m.media.view() != name)
        return false;
    std::uint16_t port = 0;
    if (!krel::network::parse_port(port, m.port.view()) || port == 0)
        return false;
    const auto profile = parseTransport(m.protocol.view());
    return profile && (*profile & allRtpProfiles) != 0;
}

// The packets the network keeps for ICE go to the coordinator under the stream's slot. The holder and
// the coordinator (`ice`, the networks part's, which lives as long as the session) are looked up at
// each batch: either may have been replaced since.
void installPacketsCallback(const Session::IcePtr& ice, MediaStream& stream, std::int32_t slot) {
    NetworkHolder* holder = stream.network();
    if (!holder || !holder->Network)
        return;
    holder->Network->ice().setPacketsCallback(krel::callback<void()>([&ice, &stream, slot] {
        // The checks come before the read, so without a coordinator the packets stay with the
        // network and are not lost here.
        NetworkHolder* h = stream.network();
        if (!h || !h->Network || !ice)
            return;
        std::deque<Private::IcePacketPtr> packets;
        h->Network->ice().readPackets(packets);
        ice->processPackets(slot, packets);
    }));
}

// RFC 6189 section 8.1: the peer's Hello must hash to the a=zrtp-hash its signalling carried, so that
// a Hello from anyone between us is refused. Their first active medium of the stream's kind is the
// one the stream runs; a hash of another version, or none, leaves the check off.
void bindPeerZrtpHello(NetworkHolder& holder, string_ref medium, const krel::sdp::session_description& theirs) {
    // The cast gives null both when the path has no ZRTP exchange and when the exchange is of
    // another type; in either case there is nothing to bind.
    auto* zrtp = holder.Network ? dynamic_cast<Private::NetworkZrtpExchange*>(holder.Network->zrtpExchange()) : nullptr;
    if (!zrtp)
        return;
    for (const krel::sdp::media_description& m : theirs.media) {
        if (!activeRtpMedia(m, medium))
            continue;
        // A description may carry several zrtp-hash attributes. One that setPeerHelloHash does not
        // take is passed over, and the search ends at the first it accepts.
        for (const krel::string& attribute : m.attributes.other) {
            const std::string_view text(attribute.view().data(), static_cast<std::size_t>(attribute.view().size()));
            if (text.starts_with("zrtp-hash:") && zrtp->setPeerHelloHash(text))
                return;
        }
        // The search ends with the first active medium: a hash from a later one would belong to a
        // stream that is not run.
        return;
    }
}

// The deleter for an _ice that points to nothing; it has nothing to free.
void noIce(Session::Ice*) noexcept {}

} // namespace

// There is no ICE coordinator at first, and the check message is made when it is first needed.
Session::Networks::Networks(Session& session)
    : _session(session), _networkCheck(session._common.context()->dispatcher()), _ice(nullptr, &noIce) {}

void Session::setNetworkEnvironment(NetworkEnvironment environment) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networks.setNetworkEnvironment(std::move(environment));
}

void Session::Networks::setNetworkEnvironment(NetworkEnvironment environment) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // This takes effect with the next network that is made; existing ones keep what they were
    // built with.
    _networkEnvironment = std::move(environment);
}

void Session::Networks::postNetworkCheck() {
    // Has someNetworkChanged run from the dispatcher and not inside the caller, reusing the
    // message if one is held.
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_networkCheck.holds())
        _networkCheck = krel::make_message([this] { someNetworkChanged(); });
    _networkCheck.post();
}

void Session::Networks::queueNetworkCheck() {
    // One check waits at a time: the check looks at every network anyway.
    _networkCheck.reset();
    _networkCheck = krel::make_message([this] { someNetworkChanged(); });
    _networkCheck.post();
}

// The path and its record go together, so the next path does not inherit the gathered flag, the
// selected addresses or the SDES digest. A stream without a network no longer holds up
// someNetworkChanged, so the other stream can go on alone.
void Session::Networks::dropNetwork(MediaStream& stream) {
    stream.setNetwork(nullptr);
    networkState(stream) = StreamNetworkState();
}

// Without these, startOrUpdateNetwork goes back to the addresses in the stream info. The running
// path is not touched until that function is next called.
void Session::Networks::forgetIncomingAddresses(const MediaStream& stream) noexcept {
    networkState(stream).IncomingRtp = krel::network::address();
    networkState(stream).IncomingRtcp = krel::network::address();
}

// Stops a started path but leaves it with the stream; a path in another state is left alone.
void Session::Networks::stopNetwork(MediaStream& stream) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (NetworkHolder* holder = stream.network(); holder && holder->Network)
        if (holder->Network->state() == NetState::Started)
            holder->Network->stop();
}

// Makes a network for each desired medium that lacks a working one, and leaves working ones
// untouched, so it can be called again at each offer. A network whose medium is no longer desired
// is not removed here.
void Session::Networks::initializeNetworks() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Everything but Error counts as working, also a path that is still gathering, so a repeated
    // call does not restart the gathering.
    const auto working = [](const MediaStream& s) {
        const NetworkHolder* h = s.network();
        return h && h->Network && h->Network->state() != NetState::Error;
    };
    const bool audioWorking = working(_session._audio);
    const bool videoWorking = working(_session._video);
    const bool audioDesired = (_session._desiredMedia & DesiredAudio) != 0;
    bool theirVideo = false;
    for (const krel::sdp::media_description& m : _session._theirDescription.media)
        theirVideo = theirVideo || activeRtpMedia(m, "video");
    // Codecs for either network type are enough; with both lists empty no video network is made,
    // whatever the mask says.
    const bool videoCodecs = !_session.settings().perNetworkType(NetworkType::Wifi).VideoCodecs.empty() ||
                             !_session.settings().perNetworkType(NetworkType::ThreeG).VideoCodecs.empty();
    // Outgoing video or a video line calls for a network by itself, while incoming video alone
    // needs an active video medium in their description. With just DesiredIncomingVideo set and no
    // description of theirs stored, as before a first offer of ours, no video network is made.
    const bool videoDesired =
        videoCodecs && ((_session._desiredMedia & (DesiredOutgoingVideo | DesiredVideoLine)) != 0 ||
                        ((_session._desiredMedia & DesiredIncomingVideo) != 0 && theirVideo));

    // The interfaces are chosen at most once here, and only when a network is made.
    krel::optional<krel::network::interface_snapshot> interfaces;
    bool audioReset = false;
    bool videoReset = false;
    // Builds one stream's network and puts it into the stream. It returns false, with nothing
    // changed, when the owner has given neither a socket factory nor a communicator.
    const auto make = [&](MediaStream& stream) -> bool {
        krel::network::low_latency::communicator* communicator = _networkEnvironment.Communicator;
        if (!_networkEnvironment.Sockets && !communicator) {
            if (auto log = krel::incident::log_warning(KREL_LOCATION, stream.label())) {
                log.message("Rtp::Session::initializeNetworks\nNo network environment; the stream gets no network.");
                _session.addStateField(log);
            }
            // Nothing new to offer: an idle session stays idle.
            return false;
        }
        // A new network means new addresses, which only a new offer tells the peer.
        if (_session._state == State::NotInTransaction)
            _session.setState(State::PreparingOurOffer);
        if (!interfaces) {
            interfaces = feasibleNetworkInterfaces(
                _networkEnvironment.Interfaces, _session._hints, _session.settings().AccountId.view(),
                {_session.label(), krel::string_ref(_session.stateName(_session._state))});
            // The mode the network will gather with (relay resolution may have turned it off).
            keepInterfacesOfTheMedia(*interfaces, _session._common.sharedSettings()->NatTraversal_.Mode_);
        }
        const bool audio = stream.kind() == MediaStream::Kind::Audio;
        Private::Network::Options options;
        options.settings = _session._common.sharedSettings();
        options.outgoingCall = _session.direction() == Direction::Outgoing;
        options.audio = audio;
        // The DTLS endpoint answers with the session's certificate, the one our fingerprint names.
        options.dtls.TlsOptions = _session.srtp().Dtls_.TlsOptions;
        // Cleared first, so that the list holds exactly the settings' suites, in their order and
        // with their enabled flags.
        options.dtls.CipherSuites.clear();
        for (const Settings::AlgorithmChoice& suite : _session.srtp().Dtls_.CipherSuites)
            options.dtls.CipherSuites.push_back({suite.Identifier, suite.Enabled});
        options.dtls.Certificate = _session.srtp().Dtls_.Certificate;
        options.dtls.IgnoreRfc7714Errata4938 = _session.srtp().IgnoreRfc7714Errata4938;
        options.dispatcher = _session._common.context()->dispatcher();
        // The callback holds the context and not this object, so drawing a number does not depend
        // on the networks part.
        options.drawUniform = krel::callback<std::uint32_t(std::uint32_t)>(
            [context = _session._common.context()](std::uint32_t max) {
                return context->drawUniformUpTo(max);
            });
        options.label = krel::string(stream.label());
        // The video stream keys by multistream over the audio stream's ZRTPSess (RFC 6189 section 4.4.3).
        if (_session.zrtpMode() != KeyExchangeMode::Disabled)
            options.zrtp = Private::NetworkZrtpExchange::factory(
                _session._common.context()->zrtpCache(), _session._common.zrtp(),
                Private::NetworkZrtpExchange::settingsFrom(_session.srtp().Zrtp_, audio),
                std::string(stream.label().data(), static_cast<std::size_t>(stream.label().size())));
        // The priming packets (when the settings send them) go to the peer's media address.
        const krel::network::address priming[2] = {_session._hints.SignallingChannel_.Local,
                                                   _session._hints.RtpRemote};
        // Declared outside the branch so that a factory made there still exists when the Network
        // constructor gets a reference to it. It is destroyed when this lambda returns.
        std::unique_ptr<Private::NetworkUdpSocketFactory> udp;
        Private::NetworkSocketFactory* factory = _networkEnvironment.Sockets;
        // The owner's socket factory goes before the communicator. Where it is missing, the
        // communicator cannot be null, since the check at the top would have returned.
        if (!factory) {
            udp = std::make_unique<Private::NetworkUdpSocketFactory>(
                _session._common, *communicator, priming,
                krel::array_const_ref<krel::network::network_interface>(interfaces->data(),
                                                                        interfaces->size()),
                stream.label());
            factory = udp.get();
        }
        auto holder = std::make_unique<NetworkHolder>();
        holder->Network = std::make_unique<Private::Network>(
            std::move(options), audio ? _session._common.audio() : _session._common.video(), stream,
            *factory);
        // Our a=zrtp-hash carries the hash of the Hello the endpoint made with the path.
        if (auto* zrtp = dynamic_cast<Private::NetworkZrtpExchange*>(holder->Network->zrtpExchange())) {
            // The holder keeps what follows these 15 characters, that is the hash without
            // attribute name and version. An attribute of another form leaves ZrtpHelloHash empty.
            constexpr std::string_view prefix = "zrtp-hash:1.10 ";
            const std::string attribute = zrtp->zrtpHashAttribute();
            if (attribute.starts_with(prefix))
                holder->ZrtpHelloHash = krel::string(krel::string_ref(
                    attribute.data() + prefix.size(), static_cast<std::int32_t>(attribute.size() - prefix.size())));
        }
        // The callback goes through stream.network() to find the path, so it acts on whatever path
        // the stream has when it runs.
        holder->Network->setStateChangedCallback(krel::callback<void()>([this, audio] {
            if (audio)
                audioNetworkStateChanged();
            else
                videoNetworkStateChanged();
        }));
        // DTLS and ZRTP finish after the streams started, with no offer or answer to come: without
        // this the owner would keep the record it read when the media started.
        holder->Network->setSecurityChangedCallback(
            krel::callback<void()>([this] { _session._status.update(); }));
        // A fresh record matters for the keys: with the old SdesDigest left in place,
        // startOrUpdateNetwork would find unchanged SDES keys already handed over, and the new
        // path would start without them.
        networkState(stream) = StreamNetworkState();
        stream.setNetwork(std::move(holder));
        return true;
    };
    // A network in Error is not working, so it is replaced here as well as a missing one.
    if (audioDesired && !audioWorking)
        audioReset = make(_session._audio);
    if (videoDesired && !videoWorking)
        videoReset = make(_session._video);
    // A path may have become ready or failed before its callback was set, and then no later change
    // might tell of it. So the state of each new path is looked at once by hand, after both
    // streams have theirs.
    if (audioReset)
        audioNetworkStateChanged();
    if (videoReset)
        videoNetworkStateChanged();
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::initializeNetworks");
        _session.addStateField(log);
        // The Working values were taken on entry: a stream whose network was just made shows
        // Working 0 and Was Reset 1.
        log.add_formatted_field("Network for Audio", "Working: %{}, Desired: %{}, Was Reset: %{}", audioWorking ? 1 : 0,
                                audioDesired ? 1 : 0, audioReset ? 1 : 0);
        log.add_formatted_field("Network for Video", "Working: %{}, Desired: %{}, Was Reset: %{}", videoWorking ? 1 : 0,
                                videoDesired ? 1 : 0, videoReset ? 1 : 0);
    }
}

void Session::Networks::audioNetworkStateChanged() {
    streamNetworkStateChanged(_session._audio);
}

void Session::Networks::videoNetworkStateChanged() {
    streamNetworkStateChanged(_session._video);
}

// What a change means depends on the session's state. During a preparation, Ready brings the
// candidates and Error costs the stream its network; after it, just an Error matters, and
// networkFailed judges it.
void Session::Networks::streamNetworkStateChanged(MediaStream& stream) {
    NetworkHolder* holder = stream.network();
    if (!holder || !holder->Network)
        return;
    const bool audio = stream.kind() == MediaStream::Kind::Audio;
    // Set before the state is read, so that no change can fall unseen between the two.
    holder->Network->setStateChangedCallback(krel::callback<void()>([this, audio] {
        if (audio)
            audioNetworkStateChanged();
        else
            videoNetworkStateChanged();
    }));
    const NetState state = holder->Network->state();
    switch (_session._state) {
    case State::PreparingOurOffer:
    case State::PreparingOurAnswer:
        // A ready path that yields no default address for RTP or RTCP is of no use and is dropped
        // like a failed one. Either result can end the wait, so the check is queued in both cases.
        if (state == NetState::Ready) {
            if (collectLocalCandidates(stream))
                networkState(stream).Gathered = true;
            else
                dropNetwork(stream);
            queueNetworkCheck();
        } else if (state == NetState::Error) {
            // One failed network does not fail the preparation: the other stream may still have
            // one, and if neither has, the check starts the retries.
            dropNetwork(stream);
            queueNetworkCheck();
        }
        return;
    case State::OurOfferChanged:
    case State::OurAnswerReady:
    case State::NotInTransaction:
        if (state == NetState::Error) {
            // Held as an object of its own, so the list stays valid even if handling the failure
            // takes the path away.
            const krel::error_stack errors = holder->Network->errors();
            if (auto log = krel::incident::log_debug(KREL_LOCATION, stream.label())) {
                log.message(audio ? "Rtp::Session::audioNetworkStateChanged" : "Rtp::Session::videoNetworkStateChanged");
                _session.addStateField(log);
                log.add_field("Error", errors);
            }
            networkFailed(errors);
        }
        return;
    case State::NotInitialized:
    case State::Error:
        return;
    }
}

// Turns a ready path into what the offer or answer needs: the default RTP and RTCP addresses go to
// the holder, and the whole candidate list to the ICE coordinator. A false result tells
// streamNetworkStateChanged to drop the network.
bool Session::Networks::collectLocalCandidates(MediaStream& stream) {
    NetworkHolder* holder = stream.network();
    if (!holder || !holder->Network)
        return false;
    ice::candidate_list candidates;
    holder->Network->collectCandidates(candidates);
    ice::eliminate_redundant_candidates(candidates);
    const auto& merits = _session.natTraversal().MeritOfTypeOfDefaultCandidate;
    // Components 1 and 2 are RTP and RTCP, as ICE numbers them. The result is an index into the
    // list, and an index at or past the end means that there is none: with four candidates, 0 to 3
    // are usable and 4 is not.
    const std::int32_t rtp = ice::default_candidate(candidates, 1, merits);
    const std::int32_t rtcp = ice::default_candidate(candidates, 2, merits);
    if (rtp >= candidates.size() || rtcp >= candidates.size())
        return false;
    // These are the addresses startOrUpdateNetwork uses while ICE has no pair; they are read
    // before the list is moved away below.
    holder->LocalRtp = candidates[rtp]->address;
    holder->LocalRtcp = candidates[rtcp]->address;
    const std::int32_t slot = _session.iceSlot(stream);
    // Each seam looks the network up when it is called and does not keep the holder, since the
    // stream's network can be dropped or replaced in the meantime. Without a network, sending,
    // cancelling and resetting do nothing.
    Private::SessionIce::StreamSeams seams;
    seams.send = [&stream](Private::IcePacketPtr packet) {
        if (NetworkHolder* h = stream.network(); h && h->Network)
            h->Network->ice().writePacket(std::move(packet));
    };
    seams.cancelRequest = [&stream](const ice::check& request) {
        if (NetworkHolder* h = stream.network(); h && h->Network)
            h->Network->ice().cancelRequest(request);
    };
    // The packets callback is set again after the reset, so that incoming ICE packets go on
    // reaching the coordinator.
    seams.resetNetwork = [this, &stream] {
        if (NetworkHolder* h = stream.network(); h && h->Network) {
            h->Network->ice().reset();
            installPacketsCallback(_ice, stream, iceSlot(stream));
        }
    };
    seams.usable = [&stream] {
        const NetworkHolder* h = stream.network();
        return h && h->Network && h->Network->state() != NetState::Error;
    };
    // The coordinator is used without a null check, so it must exist before a path's candidates
    // are collected.
    _ice->setLocal(slot, std::move(candidates), 2, {holder->LocalRtp, holder->LocalRtcp}, std::move(seams));
    // Installed after setLocal, so that the coordinator already knows the slot when the first
    // batch arrives.
    installPacketsCallback(_ice, stream, iceSlot(stream));
    return true;
}

// Decides whether a failure after the preparation ends the session. It does so only when a key
// exchange the settings require has failed.
void Session::Networks::networkFailed(const krel::error_stack& errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool dtls = _session.dtlsMode() == KeyExchangeMode::Required;
    const bool zrtp = _session.zrtpMode() == KeyExchangeMode::Required;
    bool fatal = false;
    // A domain is recognised by the address of its object. With DTLS required and ZRTP not, a DTLS
    // error anywhere in the stack is fatal, while a ZRTP error is not.
    for (const krel::error_stack::entry& e : errors) {
        fatal = fatal || (dtls && &e.error.domain() == &Dtls::Error::domain());
        fatal = fatal || (zrtp && &e.error.domain() == &Zrtp::Error::domain());
    }
    // Other failures leave the state alone and just post the network event.
    if (!fatal) {
        _session._networkEvent.post();
        return;
    }
    if (_session._state == State::Error)
        return;
    // The path's whole stack replaces the session's errors, where setStateError would add a single
    // entry. The check above keeps the errors of an earlier failure from being overwritten.
    _session._errors = errors;
    _session.setState(State::Error);
}

// The meeting point of both streams' gathering, with three outcomes: a network is still gathering
// and the check waits for its next change; no stream has a network and the timers run; or every
// network has its candidates and the offer or answer is finished.
void Session::Networks::someNetworkChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::someNetworkChanged");
        _session.addStateField(log);
    }
    for (MediaStream* stream :
         {static_cast<MediaStream*>(&_session._audio), static_cast<MediaStream*>(&_session._video)}) {
        // A path can fail after its candidates were taken. It is dropped before the count, or the
        // description would name addresses that no longer work.
        NetworkHolder* h = stream->network();
        if (h && h->Network && networkState(*stream).Gathered && h->Network->state() == NetState::Error)
            dropNetwork(*stream);
    }
    // A holder without a network path (made elsewhere, already addressed) has nothing to gather.
    const auto gathered = [this](const MediaStream& s) {
        const NetworkHolder* h = s.network();
        return !h || !h->Network || networkState(s).Gathered;
    };
    if (!gathered(_session._audio) || !gathered(_session._video))
        return;
    if (!_session._audio.network() && !_session._video.network()) {
        // The timeout starts with the first check that finds no network and is left running by
        // later ones, while the retry below is set anew each time. Each retry calls
        // networkParametersChanged, which tries to make networks and posts this check again. With
        // a limit of 10000 ms that gives about 20 tries, 500 ms apart, before the session fails.
        if (!_waitingForNetwork) {
            _waitingForNetwork = true;
            _noNetworkTimer =
                std::make_unique<krel::message::source>(_session._common.context()->dispatcher());
            _noNetworkTimer->post_delayed(
                krel::make_message([this] {
                    // Cleared before the report, so that the flag does not claim a timer that has
                    // already fired. A negative limit counts as 0 and lets the timer fire without
                    // delay.
                    _waitingForNetwork = false;
                    _session._negotiation.noNetworkTimeout();
                }),
                std::max<std::int32_t>(0, _session.settings().MaxTimeToWaitForWorkingNetworkInMilliSeconds));
        }
        // One retry waits at a time, however often the check runs.
        _networkRetry = std::make_unique<krel::message::source>(_session._common.context()->dispatcher());
        _networkRetry->post_delayed(
            krel::make_message([this] { _session._negotiation.networkParametersChanged(); }),
            std::int32_t{500});
        return;
    }
    // The outage is over; a timer left running would still fail the session later.
    if (_waitingForNetwork) {
        _waitingForNetwork = false;
        _noNetworkTimer.reset();
    }
    // A retry still waiting would call networkParametersChanged and throw away the networks that
    // have just finished gathering.
    _networkRetry.reset();
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::someNetworkChanged\nEvery network has its candidates.");
        _session.addStateField(log);
    }
    // In the other states there is nothing to complete, and the check ends here.
    if (_session._state == State::PreparingOurOffer)
        _session._negotiation.finishOurOffer();
    else if (_session._state == State::PreparingOurAnswer)
        _session._negotiation.finishOurAnswer();
}

// Chooses the four addresses the path sends from and to, and starts or updates it if something
// changed. An ICE pair comes first, then for the remote side the address media was seen coming
// from, if the settings allow it, and last the addresses of the descriptions.
void Session::Networks::startOrUpdateNetwork(MediaStream& stream) {
    KREL_ASSERT_SEQUENCE(_sequence);
    NetworkHolder* holder = stream.network();
    const StreamInfo* info = stream.streamInfo();
    if (!holder || !holder->Network || !info)
        return;
    const std::int32_t slot = _session.iceSlot(stream);
    const Private::SessionIce::StreamState* st = _ice ? _ice->stream(slot) : nullptr;
    const bool running = st && st->checkList.state == krel::ice::check_list_state::running;
    const bool allValid = _ice && _ice->allComponentsHaveValidPair(slot);
    ice::pair_ref rtpPair;
    ice::pair_ref rtcpPair;
    // Media need not wait for the check list to finish: once each component has a valid pair, the
    // first one listed for each is used. The loop keeps the first match, so the list's order
    // decides.
    if (st && running && allValid) {
        for (const ice::pair_ref& p : st->validList) {
            if (!rtpPair && p->local->component == 1 && p->remote->component == 1)
                rtpPair = p;
            if (!rtcpPair && p->local->component == 2 && p->remote->component == 2)
                rtcpPair = p;
        }
    } else if (st) {
        // Covers a list that is no longer running and one that lacks a valid pair for some
        // component. The selected pairs may be null, and then the fallback addresses below apply.
        rtpPair = st->selectedRtp;
        rtcpPair = st->selectedRtcp;
    }

    const bool useIncoming = _session.natTraversal().UseIncomingMediaAddressForOutgoingMedia;
    StreamNetworkState& ns = networkState(stream);
    // RTP and RTCP are decided separately, so one can use the learned address while the other
    // still uses the one in the stream info.
    const krel::network::address remoteBaseRtp =
        useIncoming && !isEmpty(ns.IncomingRtp) ? ns.IncomingRtp : info->RemoteRtp;
    const krel::network::address remoteBaseRtcp =
        useIncoming && !isEmpty(ns.IncomingRtcp) ? ns.IncomingRtcp : info->RemoteRtcp;
    // A server-reflexive candidate's address belongs to the NAT and not to a local socket, so the
    // path needs the candidate's base. A candidate without a separate base stands for itself.
    const krel::network::address localRtp = rtpPair ? rtpPair->local->base_or_self()->address : holder->LocalRtp;
    const krel::network::address localRtcp = rtcpPair ? rtcpPair->local->base_or_self()->address : holder->LocalRtcp;
    const krel::network::address remoteRtp = rtpPair ? rtpPair->remote->address : remoteBaseRtp;
    const krel::network::address remoteRtcp = rtcpPair ? rtcpPair->remote->address : remoteBaseRtcp;
    // Hold on either side turns recovery off. A change in this flag alone is enough to update a
    // started path.
    const bool recovery = info->OurHold == HoldState::Active && info->TheirHold == HoldState::Active;

    if (auto log = krel::incident::log_debug(KREL_LOCATION, stream.label())) {
        log.message("Rtp::Session::MediaStream::startOrUpdateNetwork");
        _session.addStateField(log);
        log.add_field("ICE Check List State",
                      st ? krel::ice::check_list_state_name(st->checkList.state) : string_ref("Running"));
        log.add_field("All Comps Have Valid Pair", yesNo(allValid));
        if (running && allValid) {
            log.add_field("RTP Candidate", pairText(rtpPair));
            log.add_field("RTCP Candidate", pairText(rtcpPair));
        }
        krel::string local;
        local.append(string_ref(" RTP (SDP): "));
        holder->LocalRtp.append_to(local);
        local.append(string_ref("\nRTCP (SDP): "));
        holder->LocalRtcp.append_to(local);
        local.append(string_ref("\n RTP (ICE): "));
        appendCandidate(local, rtpPair, true);
        local.append(string_ref("\nRTCP (ICE): "));
        appendCandidate(local, rtcpPair, true);
        log.add_field("Available Local Addresses", local);
        krel::string remote;
        remote.append(string_ref(" RTP (SDP): "));
        info->RemoteRtp.append_to(remote);
        remote.append(string_ref("\nRTCP (SDP): "));
        info->RemoteRtcp.append_to(remote);
        remote.append(string_ref("\n RTP (ICE): "));
        appendCandidate(remote, rtpPair, false);
        remote.append(string_ref("\nRTCP (ICE): "));
        appendCandidate(remote, rtcpPair, false);
        remote.append(string_ref("\n RTP (Inc): "));
        ns.IncomingRtp.append_to(remote);
        remote.append(string_ref("\nRTCP (Inc): "));
        ns.IncomingRtcp.append_to(remote);
        log.add_field("Available Remote Addresses", remote);
        log.add_field("Use Incoming", yesNo(useIncoming));
        // The "was" values are the record's, so this entry has to be written before the record is
        // updated below.
        log.add_formatted_field("Selected Local Addresses", " RTP: %{}; was %{}\nRTCP: %{}; was %{}", localRtp,
                                ns.SelectedLocalRtp, localRtcp, ns.SelectedLocalRtcp);
        log.add_formatted_field("Selected Remote Addresses", " RTP: %{}; was %{}\nRTCP: %{}; was %{}", remoteRtp,
                                ns.SelectedRemoteRtp, remoteRtcp, ns.SelectedRemoteRtcp);
    }

    // The SDES keys go over only when they changed since the last hand-over.
    std::unique_ptr<Private::NetworkSrtp::KeyMaterial> keys;
    if (info->NegotiatedCrypto) {
        Private::NetworkSrtp::KeyMaterial material = Private::SessionFormats::keyMaterialOf(*info->NegotiatedCrypto);
        // The record keeps a digest and not the keys themselves; comparing digests is enough to
        // see a change.
        const std::array<unsigned char, 20> digest = Private::NetworkSrtp::keyMaterialDigest(material);
        if (digest != ns.SdesDigest) {
            keys = std::make_unique<Private::NetworkSrtp::KeyMaterial>(std::move(material));
            ns.SdesDigest = digest;
        }
    }

    const NetState state = holder->Network->state();
    // Nothing to do if addresses, recovery and keys are unchanged, but only for a started path. A
    // Ready one goes on even with equal values, as it still has to be started.
    if (localRtp == ns.SelectedLocalRtp && localRtcp == ns.SelectedLocalRtcp && remoteRtp == ns.SelectedRemoteRtp &&
        remoteRtcp == ns.SelectedRemoteRtcp && recovery == ns.Recovery && !keys && state == NetState::Started)
        return;
    // Recorded even if the path cannot take them yet. That does not lose the start, because the
    // comparison above returns early for a started path alone.
    ns.SelectedLocalRtp = localRtp;
    ns.SelectedLocalRtcp = localRtcp;
    ns.SelectedRemoteRtp = remoteRtp;
    ns.SelectedRemoteRtcp = remoteRtcp;
    ns.Recovery = recovery;
    // Parameters are accepted only by a path that is Ready or Started; one still gathering or in
    // error gets them at a later call.
    if (state != NetState::Ready && state != NetState::Started) {
        // Not handed over: the next start must bring them again.
        if (keys)
            ns.SdesDigest = {};
        return;
    }
    Private::Network::StartParameters p;
    p.localRtp = localRtp;
    p.localRtcp = localRtcp;
    p.remoteRtp = remoteRtp;
    p.remoteRtcp = remoteRtcp;
    p.recovery = recovery;
    p.rtcpMultiplexed = info->RtcpMux;
    // Roles other than active and passive, such as actpass, leave the mode Unspecified.
    p.dtlsMode = info->SetupRole == krel::sdp::setup_role::active    ? Private::NetworkDtls::Mode::Active
                 : info->SetupRole == krel::sdp::setup_role::passive ? Private::NetworkDtls::Mode::Passive
                                                                     : Private::NetworkDtls::Mode::Unspecified;
    p.remoteFingerprint = info->TheirFingerprint;
    // Null here means that the keys have not changed since the last hand-over, or that no SDES
    // crypto was negotiated.
    p.sdes = std::move(keys);
    // Bound before the path starts, so that the check is in place when the peer's first Hello
    // arrives.
    bindPeerZrtpHello(*holder,
                      stream.kind() == MediaStream::Kind::Audio ? string_ref("audio") : string_ref("video"),
                      _session._theirDescription);
    if (state == NetState::Ready)
        holder->Network->start(std::move(p));
    else
        holder->Network->startOrUpdate(std::move(p));
}

// Takes over the addresses the path has learned from incoming packets and lets
// startOrUpdateNetwork decide whether to send there.
void Session::Networks::refreshIncomingAddresses(MediaStream& stream) {
    NetworkHolder* holder = stream.network();
    if (!holder || !holder->Network || !stream.streamInfo())
        return;
    krel::network::address rtp;
    krel::network::address rtcp;
    holder->Network->learnedRemoteAddresses(rtp, rtcp);
    StreamNetworkState& ns = networkState(stream);
    // An empty address means nothing was learned and does not erase an earlier one. If RTP moved
    // to a new port and RTCP is empty, IncomingRtp changes and IncomingRtcp stays.
    const bool rtpChanged = !isEmpty(rtp) && !(rtp == ns.IncomingRtp);
    const bool rtcpChanged = !isEmpty(rtcp) && !(rtcp == ns.IncomingRtcp);
    if (!rtpChanged && !rtcpChanged)
        return;
    if (!isEmpty(rtp))
        ns.IncomingRtp = rtp;
    if (!isEmpty(rtcp))
        ns.IncomingRtcp = rtcp;
    // Called whatever the setting: with UseIncomingMediaAddressForOutgoingMedia off, the choice of
    // addresses ignores what was learned, and a started path with no other change is left as it
    // is.
    startOrUpdateNetwork(stream);
}

} // namespace Rtp
