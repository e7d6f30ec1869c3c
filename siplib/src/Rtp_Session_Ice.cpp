// The session's ICE coordinator outside the checks themselves: the streams' local side, the update
// from the peer's description (role, new sessions and restarts, the check lists and their initial
// states, remote-candidates), our transport and ICE attributes, reset, the aggregate state and the
// dump. RFC 8445 with the SDP usage of RFC 5245.

#include "Rtp_Session_Ice.h"

#include <utility>

#include "krel_formatter.h"
#include "krel_random_fortuna.h"
#include "krel_xml_tree.h"

namespace Rtp::Private {

namespace ice = krel::ice;
namespace sdp = krel::sdp;
using krel::string_ref;

namespace {

// Joins eight random bytes, first byte highest, into the 64-bit number that ICE uses to settle a
// conflict when both sides claim the same role.
std::uint64_t newTieBreaker() {
    unsigned char bytes[8];
    krel::random::secure_bytes(bytes, sizeof bytes);
    std::uint64_t value = 0;
    for (unsigned char b : bytes)
        value = (value << 8) | b;
    return value;
}

krel::string decimalText(std::uint64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

// The same non-zero IPv4 or the same non-zero IPv6 address.
bool sameHost(const krel::network::address& a, const krel::network::address& b) noexcept {
    // One IPv4 address is enough to make IPv4 decide, so an IPv4 host never equals a host with
    // IPv6 only. Ports are ignored, and two empty addresses do not count as the same host.
    if (a.ipv4 != 0 || b.ipv4 != 0)
        return a.ipv4 == b.ipv4;
    const bool zero = a.ipv6 == krel::network::ipv6_address{};
    return !zero && a.ipv6 == b.ipv6;
}

sdp::connection connectionFor(const krel::network::address& a) {
    sdp::connection c;
    c.network_type = "IN";
    c.address_type = a.ipv4 != 0 ? string_ref("IP4") : string_ref("IP6");
    c.address = krel::network::address::ip_to_string(a, string_ref("0.0.0.0"));
    return c;
}

// Parses into locals and sets only the field of the family that matched. On failure `out` is
// unchanged, and the port is never touched, so callers set it themselves.
bool parseHost(krel::network::address& out, string_ref text) {
    std::uint32_t v4 = 0;
    if (krel::network::address::parse_ipv4(v4, text, true)) {
        out.ipv4 = v4;
        return true;
    }
    krel::network::ipv6_address v6{};
    if (krel::network::address::parse_ipv6(v6, text)) {
        out.ipv6 = v6;
        return true;
    }
    return false;
}

void setAttribute(krel::xml::tree& node, string_ref name, string_ref value) {
    node.attributes.set(krel::stable_array<char>(name), krel::stable_array<char>(value));
}

string_ref yesNo(bool value) noexcept { return value ? string_ref("Yes") : string_ref("No"); }

} // namespace

SessionIce::SessionIce(Settings settings, Events events)
    : _settings(settings), _events(std::move(events)), _tieBreaker(newTieBreaker()) {}

SessionIce::~SessionIce() = default;

// Gives null for a slot out of range and for one that setLocal() has not marked present, so
// callers can pass a slot straight from an update.
SessionIce::Stream* SessionIce::find(std::int32_t slot) noexcept {
    if (slot < 0 || slot >= maxStreams || !_streams[slot].present)
        return nullptr;
    return &_streams[slot];
}

const SessionIce::StreamState* SessionIce::stream(std::int32_t slot) const noexcept {
    if (slot < 0 || slot >= maxStreams || !_streams[slot].present)
        return nullptr;
    return &_streams[slot].state;
}

SessionIce::StreamState* SessionIce::stream(std::int32_t slot) noexcept {
    if (slot < 0 || slot >= maxStreams || !_streams[slot].present)
        return nullptr;
    return &_streams[slot].state;
}

void SessionIce::setLocal(std::int32_t slot, ice::candidate_list candidates, std::int32_t componentCount,
                          TransportDefaults defaults, StreamSeams seams) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // An invalid slot throws here, whereas the lookups above answer it with null.
    if (slot < 0 || slot >= maxStreams)
        throw krel::general_exception("SessionIce::setLocal: slot out of range");
    Stream& s = _streams[slot];
    // Credentials are made only on the first call for a slot. Later calls may replace candidates
    // and defaults without changing them, because to the peer new credentials mean an ICE restart.
    // The check list is not rebuilt here; new candidates reach it when updateStream() next forms
    // one.
    if (!s.present) {
        s.present = true;
        s.state.local = ice::generate_credentials();
    }
    s.state.localCandidates = std::move(candidates);
    s.state.componentCount = componentCount;
    s.state.defaults = std::move(defaults);
    s.seams = std::move(seams);
}

void SessionIce::setLocalCredentials(std::int32_t slot, ice::credentials credentials) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Has no effect before setLocal() has made the slot present.
    if (Stream* s = find(slot))
        s->state.local = std::move(credentials);
}

SessionIce::StreamParameters SessionIce::parametersFrom(const sdp::session_description& session,
                                                        std::int32_t mediaIndex) {
    StreamParameters out;
    out.mediaIndex = mediaIndex;
    // A media index outside the description yields parameters that hold the index and nothing
    // else.
    if (mediaIndex < 0 || mediaIndex >= session.media.size())
        return out;
    const sdp::media_description& media = session.media[mediaIndex];
    RemoteIce& r = out.ice;
    r.lite = session.attributes.ice_lite;
    r.mismatch = media.attributes.ice_mismatch;
    // The result can be dropped because updateStream() later tells from an empty ufrag that the
    // peer gave no credentials.
    static_cast<void>(ice::take_remote_credentials(r.credentials, session, media));
    r.candidates = ice::remote_candidates(media);
    if (!media.attributes.remote_candidates.empty()) {
        r.hasRemoteCandidates = true;
        for (const ice::remote_candidate_address& e : ice::remote_candidate_addresses(media.attributes.remote_candidates)) {
            // The first entry for a component wins, since the address is filled only while it is
            // still empty. Components other than 1 (RTP) and 2 (RTCP) are passed over.
            if (e.component == 1 && r.remoteRtp == krel::network::address{})
                r.remoteRtp = e.address;
            else if (e.component == 2 && r.remoteRtcp == krel::network::address{})
                r.remoteRtcp = e.address;
        }
    }
    // A connection on the media line overrides the one of the session.
    const sdp::connection* c = !media.connections.empty() ? &media.connections[0]
                                                          : (session.connection.has_value() ? &*session.connection : nullptr);
    std::uint16_t port = 0;
    // Works out where the peer expects media without ICE. With port 5004 RTCP defaults to 5005; an
    // rtcp attribute naming 5010 changes that to 5010 on the same host, or on the attribute's own
    // host if that parses. With rtcp-mux and no usable rtcp port, RTCP shares 5004.
    if (c && parseHost(out.defaultRtp, c->address.view()) && krel::network::parse_port(port, media.port.view())) {
        out.defaultRtp.port = port;
        out.defaultRtcp = out.defaultRtp;
        out.defaultRtcp.port = static_cast<std::uint16_t>(port + 1);
        std::uint16_t rtcpPort = 0;
        if (krel::network::parse_port(rtcpPort, media.attributes.rtcp_port.view())) {
            out.defaultRtcp.port = rtcpPort;
            if (media.attributes.rtcp_connection.has_value()) {
                krel::network::address host;
                if (parseHost(host, media.attributes.rtcp_connection->address.view())) {
                    host.port = rtcpPort;
                    out.defaultRtcp = host;
                }
            }
        } else if (media.attributes.rtcp_mux) {
            out.defaultRtcp.port = port;
        }
    } else {
        // parseHost() may have filled in the host before the port failed to parse, so the half-set
        // address is wiped.
        out.defaultRtp = {};
    }
    return out;
}

// --- the update from the peer's description ---

void SessionIce::update(bool weOffered, krel::array_ref<StreamUpdate> streams) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // With ICE off no check state may linger, so each present stream is cleared and its network
    // reset, whatever the updates say.
    if (!_settings.iceInUse) {
        for (Stream& s : _streams)
            if (s.present)
                resetStream(s, true);
        return;
    }
    // Taken before anything changes: both the role choice and the way pairs are unfrozen below
    // depend on whether checks were running when this exchange arrived. Before the first exchange
    // no stream is listed and state() reports completed, so that case counts as not running.
    const CheckListState before = state();
    if (before != CheckListState::running) {
        bool peerLite = false;
        for (const StreamUpdate& u : streams)
            peerLite = peerLite || (u.parameters.has_value() && u.parameters->ice.lite);
        // The offerer controls, except that a lite peer leaves control to us even when it made the
        // offer. The role is not reconsidered while checks run.
        const Role wanted = weOffered || peerLite ? Role::controlling : Role::controlled;
        if (wanted != _role) {
            _role = wanted;
            // Pair priorities depend on which side controls, so lists that already exist must
            // follow the new role. This comes before updateStream(), which forms new lists with
            // _role.
            for (Stream& s : _streams)
                if (s.present)
                    ice::switch_role(s.state.checkList, _role);
            if (_events.roleChanged)
                _events.roleChanged(_role);
        }
    }
    for (const StreamUpdate& u : streams) {
        Stream* s = find(u.slot);
        if (s)
            updateStream(*s, u);
    }

    // The streams that take part: those with pairs to check, in media-index order (the slots are kept
    // in that order by the session: audio before video).
    Stream* listed[maxStreams] = {};
    std::int32_t count = 0;
    for (Stream& s : _streams) {
        if (!s.present)
            continue;
        // A stream that was listed and has no pairs left drops out: its results are cleared and
        // its network reset once, because `listed` is false on the next pass. state() counts only
        // listed streams.
        const bool now = !s.state.checkList.pairs.empty();
        if (s.state.listed && !now) {
            s.state.validList.clear();
            s.state.triggered.clear();
            s.state.selectedRtp = {};
            s.state.selectedRtcp = {};
            if (s.seams.resetNetwork)
                s.seams.resetNetwork();
        }
        s.state.listed = now;
        if (now)
            listed[count++] = &s;
    }
    // This ordering and the firstFrozen test below look at two entries, so both need extending if
    // more than two streams can be listed.
    if (count > 1 && listed[1]->state.mediaIndex < listed[0]->state.mediaIndex)
        std::swap(listed[0], listed[1]);

    bool allCompleted = true;
    bool anyRunning = false;
    for (std::int32_t i = 0; i < count; ++i) {
        allCompleted = allCompleted && listed[i]->state.checkList.state == CheckListState::completed;
        anyRunning = anyRunning || listed[i]->state.checkList.state == CheckListState::running;
    }
    // Unfreezing makes sense only while some list still runs; no lists, or lists that are all
    // completed or failed, leave nothing to start.
    if (count == 0 || allCompleted || !anyRunning)
        return;
    // Checks start from the first list only. The other lists stay as they were formed, and later
    // updates can open their pairs through matching foundations.
    if (before != CheckListState::running) {
        ice::initial_unfreeze(listed[0]->state.checkList);
        return;
    }
    // Checks were already running, yet every pair in the lists is frozen. Without a fresh start
    // here no pair would be waiting, and the loop further down could not help, since it needs a
    // succeeded pair.
    const bool firstFrozen = ice::all_pairs_frozen(listed[0]->state.checkList.pairs) &&
                             (count < 2 || ice::all_pairs_frozen(listed[1]->state.checkList.pairs));
    if (firstFrozen) {
        ice::pair_list& pairs = listed[0]->state.checkList.pairs;
        // Listing requires at least one pair, so pairs[0] exists. Every pair that shares its
        // component and foundation is set to waiting with it.
        const ice::pair_ref first = pairs[0];
        for (const ice::pair_ref& p : pairs)
            if (p->component() == first->component() && p->foundation.view() == first->foundation.view())
                p->state = ice::pair_state::waiting;
    }
    // Spreads success along foundations. When an audio RTP pair with foundation F has succeeded,
    // audio's frozen RTCP pairs with F start waiting; once one of those has succeeded too, the
    // frozen video RTP pairs with F follow.
    for (std::int32_t i = 0; i < count; ++i) {
        ice::pair_list& pairs = listed[i]->state.checkList.pairs;
        for (std::int32_t k = 0; k < pairs.size(); ++k) {
            const ice::pair_ref succeeded = pairs[k];
            if (succeeded->state != ice::pair_state::succeeded || succeeded->component() != 1)
                continue;
            const string_ref foundation = succeeded->foundation.view();
            // A stream without RTCP pairs has nothing more to wait for, so its RTP success alone
            // opens the other streams.
            bool rtcpDone = !ice::has_pair_of_component(pairs, 2);
            for (const ice::pair_ref& p : pairs) {
                if (p->component() != 1 && p->state == ice::pair_state::frozen && p->foundation.view() == foundation)
                    p->state = ice::pair_state::waiting;
                if (p->component() == 2 && p->state == ice::pair_state::succeeded && p->foundation.view() == foundation)
                    rtcpDone = true;
            }
            if (!rtcpDone)
                continue;
            for (std::int32_t j = 0; j < count; ++j) {
                if (j == i)
                    continue;
                // Only RTP pairs are opened in the other streams; their RTCP pairs follow when
                // their own RTP succeeds. Testing for frozen keeps pairs that are being checked or
                // have finished from being queued again.
                for (const ice::pair_ref& p : listed[j]->state.checkList.pairs)
                    if (p->component() == 1 && p->state == ice::pair_state::frozen && p->foundation.view() == foundation)
                        p->state = ice::pair_state::waiting;
            }
        }
    }
}

void SessionIce::updateStream(Stream& s, const StreamUpdate& u) {
    StreamState& st = s.state;
    const bool hasNew = u.parameters.has_value();
    const bool hasOld = st.parameters.has_value();
    const bool oldCredentials = hasOld && !st.parameters->ice.credentials.ufrag.empty();
    const bool sameIndex = hasOld && hasNew && st.parameters->mediaIndex == u.parameters->mediaIndex;
    const bool sameCredentials =
        sameIndex && st.parameters->ice.credentials.ufrag.view() == u.parameters->ice.credentials.ufrag.view() &&
        st.parameters->ice.credentials.password.view() == u.parameters->ice.credentials.password.view();
    const bool newData = hasNew && !(sameIndex && oldCredentials);
    const bool sameSession = sameIndex && oldCredentials && sameCredentials;
    const bool restart = sameIndex && oldCredentials && !sameCredentials;
    const bool resetCase = hasOld && !sameIndex;

    if (sameSession && st.checkList.state == CheckListState::running) {
        std::swap(st.checkList, st.secondList);
        st.secondList.state = CheckListState::running;
    }
    // Must be copied before validList is cleared below, so the pairs that worked before the
    // restart remain known. The plain reset case does not save them.
    if (restart)
        st.previousValidList = st.validList;
    if (resetCase || restart) {
        // New credentials go out in the description we write now. Taking an answer writes nothing: the
        // peer checks with the credentials our offer carried, so they stay.
        if (u.ourMedia)
            st.local = ice::generate_credentials();
        st.checkList = {};
        st.secondList = {};
        st.validList.clear();
        st.triggered.clear();
        st.selectedRtp = {};
        st.selectedRtcp = {};
        if (s.seams.resetNetwork)
            s.seams.resetNetwork();
    }
    if (hasNew) {
        st.parameters = u.parameters;
        st.mediaIndex = u.parameters->mediaIndex;
    } else {
        st.parameters.reset();
    }
    if (hasNew && u.ourMedia) {
        u.ourMedia->attributes.ice_ufrag = st.local.ufrag;
        u.ourMedia->attributes.ice_pwd = st.local.password;
    }
    const bool continuing = sameSession && st.checkList.state == CheckListState::running;
    // When the credentials are unchanged and the list has completed, none of the three holds, so a
    // later exchange that only changes the direction keeps the finished list and the selected
    // pairs.
    if (newData || restart || continuing) {
        // The cap is at least 1, so a setting of zero or less still allows one pair.
        st.checkList = ice::form_check_list(st.localCandidates, st.parameters->ice.candidates, _role,
                                            std::max(_settings.maxPairCount, 1));
        // Queued pairs belong to the list just replaced; what is still to check is in the new one.
        st.triggered.clear();
    }
    if (continuing)
        ice::carry_over_pair_states(st.checkList, st.validList, st.secondList.pairs, ice::pair_state::frozen);
    // What follows fills in our own description; when there is none to write, or the peer's side
    // is gone, the work ends here.
    if (!hasNew || !u.ourMedia)
        return;

    const RemoteIce& peer = st.parameters->ice;
    // The controlling peer names the pairs it settled on by listing our addresses in
    // remote-candidates, while its own side is its default address. If it lists our host at port
    // 4000 and its default port is 5000, the selected RTP pair runs from our 4000 to its 5000.
    if (sameSession && _role == Role::controlled && peer.hasRemoteCandidates) {
        const auto selectFor = [&](std::int32_t component, const krel::network::address& ours,
                                   const krel::network::address& theirs) -> ice::pair_ref {
            // Prefers the pair already in the check list, which keeps its state. Otherwise a pair
            // is built from known candidates, and a side that matches none gets a new candidate
            // with just the component and address. A pair built this way is not added to the check
            // list.
            for (const ice::pair_ref& p : st.checkList.pairs)
                if (p->local->component == component && p->local->address == ours && p->remote->address == theirs)
                    return p;
            ice::candidate_ref local;
            for (const ice::candidate_ref& c : st.localCandidates)
                if (c->component == component && c->address == ours) {
                    local = c;
                    break;
                }
            if (!local) {
                local = krel::make_shared<ice::candidate>();
                local->component = component;
                local->address = ours;
            }
            ice::candidate_ref remote;
            for (const ice::candidate_ref& c : peer.candidates)
                if (c->component == component && c->address == theirs) {
                    remote = c;
                    break;
                }
            if (!remote) {
                remote = krel::make_shared<ice::candidate>();
                remote->component = component;
                remote->address = theirs;
            }
            return ice::new_pair(local, remote, _role);
        };
        st.selectedRtp = selectFor(1, peer.remoteRtp, st.parameters->defaultRtp);
        // Without an RTCP entry from the peer the old RTCP selection is dropped instead of being
        // kept beside a new RTP pair.
        st.selectedRtcp = peer.remoteRtcp == krel::network::address{}
                              ? ice::pair_ref()
                              : selectFor(2, peer.remoteRtcp, st.parameters->defaultRtcp);
    }
    // Comes last because it reads the selected pairs that were just set.
    writeTransportAttributes(*u.ourMedia, u.slot, true, u.peerRtcpMux);
}

void SessionIce::writeTransportAttributes(sdp::media_description& media, std::int32_t slot, bool replying,
                                          bool peerRtcpMux) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A slot that is not present leaves the media description untouched.
    if (slot < 0 || slot >= maxStreams || !_streams[slot].present)
        return;
    const StreamState& st = _streams[slot].state;
    // Once an RTP pair is selected its local address is advertised; until then, or with ICE off,
    // the defaults given to setLocal() are used.
    const bool withPairs = _settings.iceInUse && st.selectedRtp;
    const krel::network::address rtp = withPairs ? st.selectedRtp->local->address : st.defaults.rtp;
    krel::network::address rtcp;
    if (withPairs) {
        if (st.selectedRtcp) {
            rtcp = st.selectedRtcp->local->address;
        } else {
            // With no RTCP pair selected, RTCP is taken to be on the next port of the same host.
            rtcp = rtp;
            rtcp.port = static_cast<std::uint16_t>(rtp.port + 1);
        }
    } else {
        rtcp = st.defaults.rtcp;
    }

    media.port.clear();
    krel::network::append_port(media.port, rtp.port);
    if (media.connections.empty())
        media.connections.push_back(connectionFor(rtp));
    // An answer may carry rtcp-mux only if the peer's offer did; our own offer follows the setting
    // alone, and peerRtcpMux is then ignored.
    media.attributes.rtcp_mux = _settings.enableRtcpMux && !(replying && !peerRtcpMux);
    media.attributes.rtcp_port.clear();
    media.attributes.rtcp_connection.reset();
    // A receiver assumes RTCP one port above an even RTP port, so only other layouts are spelled
    // out. Ports 4000 and 4001 on one host need nothing, 4000 and 4002 need the port, and 4001 and
    // 4002 need it too because the RTCP port is even. A different host adds its own connection.
    const bool implied = sameHost(rtp, rtcp) && rtcp.port == rtp.port + 1 && (rtcp.port % 2) == 1;
    if (!implied) {
        krel::network::append_port(media.attributes.rtcp_port, rtcp.port);
        if (!sameHost(rtp, rtcp))
            media.attributes.rtcp_connection = connectionFor(rtcp);
    }

    // Cleared before the ICE test, so a description that is filled in again carries no old ICE
    // data, even when ICE has since been turned off.
    media.attributes.ice_ufrag.clear();
    media.attributes.ice_pwd.clear();
    media.attributes.candidates.clear();
    media.attributes.remote_candidates.clear();
    if (!_settings.iceInUse)
        return;
    media.attributes.ice_ufrag = st.local.ufrag;
    media.attributes.ice_pwd = st.local.password;
    // After selection only the chosen local candidates are offered. Without a selection all of
    // them go out, unless the list has completed, in which case only those at the advertised RTP
    // or RTCP address remain.
    if (st.selectedRtp) {
        media.attributes.candidates.push_back(ice::to_sdp_candidate(*st.selectedRtp->local));
        if (st.selectedRtcp)
            media.attributes.candidates.push_back(ice::to_sdp_candidate(*st.selectedRtcp->local));
    } else {
        const bool completed = st.checkList.state == CheckListState::completed;
        for (const ice::candidate_ref& c : st.localCandidates)
            if (!completed || c->address == rtp || c->address == rtcp)
                media.attributes.candidates.push_back(ice::to_sdp_candidate(*c));
    }
    // Only a controlling side that makes an offer after its checks have completed names the peer's
    // chosen addresses. This is the attribute that parametersFrom() reads and updateStream() acts
    // on at the other end.
    if (st.checkList.state == CheckListState::completed && _role == Role::controlling && !replying) {
        if (st.selectedRtp)
            media.attributes.remote_candidates.push_back(ice::to_sdp_remote_candidate(*st.selectedRtp->remote));
        if (st.selectedRtcp)
            media.attributes.remote_candidates.push_back(ice::to_sdp_remote_candidate(*st.selectedRtcp->remote));
    }
}

// --- reset and state ---

void SessionIce::resetStream(Stream& s, bool network) {
    // Removes what came from the peer and from the checks. Local credentials, candidates, defaults
    // and seams stay and the slot remains present, so the next update can begin again without
    // another setLocal().
    StreamState& st = s.state;
    st.checkList = {};
    st.secondList = {};
    st.validList.clear();
    st.previousValidList.clear();
    st.triggered.clear();
    st.selectedRtp = {};
    st.selectedRtcp = {};
    st.parameters.reset();
    st.updateOurOffer = false;
    // Takes the stream out of state(), and keeps the next update() from resetting its network a
    // second time for the same loss.
    st.listed = false;
    if (network && s.seams.resetNetwork)
        s.seams.resetNetwork();
}

void SessionIce::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (Stream& s : _streams)
        if (s.present)
            resetStream(s, true);
    // Back to the controlling role without calling roleChanged; the next update() reports a change
    // if it then picks the controlled role.
    _role = Role::controlling;
    _tieBreaker = newTieBreaker();
    _updateOurOffer = false;
}

SessionIce::CheckListState SessionIce::state() const noexcept {
    // All three flags start from the empty case, so with no listed stream the answer is completed.
    bool allCompleted = true;
    bool anyRunning = false;
    bool allFailed = true;
    for (const Stream& s : _streams) {
        if (!s.present || !s.state.listed)
            continue;
        const CheckListState v = s.state.checkList.state;
        allCompleted = allCompleted && v == CheckListState::completed;
        anyRunning = anyRunning || v == CheckListState::running;
        allFailed = allFailed && v == CheckListState::failed;
    }
    if (allCompleted)
        return CheckListState::completed;
    // One running list outweighs a failed one: running with failed gives running, failed with
    // failed gives failed, and completed with failed falls through to completed at the end.
    if (anyRunning)
        return CheckListState::running;
    if (allFailed)
        return CheckListState::failed;
    return CheckListState::completed;
}

bool SessionIce::allComponentsValid(const StreamState& st) const noexcept {
    bool rtp = false;
    bool rtcp = false;
    // RTP and RTCP may be satisfied by different valid pairs. RTCP is required only when the check
    // list has pairs for component 2, so a stream with RTP alone passes with one valid RTP pair.
    for (const ice::pair_ref& p : st.validList) {
        rtp = rtp || (p->local->component == 1 && p->remote->component == 1);
        rtcp = rtcp || (p->local->component == 2 && p->remote->component == 2);
    }
    return rtp && (rtcp || !ice::has_pair_of_component(st.checkList.pairs, 2));
}

bool SessionIce::allComponentsHaveValidPair(std::int32_t slot) const noexcept {
    const StreamState* st = stream(slot);
    return st && allComponentsValid(*st);
}

void SessionIce::dumpState(krel::xml::tree& node, const DumpFilter& filter) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    setAttribute(node, "State", ice::check_list_state_name(state()));
    setAttribute(node, "Role", ice::role_name(_role));
    setAttribute(node, "RoleTieBreaker", decimalText(_tieBreaker).view());
    setAttribute(node, "UpdateOurOffer", yesNo(_updateOurOffer));
    for (std::int32_t slot = 0; slot < maxStreams; ++slot) {
        const Stream& s = _streams[slot];
        // A negative filter slot selects every present stream; otherwise only the matching one is
        // written.
        if (!s.present || (filter.slot >= 0 && filter.slot != slot))
            continue;
        const StreamState& st = s.state;
        krel::xml::tree& ms = node.add_node("MediaStream");
        setAttribute(ms, "Index", decimalText(static_cast<std::uint64_t>(st.mediaIndex)).view());
        krel::xml::tree& local = ms.add_node("LocalInfo");
        // Of the credentials, here and in the remote part, this method writes only the ufrag and
        // leaves the password out.
        setAttribute(local, "Ufrag", st.local.ufrag.view());
        if (!filter.omitCandidates) {
            krel::xml::tree& list = local.add_node("CandidateList");
            setAttribute(list, "CandidateCount", decimalText(static_cast<std::uint64_t>(st.localCandidates.size())).view());
            for (const ice::candidate_ref& c : st.localCandidates)
                ice::dump_candidate(list, *c);
        }
        // A filter with a pair replaces the whole check list by that one pair, which keeps the
        // dump small.
        if (filter.pair)
            ice::dump_pair(local.add_node("PartialCheckList"), *filter.pair);
        else
            ice::dump_check_list(local, st.checkList);
        ice::dump_valid_list(local, st.validList);
        setAttribute(local.add_node("TriggeredCheckQueue"), "PairCount",
                     decimalText(static_cast<std::uint64_t>(st.triggered.size())).view());
        krel::xml::tree& selected = local.add_node("SelectedPairs");
        if (st.selectedRtp)
            ice::dump_pair(selected.add_node("Rtp"), *st.selectedRtp);
        if (st.selectedRtcp)
            ice::dump_pair(selected.add_node("Rtcp"), *st.selectedRtcp);
        // The remote part exists only after a peer description has been stored, and is gone again
        // after resetStream().
        if (filter.localOnly || !st.parameters.has_value())
            continue;
        const RemoteIce& r = st.parameters->ice;
        krel::xml::tree& remote = ms.add_node("RemoteInfo");
        setAttribute(remote, "Lite", yesNo(r.lite));
        setAttribute(remote, "Mismatch", yesNo(r.mismatch));
        setAttribute(remote.add_node("Credentials"), "Ufrag", r.credentials.ufrag.view());
        krel::xml::tree& list = remote.add_node("CandidateList");
        setAttribute(list, "CandidateCount", decimalText(static_cast<std::uint64_t>(r.candidates.size())).view());
        for (const ice::candidate_ref& c : r.candidates)
            ice::dump_candidate(list, *c);
        if (r.hasRemoteCandidates) {
            krel::xml::tree& rc = remote.add_node("RemoteCandidates");
            krel::string text;
            r.remoteRtp.append_to(text);
            setAttribute(rc, "Rtp", text.view());
            // append_to() adds to the string, so without this the RTCP value would begin with the
            // RTP address.
            text.clear();
            r.remoteRtcp.append_to(text);
            setAttribute(rc, "Rtcp", text.view());
        }
    }
}

} // namespace Rtp::Private
