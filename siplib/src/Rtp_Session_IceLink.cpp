// The session's side of ICE: its coordinator, what the session reads of it, whether ICE runs for an
// exchange, the update from the peer's description and the reset.

#include "Rtp_Session_IceLink.h"

#include <utility>

#include "krel_incident.h"

namespace Rtp {

namespace {

namespace ice = krel::ice;
namespace sdp = krel::sdp;
using krel::string_ref;

// Deleter that installIce hands to the coordinator's owning pointer. Session::Ice is a complete
// type here, so the destructor is known at this point, while Rtp_Session.h can do with the bare
// class name.
void deleteIce(Session::Ice* coordinator) noexcept { delete coordinator; }

// Yields null for an index outside the description, negative ones included, so callers can pass
// the MediaIndex of a stream unchecked and test the pointer.
const sdp::media_description* mediaAt(const sdp::session_description& description, std::int32_t index) noexcept {
    return index >= 0 && index < description.media.size() ? &description.media[index] : nullptr;
}

// Tolerates null entries in the list. remoteIceValid asks for component 1, because a stream
// without an RTP candidate has nothing to check.
bool hasComponent(const ice::candidate_list& candidates, std::int32_t component) noexcept {
    for (const ice::candidate_ref& c : candidates)
        if (c && c->component == component)
            return true;
    return false;
}

// The peer's default address of a component contradicts its candidates of that component.
bool componentMismatch(const ice::candidate_list& candidates, std::int32_t component,
                       const krel::network::address& defaultAddress) noexcept {
    // Separates "no candidate of this component" from "none of them matches". With no candidate
    // the default address contradicts nothing, so the answer stays false. With candidates on ports
    // 5000 and 5002 of one host, a default port of 5002 there is no mismatch, but 6000 is.
    bool any = false;
    for (const ice::candidate_ref& c : candidates) {
        if (!c || c->component != component)
            continue;
        any = true;
        if (c->address == defaultAddress)
            return false;
    }
    return any;
}

// Component 1 is compared with the RTP default and component 2 with the RTCP default. A peer that
// lists no component 2 candidates passes the second test whatever its RTCP address is.
bool iceMismatch(const StreamInfo& info) noexcept {
    return componentMismatch(info.RemoteCandidates, 1, info.RemoteRtp) ||
           componentMismatch(info.RemoteCandidates, 2, info.RemoteRtcp);
}

// Judges one stream of the peer once decideIceUse has ruled out a mismatch. A null description
// media skips the tests of the media attributes, but credentials and an RTP candidate are still
// required.
bool remoteIceValid(const StreamInfo& info, const sdp::media_description* theirs) {
    if (theirs && theirs->attributes.ice_mismatch)
        return false;
    if (!ice::conforming(info.RemoteCredentials) || !hasComponent(info.RemoteCandidates, 1))
        return false;
    if (theirs && !theirs->attributes.remote_candidates.empty()) {
        // The remote-candidates attribute may be absent, but when present it must name a usable
        // RTP address. The first entry of component 1 decides and later ones are ignored; entries
        // of other components are not judged here.
        bool rtpGiven = false;
        for (const ice::remote_candidate_address& e : ice::remote_candidate_addresses(theirs->attributes.remote_candidates))
            if (e.component == 1 && !rtpGiven) {
                rtpGiven = true;
                if (!hasIpAddress(e.address) || e.address.port == 0)
                    return false;
            }
        if (!rtpGiven)
            return false;
    }
    return true;
}

// Used when our answer goes out without ICE: leftover credentials or candidates in the media would
// tell the peer that we still take part. decideIceUse sets ice_mismatch again afterwards where it
// applies.
void clearIceAttributes(sdp::media_description& media) {
    media.attributes.ice_ufrag.clear();
    media.attributes.ice_pwd.clear();
    media.attributes.candidates.clear();
    media.attributes.remote_candidates.clear();
    media.attributes.ice_mismatch = false;
}

} // namespace

// ICE needs one of the two ICE modes, the standard variant and room for at least one candidate
// pair. A pair limit of 0 therefore turns ICE off even when the mode asks for it.
bool Session::iceConfigured(const Settings::NatTraversal& nat) noexcept {
    using Mode = Settings::NatTraversal::Mode;
    return (nat.Mode_ == Mode::IceWithStun || nat.Mode_ == Mode::IceWithTurn) &&
           nat.IceVariant_ == Settings::NatTraversal::IceVariant::Standard && nat.MaxCandidatePairCountPerMediaStream >= 1;
}

void Session::Networks::installIce() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The coordinator gets its own copy of these settings, taken at this moment. decideIceUse in
    // contrast reads the session's NAT settings again for each exchange.
    Private::SessionIce::Settings s;
    s.iceInUse = _session.iceConfigured(_session.natTraversal());
    s.maxPairCount = _session.natTraversal().MaxCandidatePairCountPerMediaStream;
    s.enableRtcpMux = _session.settings().EnableRtcpMux;
    Private::SessionIce::Events events;
    // The pairs in the event are not forwarded; the slot alone picks the media stream whose
    // network is started or updated. The handler captures this object, so the object has to
    // outlive the coordinator it installs.
    events.usePairs = [this](std::int32_t slot, const ice::pair_ref&, const ice::pair_ref&, bool) {
        startOrUpdateNetwork(slot == 0 ? static_cast<MediaStream&>(_session._audio)
                                       : static_cast<MediaStream&>(_session._video));
    };
    // A failed check list is only logged by this handler; the network is not touched from here.
    events.failed = [this](std::int32_t slot) {
        if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
            log.message("Rtp::Session::Ice\nThe check list of a media stream failed.");
            _session.addStateField(log);
            log.add_field("Stream", slot == 0 ? string_ref("Audio") : string_ref("Video"));
        }
    };
    _ice = IcePtr(new Ice(s, std::move(events)), &deleteIce);
    // The tie-breaker belongs to the session and is carried into a newly installed coordinator.
    // resetIce copies it back the other way after the coordinator has drawn a new one.
    _ice->setTieBreaker(_session._iceRoleTieBreaker);
}

// Returns a reference into the coordinator's live state, or to an empty list when there is no
// coordinator or no such stream. The list can grow while checks run, since addValidPair appends
// candidates learned from responses, so take a copy before keeping it.
const ice::candidate_list& Session::Networks::localCandidates(const MediaStream& stream) const noexcept {
    const Private::SessionIce::StreamState* st = _ice ? _ice->stream(_session.iceSlot(stream)) : nullptr;
    return st ? st->localCandidates : _noCandidates;
}

// Also a reference into live state: resetIce replaces these credentials, so a caller must not hold
// on to it across a reset.
const ice::credentials& Session::Networks::localIceCredentials(const MediaStream& stream) const noexcept {
    const Private::SessionIce::StreamState* st = _ice ? _ice->stream(_session.iceSlot(stream)) : nullptr;
    return st ? st->local : _noCredentials;
}

// Empty until the coordinator has concluded the stream; a valid pair that is merely in use before
// that does not show up here.
ice::pair_ref Session::Networks::selectedRtpPair(const MediaStream& stream) const noexcept {
    const Private::SessionIce::StreamState* st = _ice ? _ice->stream(_session.iceSlot(stream)) : nullptr;
    return st ? st->selectedRtp : ice::pair_ref();
}

// Decides for the whole exchange, not per stream: one unsuitable stream turns ICE off for both.
// The reasons are ranked: mismatch first, then our own settings, then the peer's data. On refusal
// it also strips the ICE attributes from our answer, so it has a side effect beyond its result.
bool Session::Networks::decideIceUse(sdp::session_description* ourAnswer, const StreamInfo* audio,
                                     const StreamInfo* video, const sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const StreamInfo* streams[2] = {audio, video};
    // Candidates on one stream but not on the other count as a mismatch when both streams are
    // present. A session with audio alone is not affected by this comparison.
    const bool audioHas = audio && !audio->RemoteCandidates.empty();
    const bool videoHas = video && !video->RemoteCandidates.empty();
    const bool mismatch = (audio && iceMismatch(*audio)) || (video && iceMismatch(*video)) ||
                          (audio && video && audioHas != videoHas);
    const bool configured = _session.iceConfigured(_session.natTraversal());
    string_ref reason;
    if (mismatch) {
        reason = "ICE mismatch detected.";
    } else if (!configured) {
        reason = "ICE is disabled on local side.";
    } else {
        static const char* const invalid[2] = {"Remote ICE information for audio stream is not valid.",
                                               "Remote ICE information for video stream is not valid."};
        // Stops at the first stream that fails, so when both are invalid the audio reason is the
        // one logged.
        for (std::int32_t i = 0; i < 2 && reason.empty(); ++i)
            if (streams[i] && !remoteIceValid(*streams[i], mediaAt(theirs, streams[i]->MediaIndex)))
                reason = invalid[i];
    }
    if (reason.empty()) {
        if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
            log.message("Rtp::Session::decideIceUse\nICE support detected.");
            _session.addStateField(log);
        }
        return true;
    }
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::decideIceUse\nNot going to use ICE.");
        _session.addStateField(log);
        log.add_field("Reason", reason);
    }
    for (const StreamInfo* info : streams) {
        // Without an answer of ours, that is when the peer answered our offer, there is no
        // description to correct and the refusal just returns false.
        if (!info || !ourAnswer)
            continue;
        const sdp::media_description* peer = mediaAt(theirs, info->MediaIndex);
        if (info->MediaIndex < 0 || info->MediaIndex >= ourAnswer->media.size())
            continue;
        sdp::media_description& ours = ourAnswer->media[info->MediaIndex];
        clearIceAttributes(ours);
        // We report a mismatch only if we would have used ICE and the peer has not reported one
        // itself for this media. The finding is shared by the exchange: a mismatch on audio also
        // marks the video media of our answer.
        ours.attributes.ice_mismatch = configured && !(peer && peer->attributes.ice_mismatch) && mismatch;
    }
    return false;
}

void Session::Networks::updateIceFromTheirDescription(sdp::session_description* ourAnswer,
                                                      const StreamInfo* audio, const StreamInfo* video,
                                                      const sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::updateIceFromTheirDescription");
        _session.addStateField(log);
    }
    if (!_ice)
        return;
    // Without ICE in this exchange the peer's ICE data is forgotten with the rest.
    if (!decideIceUse(ourAnswer, audio, video, theirs)) {
        resetIce();
        return;
    }
    const StreamInfo* infos[2] = {audio, video};
    Private::SessionIce::StreamUpdate updates[2];
    std::int32_t count = 0;
    // Builds one update per slot that has a local side. A slot with a network but no usable media
    // of the peer is still listed, with empty parameters, which makes the coordinator drop that
    // stream from the exchange instead of keeping its previous data.
    for (std::int32_t slot = 0; slot < 2; ++slot) {
        if (!_ice->stream(slot))
            continue; // no network gathered for this stream: nothing to check with
        Private::SessionIce::StreamUpdate& u = updates[count++];
        u.slot = slot;
        const StreamInfo* info = infos[slot];
        if (!info || !mediaAt(theirs, info->MediaIndex))
            continue;
        u.parameters = Private::SessionIce::parametersFrom(theirs, info->MediaIndex);
        u.peerRtcpMux = theirs.media[info->MediaIndex].attributes.rtcp_mux;
        // The lower bound was already tested through mediaAt, but our answer may hold fewer media
        // than the peer's description, so the upper bound is tested against our own.
        if (ourAnswer && info->MediaIndex < ourAnswer->media.size())
            u.ourMedia = &ourAnswer->media[info->MediaIndex];
    }
    // A null answer means the description just taken was itself the answer to our offer, hence the
    // flag for having offered.
    _ice->update(ourAnswer == nullptr, krel::array_ref<Private::SessionIce::StreamUpdate>(updates, count));
}

void Session::Networks::resetIce() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        log.message("Rtp::Session::resetIce");
        _session.addStateField(log);
    }
    if (!_ice)
        return;
    _ice->reset();
    // Read after the reset, which draws a new tie-breaker; reading it earlier would hand the old
    // value to a coordinator installed later.
    _session._iceRoleTieBreaker = _ice->tieBreaker();
    for (std::int32_t slot = 0; slot < 2; ++slot)
        if (_ice->stream(slot))
            _ice->setLocalCredentials(slot, ice::generate_credentials());
}

} // namespace Rtp
