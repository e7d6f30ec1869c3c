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
    // Neither override runs or keeps the callback, so a caller must learn from the empty handle
    // that no answer will come.
    krel::handle2 queryA(krel::auto_ptr<krel::network::dns::request>, ACallback) override { return {}; }
    krel::handle2 queryAaaa(krel::auto_ptr<krel::network::dns::request>, AaaaCallback) override { return {}; }
};

// Five ticks a second; whatever the networks part times in onTick cannot be finer than this.
constexpr std::int32_t tickPeriodMilliseconds = 200;

krel::string mediaNames(std::uint32_t media) {
    krel::string out;
    appendMediaKinds(out, media);
    return out;
}

} // namespace

// The restart message is bound to the context's dispatcher here but stays empty until
// postNetworkRestart or networkParametersChanged fills it.
Session::Negotiation::Negotiation(Session& session)
    : _session(session), _networkRestart(session._common.context()->dispatcher()) {}

// ---- The owner's operations

void Session::setNetworkServices(RelayServerDns* dns, krel::network::nat64_detector* nat64) noexcept {
    // The owner's operations share this form: check that the call is on the session's sequence,
    // then hand over to the negotiation part, which holds the logic.
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.setNetworkServices(dns, nat64);
}

// The negotiation part's setStateError has no sequence check of its own, so this check is the one
// that covers calls from the owner.
void Session::setStateError(krel::error_value error, const krel::location& origin, krel::string_ref message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.setStateError(error, origin, message);
}

void Session::prepareOurOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.prepareOurOffer();
}

void Session::processTheirOffer(const krel::sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.processTheirOffer(theirs);
}

void Session::processTheirOffer(const krel::sdp::session_description& theirs, bool conclude) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.processTheirOffer(theirs, conclude);
}

// With finish false the function does not itself leave OurOfferChanged, so a further answer to the
// same offer can still be processed.
void Session::processTheirAnswer(const krel::sdp::session_description& ourOffer,
                                 const krel::sdp::session_description& theirs, bool conclude, bool finish) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.processTheirAnswer(ourOffer, theirs, conclude, finish);
}

void Session::ourOfferFailed(const krel::sdp::session_description& ourOffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.ourOfferFailed(ourOffer);
}

void Session::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.networkParametersChanged();
}

void Session::setDesiredMedia(std::uint32_t media) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.setDesiredMedia(media);
}

std::unique_ptr<krel::sdp::session_description> Session::takeOurAnswer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _negotiation.takeOurAnswer();
}

void Session::forceOurOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.forceOurOffer();
}

void Session::concludeEarlySession(bool conclude) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _negotiation.concludeEarlySession(conclude);
}

// ---- The negotiation part

void Session::Negotiation::setNetworkServices(RelayServerDns* dns,
                                              krel::network::nat64_detector* nat64) noexcept {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    // A walk in progress keeps the queries it started with; the next preparation uses the new ones.
    _relayDns = dns;
    _nat64 = nat64;
}

// Runs networkParametersChanged from the dispatcher and not inside the caller. The message is made
// on first use and posted again after that.
void Session::Negotiation::postNetworkRestart() {
    if (!_networkRestart.holds())
        _networkRestart = krel::make_message([this] { networkParametersChanged(); });
    _networkRestart.post();
}

// Safe to repeat: a session that already has its ticker job keeps it. The callback holds this
// object, so the subscription must not outlive it.
void Session::Negotiation::registerTick() {
    if (_session._tickerJob)
        return;
    _session._tickerJob = krel::ticker::subscribe(
        KREL_LOCATION,
        krel::callback<void(std::uint32_t)>([this](std::uint32_t) { _session._networks.onTick(); }),
        tickPeriodMilliseconds);
}

// The walk reports back through networkParametersChanged, which is what makes the networks of a
// first offer or answer. The state must therefore already be PreparingOurOffer or
// PreparingOurAnswer, because in NotInitialized that function returns without making a network.
void Session::Negotiation::startRelayResolution() {
    RelayServerDns* dns = _relayDns;
    if (!dns) {
        if (!_noRelayDns)
            _noRelayDns = std::make_unique<NoRelayServerDns>();
        dns = _noRelayDns.get();
    }
    // A fresh walk for each preparation: the previous one was cancelled when its preparation ended.
    _relayResolution.reset();
    // The reset above destroys the old walk before the new one is built; with the assignment alone
    // both would exist for a moment. The state name is passed as a function because the state can
    // change while the walk runs.
    _relayResolution = std::make_unique<RelayServerResolution>(
        _session._common.natTraversal(), *dns, _session.label(),
        [this] { return krel::string_ref(_session.stateName(_session._state)); },
        [this] { networkParametersChanged(); });
    // Started once the member holds the walk, so that cancelRelayResolution can reach it even from
    // a callback made during this call.
    _relayResolution->resolve();
}

// The cancelled walk is kept until startRelayResolution replaces it, so cancelling from within its
// own callback does not destroy the object that is running.
void Session::Negotiation::cancelRelayResolution() noexcept {
    if (_relayResolution)
        _relayResolution->cancel();
}

// This writes the log entry and nothing more; the caller still has to put the session into its
// error state.
void Session::Negotiation::logUnexpectedState(const krel::location& where, krel::string_ref operation) const {
    if (auto s = krel::incident::log_debug(where, _session.label())) {
        s.message(operation);
        s.message("\nCannot start/update RTP session.");
        _session.addStateField(s);
        s.add_field("Reason", krel::string_ref("Logic error."));
    }
}

void Session::Negotiation::setStateError(krel::error_value error, const krel::location& origin,
                                         krel::string_ref message) {
    // Only the first failure explains what went wrong; later ones are its consequences.
    if (_session._state == State::Error)
        return;
    // The error is pushed before the state changes, so that whatever setState sets off already
    // finds the reason.
    _session._errors.push(error, origin, message);
    _session.setState(State::Error);
}

// Starts the first offer, or a new one between two exchanges. In the other states the call is
// dropped and not remembered.
void Session::Negotiation::prepareOurOffer() {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::prepareOurOffer");
        _session.addStateField(s);
    }
    switch (_session._state) {
    case State::NotInitialized:
        // The state comes first: the resolution's callback does nothing useful while the session
        // is still NotInitialized.
        _session.setState(State::PreparingOurOffer);
        registerTick();
        startRelayResolution();
        return;
    case State::NotInTransaction:
        // A new offer of our own numbers its formats afresh.
        _session._offerCompleted = false;
        // The offer is asked for as a pending change, so it takes the same path as the changes
        // held back during an exchange.
        _pendingForceOffer = true;
        handlePendingChanges();
        return;
    default:
        return;
    }
}

void Session::Negotiation::processTheirOffer(const krel::sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirOffer");
        _session.addStateField(s);
    }
    switch (_session._state) {
    case State::NotInitialized:
    case State::PreparingOurAnswer:
    case State::OurAnswerReady:
    case State::NotInTransaction:
        break;
    // PreparingOurOffer, OurOfferChanged and Error end up here, so an offer that crosses one of
    // ours fails the session. A session already in Error gets the log entry and keeps its first
    // error.
    default:
        logUnexpectedState(KREL_LOCATION, krel::string_ref("Rtp::Session::processTheirOffer"));
        setStateError(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION,
                      krel::string_ref("Unexpected state."));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirOffer");
        _session.addStateField(s);
        // A description can carry SDES keys, so its text goes to the log through maskedSdpText and
        // not as it came.
        s.add_field("Their Offer", Private::maskedSdpText(theirs).view());
    }
    // A peer that repeats its offer (a retransmission, a second provisional response) gets the answer
    // that is being prepared or already ready.
    if ((_session._state == State::PreparingOurAnswer || _session._state == State::OurAnswerReady) &&
        theirs == _session._theirDescription)
        return;

    // Stored before any network is made: initializeNetworks reads it to see whether they offer
    // video, startOrUpdateNetwork takes their ZRTP hash from it, and the next offer is compared
    // with it above.
    _session._theirDescription = theirs;
    // A new network uses this address when its interfaces are chosen and as a target for priming
    // packets.
    _session._hints.RtpRemote = remoteMediaAddress(theirs);
    // The first offer stops here; its networks are made when the relay resolution calls
    // networkParametersChanged.
    if (_session._state == State::NotInitialized) {
        _session.setState(State::PreparingOurAnswer);
        registerTick();
        startRelayResolution();
        return;
    }
    _session.setState(State::PreparingOurAnswer);
    _session._networks.initializeNetworks();
    // Needed even when initializeNetworks made nothing: networks that already have their
    // candidates report no further change, and this check is what leads to finishOurAnswer.
    _session._networks.postNetworkCheck();
}

// The early session is concluded or not whatever became of the offer, also after a repeated or a
// refused one.
void Session::Negotiation::processTheirOffer(const krel::sdp::session_description& theirs, bool conclude) {
    processTheirOffer(theirs);
    concludeEarlySession(conclude);
}

// The offer passed in goes to the log; the answer is matched with the stored _ourDescription.
void Session::Negotiation::processTheirAnswer(const krel::sdp::session_description& ourOffer,
                                              const krel::sdp::session_description& theirs, bool conclude,
                                              bool finish) {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirAnswer");
        _session.addStateField(s);
    }
    if (_session._state != State::OurOfferChanged) {
        logUnexpectedState(KREL_LOCATION, krel::string_ref("Rtp::Session::processTheirAnswer"));
        setStateError(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION,
                      krel::string_ref("Unexpected state."));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirAnswer");
        _session.addStateField(s);
        s.add_field("Our Original Offer", Private::maskedSdpText(_session._ourDescription).view());
        s.add_field("Our Answered Offer", Private::maskedSdpText(ourOffer).view());
        s.add_field("Their Answer", Private::maskedSdpText(theirs).view());
    }
    _session._hints.RtpRemote = remoteMediaAddress(theirs);
    _session._theirDescription = theirs;

    // The matching works on copies, so an answer that yields no stream leaves _ourDescription as
    // it was, and _theirDescription keeps their text unaltered.
    krel::sdp::session_description exit = _session._ourDescription;
    krel::sdp::session_description answer = theirs;
    std::unique_ptr<StreamInfo> audio;
    std::unique_ptr<StreamInfo> video;
    // The call must come first in this expression because it fills audio and video. One chosen
    // stream is enough: if the call returns false but audio was set, the answer is still used.
    const bool chosen = processTheirSessionDescription(exit, answer, audio, video) || audio || video;
    if (chosen) {
        _session._ourDescription = std::move(exit);
        _session._ourDescription.consolidate_connections();
        // ICE and the directions are settled while the infos are still owned here; updateStreams
        // below takes them over.
        _session._networks.updateIceFromTheirDescription(nullptr, audio.get(), video.get(), theirs);
        if (audio)
            theirAnswerDirection(*audio, theirs);
        if (video)
            theirAnswerDirection(*video, theirs);
        // A pointer that is still null means that no stream of that kind was chosen.
        _session._streams.updateStreams(std::move(audio), std::move(video));
    } else if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        // The streams keep running as they were: an answer we cannot use does not end the call.
        s.message("Rtp::Session::processTheirAnswer");
        s.message("\nCannot start/update RTP session.");
        _session.addStateField(s);
        s.add_field("Reason", krel::string_ref("No acceptable audio, video or text message stream."));
    }

    concludeEarlySession(conclude);
    if (finish) {
        // NotInTransaction is set first, so that pending changes are looked at with the exchange
        // over. A network change that arrived while the offer was out waits in
        // _pendingNetworkChange.
        _session.setState(State::NotInTransaction);
        handlePendingChanges();
    }
}

void Session::Negotiation::ourOfferFailed(const krel::sdp::session_description& ourOffer) {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::ourOfferFailed");
        _session.addStateField(s);
        s.add_field("Our Offer", Private::maskedSdpText(ourOffer).view());
    }
    // A failed session stays failed: the owner has been told, and a later exchange would run on
    // whatever broke it.
    if (_session._state == State::Error)
        return;
    _session.setState(State::NotInTransaction);
}

// Gives up the present networks and gathers new ones. Besides the owner, the end of the relay
// resolution, the posted restart and the retry in someNetworkChanged come through here.
void Session::Negotiation::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::networkParametersChanged");
        _session.addStateField(s);
    }
    // The new network may sit behind another translator: its prefix is found anew, and until then
    // the well-known one is used.
    if (_nat64) {
        _nat64->reset();
        _nat64->detect();
    }
    if (!_networkRestart.holds())
        _networkRestart = krel::make_message([this] { networkParametersChanged(); });

    switch (_session._state) {
    // A session not yet initialized has no networks to replace, and a failed one must not be
    // revived.
    case State::NotInitialized:
    case State::Error:
        return;
    case State::OurOfferChanged:
        // Our offer is out: changing its networks now would contradict it. The change is replayed
        // when the exchange ends.
        _pendingNetworkChange = true;
        return;
    // The ready answer names addresses of networks that are about to go, so it has to be prepared
    // again.
    case State::OurAnswerReady:
        _session.setState(State::PreparingOurAnswer);
        break;
    // An idle session must make a new offer, since its peer knows the old addresses.
    case State::NotInTransaction:
        _session.setState(State::PreparingOurOffer);
        break;
    case State::PreparingOurOffer:
    case State::PreparingOurAnswer:
        break;
    }

    // The old networks have to go before initializeNetworks runs, because it keeps every network
    // that is not in error. The streams' network records are not cleared here: a new network
    // brings a fresh one, and a stream without a network counts as gathered.
    _session._networks.resetIce();
    for (MediaStream* stream :
         {static_cast<MediaStream*>(&_session._audio), static_cast<MediaStream*>(&_session._video)})
        stream->setNetwork(nullptr);
    _session._networks.initializeNetworks();
    // If no network could be made, this check starts the no-network timer and the retry.
    _session._networks.postNetworkCheck();
}

// Called by the timer that someNetworkChanged starts when neither stream has a network.
void Session::Negotiation::noNetworkTimeout() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::noNetworkTimeout");
        s.message(
            "\nThe network down condition exceeded the configured amount of time: %{} ms.\nReporting error.",
            _session.settings().MaxTimeToWaitForWorkingNetworkInMilliSeconds);
        _session.addStateField(s);
    }
    setStateError(Error::make(Error::NoNetwork), KREL_LOCATION, krel::string_ref());
}

void Session::Negotiation::setDesiredMedia(std::uint32_t media) {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::setDesiredMedia");
        _session.addStateField(s);
        s.add_field("Current Value", mediaNames(_session._desiredMedia).view());
        s.add_field("Pending Value", mediaNames(_session._pendingDesiredMedia).view());
        s.add_field("Requested Value", mediaNames(media).view());
    }
    // The comparison is with the pending value, not the current one. With audio current and audio
    // plus video pending, a request for audio is not a repeat: it takes the video back.
    if (media == _session._pendingDesiredMedia)
        return;
    _session._pendingDesiredMedia = media;
    handlePendingChanges();
}

} // namespace Rtp
