// The session's negotiation entry points: the owner's offers and answers, network changes and the
// desired media, and how a wrong call or a lost network turns into the session's error.

#include "Rtp_Session.h"

#include <utility>

#include "Rtp_HintAddresses.h"
#include "krel_net_nat64_detector.h"

namespace Rtp {

namespace {

// Stands in for the owner's DNS client when none was given: no query can start, which the
// resolution takes as an empty answer.
class NoRelayServerDns final : public RelayServerDns {
public:
    krel::handle2 queryA(krel::auto_ptr<krel::network::dns::request>, ACallback) override { return {}; }
    krel::handle2 queryAaaa(krel::auto_ptr<krel::network::dns::request>, AaaaCallback) override { return {}; }
};

constexpr std::int32_t tickPeriodMilliseconds = 200;

krel::string mediaNames(std::uint32_t media) {
    krel::string out;
    appendMediaKinds(out, media);
    return out;
}

} // namespace

void Session::setNetworkServices(RelayServerDns* dns, krel::network::nat64_detector* nat64) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A walk in progress keeps the queries it started with; the next preparation uses the new ones.
    _relayDns = dns;
    _nat64 = nat64;
}

void Session::postNetworkRestart() {
    if (!_networkRestart.holds())
        _networkRestart = krel::make_message([this] { networkParametersChanged(); });
    _networkRestart.post();
}

void Session::registerTick() {
    if (_tickerJob)
        return;
    _tickerJob = krel::ticker::subscribe(
        KREL_LOCATION, krel::callback<void(std::uint32_t)>([this](std::uint32_t) { _networks.onTick(); }),
        tickPeriodMilliseconds);
}

void Session::startRelayResolution() {
    RelayServerDns* dns = _relayDns;
    if (!dns) {
        if (!_noRelayDns)
            _noRelayDns = std::make_unique<NoRelayServerDns>();
        dns = _noRelayDns.get();
    }
    // A fresh walk for each preparation: the previous one was cancelled when its preparation ended.
    _relayResolution.reset();
    _relayResolution = std::make_unique<RelayServerResolution>(
        _common.natTraversal(), *dns, label(), [this] { return krel::string_ref(stateName(_state)); },
        [this] { networkParametersChanged(); });
    _relayResolution->resolve();
}

void Session::cancelRelayResolution() noexcept {
    if (_relayResolution)
        _relayResolution->cancel();
}

void Session::logUnexpectedState(const krel::location& where, krel::string_ref operation) const {
    if (auto s = krel::incident::log_debug(where, label())) {
        s.message(operation);
        s.message("\nCannot start/update RTP session.");
        addStateField(s);
        s.add_field("Reason", krel::string_ref("Logic error."));
    }
}

void Session::setStateError(krel::error_value error, const krel::location& origin, krel::string_ref message) {
    // Only the first failure explains what went wrong; later ones are its consequences.
    if (_state == State::Error)
        return;
    _errors.push(error, origin, message);
    setState(State::Error);
}

void Session::prepareOurOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::prepareOurOffer");
        addStateField(s);
    }
    switch (_state) {
    case State::NotInitialized:
        setState(State::PreparingOurOffer);
        registerTick();
        startRelayResolution();
        return;
    case State::NotInTransaction:
        // A new offer of our own numbers its formats afresh.
        _offerCompleted = false;
        _pendingForceOffer = true;
        handlePendingChanges();
        return;
    default:
        return;
    }
}

void Session::processTheirOffer(const krel::sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::processTheirOffer");
        addStateField(s);
    }
    switch (_state) {
    case State::NotInitialized:
    case State::PreparingOurAnswer:
    case State::OurAnswerReady:
    case State::NotInTransaction:
        break;
    default:
        logUnexpectedState(KREL_LOCATION, krel::string_ref("Rtp::Session::processTheirOffer"));
        setStateError(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION,
                      krel::string_ref("Unexpected state."));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::processTheirOffer");
        addStateField(s);
        s.add_field("Their Offer", Private::maskedSdpText(theirs).view());
    }
    // A peer that repeats its offer (a retransmission, a second provisional response) gets the answer
    // that is being prepared or already ready.
    if ((_state == State::PreparingOurAnswer || _state == State::OurAnswerReady) &&
        theirs == _theirDescription)
        return;

    _theirDescription = theirs;
    _hints.RtpRemote = remoteMediaAddress(theirs);
    if (_state == State::NotInitialized) {
        setState(State::PreparingOurAnswer);
        registerTick();
        startRelayResolution();
        return;
    }
    setState(State::PreparingOurAnswer);
    _networks.initializeNetworks();
    _networks.postNetworkCheck();
}

void Session::processTheirOffer(const krel::sdp::session_description& theirs, bool conclude) {
    processTheirOffer(theirs);
    concludeEarlySession(conclude);
}

void Session::processTheirAnswer(const krel::sdp::session_description& ourOffer,
                                 const krel::sdp::session_description& theirs, bool conclude, bool finish) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::processTheirAnswer");
        addStateField(s);
    }
    if (_state != State::OurOfferChanged) {
        logUnexpectedState(KREL_LOCATION, krel::string_ref("Rtp::Session::processTheirAnswer"));
        setStateError(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION,
                      krel::string_ref("Unexpected state."));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::processTheirAnswer");
        addStateField(s);
        s.add_field("Our Original Offer", Private::maskedSdpText(_ourDescription).view());
        s.add_field("Our Answered Offer", Private::maskedSdpText(ourOffer).view());
        s.add_field("Their Answer", Private::maskedSdpText(theirs).view());
    }
    _hints.RtpRemote = remoteMediaAddress(theirs);
    _theirDescription = theirs;

    krel::sdp::session_description exit = _ourDescription;
    krel::sdp::session_description answer = theirs;
    std::unique_ptr<StreamInfo> audio;
    std::unique_ptr<StreamInfo> video;
    const bool chosen = processTheirSessionDescription(exit, answer, audio, video) || audio || video;
    if (chosen) {
        _ourDescription = std::move(exit);
        _ourDescription.consolidate_connections();
        _networks.updateIceFromTheirDescription(nullptr, audio.get(), video.get(), theirs);
        if (audio)
            theirAnswerDirection(*audio, theirs);
        if (video)
            theirAnswerDirection(*video, theirs);
        updateStreams(std::move(audio), std::move(video));
    } else if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        // The streams keep running as they were: an answer we cannot use does not end the call.
        s.message("Rtp::Session::processTheirAnswer");
        s.message("\nCannot start/update RTP session.");
        addStateField(s);
        s.add_field("Reason", krel::string_ref("No acceptable audio, video or text message stream."));
    }

    concludeEarlySession(conclude);
    if (finish) {
        setState(State::NotInTransaction);
        handlePendingChanges();
    }
}

void Session::ourOfferFailed(const krel::sdp::session_description& ourOffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::ourOfferFailed");
        addStateField(s);
        s.add_field("Our Offer", Private::maskedSdpText(ourOffer).view());
    }
    // A failed session stays failed: the owner has been told, and a later exchange would run on
    // whatever broke it.
    if (_state == State::Error)
        return;
    setState(State::NotInTransaction);
}

void Session::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::networkParametersChanged");
        addStateField(s);
    }
    // The new network may sit behind another translator: its prefix is found anew, and until then
    // the well-known one is used.
    if (_nat64) {
        _nat64->reset();
        _nat64->detect();
    }
    if (!_networkRestart.holds())
        _networkRestart = krel::make_message([this] { networkParametersChanged(); });

    switch (_state) {
    case State::NotInitialized:
    case State::Error:
        return;
    case State::OurOfferChanged:
        // Our offer is out: changing its networks now would contradict it. The change is replayed
        // when the exchange ends.
        _pendingNetworkChange = true;
        return;
    case State::OurAnswerReady:
        setState(State::PreparingOurAnswer);
        break;
    case State::NotInTransaction:
        setState(State::PreparingOurOffer);
        break;
    case State::PreparingOurOffer:
    case State::PreparingOurAnswer:
        break;
    }

    _networks.resetIce();
    for (MediaStream* stream : {static_cast<MediaStream*>(&_audio), static_cast<MediaStream*>(&_video)})
        stream->setNetwork(nullptr);
    _networks.initializeNetworks();
    _networks.postNetworkCheck();
}

void Session::noNetworkTimeout() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::noNetworkTimeout");
        s.message(
            "\nThe network down condition exceeded the configured amount of time: %{} ms.\nReporting error.",
            settings().MaxTimeToWaitForWorkingNetworkInMilliSeconds);
        addStateField(s);
    }
    setStateError(Error::make(Error::NoNetwork), KREL_LOCATION, krel::string_ref());
}

void Session::setDesiredMedia(std::uint32_t media) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::setDesiredMedia");
        addStateField(s);
        s.add_field("Current Value", mediaNames(_desiredMedia).view());
        s.add_field("Pending Value", mediaNames(_pendingDesiredMedia).view());
        s.add_field("Requested Value", mediaNames(media).view());
    }
    if (media == _pendingDesiredMedia)
        return;
    _pendingDesiredMedia = media;
    handlePendingChanges();
}

} // namespace Rtp
