// Hold, the directions of our lines, the media sources and the energy periods: what the owner asks
// of the session between negotiations, and how the answers of each exchange turn into the peer's
// direction and the two hold flags of a stream.

#include <utility>

#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "krel_incident.h"

namespace Rtp {

namespace {

// Recognises the unspecified address in either family, which theirDirection() reads as hold. IPv4
// is tried first, so its zero test decides as soon as the text parses as IPv4. Text that parses as
// neither, such as a host name, gives false and so never counts as the old hold form.
bool allZero(const krel::sdp::connection& c) {
    krel::network::address a;
    if (krel::network::address::parse_ipv4(a.ipv4, c.address.view(), true))
        return a.ipv4 == 0;
    if (krel::network::address::parse_ipv6(a.ipv6, c.address.view()))
        return !a.has_ipv6();
    return false;
}

} // namespace

// Records only the owner's wish: _hold is not touched here, and the negotiation is left to act on
// the change.
void Session::setHoldState(HoldState hold) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::setHoldState");
        addStateField(s);
        s.add_formatted_field("Current Value", "%{} / %{}", krel::string_ref(holdStateName(_hold.Ours)),
                              krel::string_ref(holdStateName(_hold.Theirs)));
        s.add_field("Pending Value", krel::string_ref(holdStateName(_pendingHold)));
        s.add_field("Requested Value", krel::string_ref(holdStateName(hold)));
    }
    // Compared with the pending wish, not with _hold.Ours. Repeating a waiting request starts
    // nothing new, while asking for Held and then Active again before anything is negotiated
    // counts as two changes, and the last one stands in _pendingHold.
    if (hold == _pendingHold)
        return;
    // Stored before the negotiation is called, so that handlePendingChanges() runs with the new
    // wish in place.
    _pendingHold = hold;
    _holdChanged.post();
    _negotiation.handlePendingChanges();
}

namespace {

// Installs a music-on-hold or ring-back source: the hub session lets go of the old source (through
// `give`) before the old one is destroyed.
void replaceSource(std::shared_ptr<Bridge::IIndependentAudioDataSource>& held,
                   std::unique_ptr<Bridge::IIndependentAudioDataSource> source,
                   const std::shared_ptr<Private::AudioIo::Session>& component,
                   void (Private::AudioIo::Session::*give)(Bridge::IIndependentAudioDataSource*)) {
    // From here until the return both sources are alive. A null source takes the same path: the
    // component is given nullptr and `held` ends up empty.
    std::shared_ptr<Bridge::IIndependentAudioDataSource> next(std::move(source));
    if (component)
        (component.get()->*give)(next.get());
    // After the swap `next` owns the old source and lets go of it on return. The component was
    // given a raw pointer only, so `held` is what keeps the new source alive.
    held.swap(next);
}

} // namespace

void Session::setMohSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _streams.setMohSource(std::move(source));
}

void Session::StreamUpdates::setMohSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::setMohSource");
        _session.addStateField(s);
        // Read before the move below; afterwards `source` is empty and the log would say None
        // every time.
        s.add_field("Moh Source", krel::string_ref(source ? "Set" : "None"));
    }
    replaceSource(_mohSource, std::move(source), _session._audio.mediaComponent(),
                  &Private::AudioIo::Session::setMohSource);
}

void Session::setRbtSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _streams.setRbtSource(std::move(source));
}

void Session::StreamUpdates::setRbtSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::setRbtSource");
        _session.addStateField(s);
        s.add_field("Rbt Source", krel::string_ref(source ? "Set" : "None"));
    }
    replaceSource(_rbtSource, std::move(source), _session._audio.mediaComponent(),
                  &Private::AudioIo::Session::setRbtSource);
}

void Session::setIncomingAudioEnergyUpdatePeriod(double seconds) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::setIncomingAudioEnergyUpdatePeriod");
        addStateField(s);
        s.add_formatted_field("Update Period", "%{f} s", seconds);
    }
    // Stored first, so the period is kept even when there is no media component to give it to; an
    // existing one is told at once.
    _audio.setIncomingEnergyPeriod(seconds);
    if (auto component = _audio.mediaComponent())
        component->setIncomingAudioEnergyUpdatePeriod(seconds);
}

void Session::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::setOutgoingAudioEnergyUpdatePeriod");
        addStateField(s);
        s.add_formatted_field("Update Period", "%{f} s", seconds);
    }
    _audio.setOutgoingEnergyPeriod(seconds);
    if (auto component = _audio.mediaComponent())
        component->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

double Session::incomingAudioEnergy() const {
    // The local pointer holds the component for the length of the call. Without a component the
    // energy reads as 0.
    const auto component = _audio.mediaComponent();
    return component ? component->incomingAudioEnergy() : 0;
}

double Session::outgoingAudioEnergy() const {
    const auto component = _audio.mediaComponent();
    return component ? component->outgoingAudioEnergy() : 0;
}

// The direction is seen from the peer's side: sendonly means that it sends and we only receive.
// The media line's own attribute wins over the session's, so a recvonly line in an inactive
// session gives recvonly. The connection is looked at only when neither attribute is set.
krel::sdp::direction
Session::Negotiation::theirDirection(const krel::sdp::session_description& theirs,
                                     const krel::sdp::media_description& media) noexcept {
    if (media.attributes.direction != krel::sdp::direction::none)
        return media.attributes.direction;
    if (theirs.attributes.direction != krel::sdp::direction::none)
        return theirs.attributes.direction;
    // RFC 3264 section 8.4: the old hold form, a connection on the unspecified address.
    const krel::sdp::connection* c = !media.connections.empty() ? &media.connections[0]
                                     : theirs.connection        ? &*theirs.connection
                                                                : nullptr;
    return c && allZero(*c) ? krel::sdp::direction::sendonly : krel::sdp::direction::sendrecv;
}

void Session::Negotiation::answerDirection(StreamInfo& info, const krel::sdp::session_description& theirs,
                                           krel::sdp::session_description& ourAnswer) const {
    // One index is used in both descriptions, so it must lie within each. Otherwise the stream
    // keeps its old direction and hold flags.
    if (info.MediaIndex < 0 || info.MediaIndex >= ourAnswer.media.size() ||
        info.MediaIndex >= theirs.media.size())
        return;
    krel::sdp::media_description& ours = ourAnswer.media[info.MediaIndex];
    // The direction of this line is assigned again after the switch, so the value worked out there
    // is the one that goes out.
    _session.setMediaDirection(ours, info.OurHold);
    using D = krel::sdp::direction;
    const D peer = theirDirection(theirs, theirs.media[info.MediaIndex]);
    info.Direction = peer;
    const bool held = info.OurHold != HoldState::Active;
    D answer = D::inactive;
    // TheirHold follows from the peer's direction alone, the answer from that and our own hold. If
    // the peer offers sendonly while we are active, it holds us and we answer recvonly; if we hold
    // too, neither side sends and the answer is inactive.
    switch (peer) {
    case D::inactive:
        info.TheirHold = HoldState::Held;
        answer = D::inactive;
        break;
    case D::sendonly:
        info.TheirHold = HoldState::Held;
        answer = held ? D::inactive : D::recvonly;
        break;
    case D::recvonly:
        info.TheirHold = HoldState::Active;
        answer = held ? D::inactive : D::sendonly;
        break;
    // theirDirection() does not return none, so sendrecv lands here; while we hold, it is answered
    // with sendonly.
    default:
        info.TheirHold = HoldState::Active;
        answer = held ? D::sendonly : D::sendrecv;
        break;
    }
    ours.attributes.direction = answer;
}

void Session::Negotiation::theirAnswerDirection(StreamInfo& info,
                                                const krel::sdp::session_description& theirs) const {
    if (info.MediaIndex < 0 || info.MediaIndex >= theirs.media.size())
        return;
    using D = krel::sdp::direction;
    const D peer = theirDirection(theirs, theirs.media[info.MediaIndex]);
    info.Direction = peer;
    // The same mapping as in answerDirection(): a peer that does not receive from us holds the
    // stream, so recvonly counts as Active.
    info.TheirHold = peer == D::inactive || peer == D::sendonly ? HoldState::Held : HoldState::Active;
}

} // namespace Rtp
