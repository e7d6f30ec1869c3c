#pragma once

// The ICE coordinator of an RTP session: the connectivity checks (RFC 8445, with the pair states of
// RFC 5245 and checks in the RFC 5389 format) over every media stream of the session that takes part
// in ICE. It keeps per stream the local credentials and candidates, the check list, the valid list,
// the triggered-check queue and the selected pairs; the peer's ICE data from its description; and for
// the session the role, the tie-breaker and the "update our offer" flag.
//
// It reaches nothing of the session directly. The session hands it per stream the local candidates
// its network gathered and a set of seams (send a packet, cancel a request, reset the network's ICE
// state, whether the network is usable), hands it the peer's ICE data of each negotiation, feeds it the
// ICE packets of each stream's network, calls sendPendingChecks on its tick, and hears back through the
// events: which pairs the stream's network should use, completion, failure, the role and the flag.
//
// Incoming packets are hostile: a message is acted on only when it is a Binding request or response
// that carries a MESSAGE-INTEGRITY made with the right short-term password (ours for a request, the
// peer's for a response); a response must also answer a check of ours by its transaction identifier.
// Everything a peer can grow is bounded: the peer's candidates (learned ones included) at
// krel::ice::max_remote_candidates, the check list at the pair limit plus maxLearnedPairs, and the
// triggered-check queue at maxTriggeredChecks with no pair in it twice.
//
// Thread: one, the session's message-loop thread; every public entry checks it. No event is raised
// after the coordinator is destroyed; an event handler must not destroy the coordinator.

#include <cstdint>
#include <deque>

#include "Rtp_UdpSocket_Ice.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_ice_agent.h"
#include "krel_net_stun.h"
#include "krel_network_address.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
}

namespace Rtp::Private {

// The session's Rtp::Session::Ice is this coordinator (it derives without adding state).
class SessionIce : krel::noncopyable {
public:
    using Role = krel::ice::role;
    using CheckListState = krel::ice::check_list_state;

    // A stream's slot: 0 audio, 1 video. Slots stay the same while media indexes may change.
    static constexpr std::int32_t maxStreams = 2;
    // Triggered checks waiting at once per stream; a pair past that is left Waiting for the ordinary
    // scan of the check list, which reaches it just as well, only later.
    static constexpr std::int32_t maxTriggeredChecks = 64;
    // Pairs that checks from the peer may add beyond the pair limit of the check list.
    static constexpr std::int32_t maxLearnedPairs = 32;
    // The session's tick, and the shortest time between two rounds of checks in tick().
    static constexpr std::int64_t checkIntervalMs = 200;

    // What the stream's network offers ICE (main loop). `send` takes a packet with its component, the
    // address it leaves from (the local candidate's base), the peer's address, the message and its wire
    // bytes; the network sends and retransmits a request until its answer comes, or hands it back
    // marked failed (then the session passes it to processPacket).
    struct StreamSeams {
        krel::callback<void(IcePacketPtr)> send;
        krel::callback<void(const krel::ice::check&)> cancelRequest;
        krel::callback<void()> resetNetwork;
        // False while the network is in Error: the stream then sends no checks.
        krel::callback<bool()> usable;
    };

    // The peer's ICE data of one media description.
    struct RemoteIce {
        bool lite = false;
        bool mismatch = false;
        krel::ice::credentials credentials;
        krel::ice::candidate_list candidates;
        // "remote-candidates": present when the peer sent the attribute.
        bool hasRemoteCandidates = false;
        krel::network::address remoteRtp;
        krel::network::address remoteRtcp;
    };

    // The peer's side of one stream in one negotiation: the media index of the description and its ICE.
    struct StreamParameters {
        std::int32_t mediaIndex = 0;
        RemoteIce ice;
        // The peer's default addresses (connection line and port, "rtcp" or the port plus one).
        krel::network::address defaultRtp;
        krel::network::address defaultRtcp;
    };

    // Read from the peer's description (mediaIndex must name one of its media): credentials (media
    // level, else session level; left empty when not conforming), the accepted candidates, ice-lite,
    // ice-mismatch, remote-candidates and the default addresses.
    static StreamParameters parametersFrom(const krel::sdp::session_description& session, std::int32_t mediaIndex);

    struct StreamUpdate {
        std::int32_t slot = 0;
        // Absent: the stream takes no part in this exchange (its ICE is reset).
        krel::optional<StreamParameters> parameters;
        // Our description's media for the stream; our credentials and transport go there. May be null.
        krel::sdp::media_description* ourMedia = nullptr;
        // The peer offered rtcp-mux (only read when replying).
        bool peerRtcpMux = false;
    };

    // The default addresses of a stream's network, used when no pair is selected.
    struct TransportDefaults {
        krel::network::address rtp;
        krel::network::address rtcp;
    };

    struct Settings {
        // Of the NAT traversal settings: ICE is in use only when true (mode, variant and a pair limit
        // of at least one).
        bool iceInUse = true;
        std::int32_t maxPairCount = krel::ice::default_max_pair_count;
        bool enableRtcpMux = false;
    };

    // The session's side. Every event may be empty.
    struct Events {
        // The stream's network should now use these pairs (either may be empty); `selected` when ICE
        // concluded for the stream with nominated pairs.
        krel::callback<void(std::int32_t slot, const krel::ice::pair_ref& rtp, const krel::ice::pair_ref& rtcp,
                            bool selected)>
            usePairs;
        krel::callback<void(std::int32_t slot)> failed;
        krel::callback<void(Role)> roleChanged;
        // The "update our offer" flag was set.
        krel::callback<void()> updateOurOffer;
    };

    struct StreamState {
        std::int32_t mediaIndex = 0;
        std::int32_t componentCount = 1;
        krel::ice::credentials local;
        krel::ice::candidate_list localCandidates;
        TransportDefaults defaults;
        krel::ice::check_list checkList;
        krel::ice::check_list secondList; // the previous cycle's list while the same session continues
        krel::ice::pair_list validList;
        krel::ice::pair_list previousValidList; // of the ICE session before a restart
        // Entries enter at the front and leave from the back.
        std::deque<krel::ice::pair_ref> triggered;
        krel::ice::pair_ref selectedRtp;
        krel::ice::pair_ref selectedRtcp;
        krel::optional<StreamParameters> parameters;
        bool updateOurOffer = false;
        bool listed = false; // takes part in the current exchange
    };

    struct DumpFilter {
        bool omitCandidates = false;
        bool localOnly = false;
        std::int32_t slot = -1;                // -1: all streams
        const krel::ice::candidate_pair* pair = nullptr; // a partial check list with this pair only
    };

    SessionIce(Settings settings, Events events);
    ~SessionIce();

    // Installs or replaces the local side of a stream (its network's candidates and seams). New local
    // credentials are drawn the first time.
    void setLocal(std::int32_t slot, krel::ice::candidate_list candidates, std::int32_t componentCount,
                  TransportDefaults defaults, StreamSeams seams);

    // The ICE update after a negotiation: `weOffered` when the peer's description is an answer to ours.
    // Fixes the role between cycles, detects new sessions and restarts, forms and limits the check
    // lists, applies remote-candidates, writes our ICE attributes and sets the initial pair states.
    // A restart or reset draws new local credentials only when they go into `ourMedia` now: taking an
    // answer keeps the credentials our offer carried, which the peer already checks with. With
    // Settings::iceInUse false every stream's ICE is reset instead; the session's own applicability
    // test (mismatch, the peer's credentials) runs before and calls reset() when it fails.
    void update(bool weOffered, krel::array_ref<StreamUpdate> streams);

    // Writes the port, connection, RTCP and ICE attributes of the stream into `media`; `replying` when
    // it runs for our answer.
    void writeTransportAttributes(krel::sdp::media_description& media, std::int32_t slot, bool replying,
                                  bool peerRtcpMux = true) const;

    // One received packet of the stream's network (or a request of ours handed back failed). Until the
    // peer's description has been applied, requests and responses are dropped: neither the peer's
    // password nor its candidates are known yet.
    void processPacket(std::int32_t slot, const IcePacket& packet);
    // Decodes a datagram (a STUN message that fails to decode is dropped) and processes it.
    void processDatagram(std::int32_t slot, std::int32_t component, const krel::network::address& local,
                         const krel::network::address& remote, krel::array_const_ref<char> bytes);
    // Every queued packet in order.
    void processPackets(std::int32_t slot, std::deque<IcePacketPtr>& packets);

    // At most one check per stream: the oldest triggered check, else the first Waiting pair, else the
    // first Frozen one.
    void sendPendingChecks();
    // sendPendingChecks, unless less than checkIntervalMs passed since the last round (process clock).
    void tick();

    // Drops all ICE state; the role becomes Controlling with a new tie-breaker.
    void reset();

    // The aggregate check-list state (Completed also without streams).
    CheckListState state() const noexcept;
    Role role() const noexcept { return _role; }
    std::uint64_t tieBreaker() const noexcept { return _tieBreaker; }
    // Tests and the session's own restarts fix the tie-breaker.
    void setTieBreaker(std::uint64_t value) noexcept { _tieBreaker = value; }
    bool updateOurOfferFlag() const noexcept { return _updateOurOffer; }
    void clearUpdateOurOffer() noexcept { _updateOurOffer = false; }

    // Replaces a stream's local credentials (after setLocal), for tests and fuzzing that need to
    // know them beforehand; the session leaves them to the coordinator.
    void setLocalCredentials(std::int32_t slot, krel::ice::credentials credentials);

    // Null for a slot that was never set up.
    const StreamState* stream(std::int32_t slot) const noexcept;
    StreamState* stream(std::int32_t slot) noexcept;
    bool allComponentsHaveValidPair(std::int32_t slot) const noexcept;

    // The ICE state under `node` (the password is never written).
    void dumpState(krel::xml::tree& node, const DumpFilter& filter) const;
    void dumpState(krel::xml::tree& node) const { dumpState(node, DumpFilter()); }

    static bool isUserNameForUs(const StreamState& stream, const krel::network::stun::message& message);

private:
    struct Stream {
        StreamState state;
        StreamSeams seams;
        bool present = false;
    };

    Stream* find(std::int32_t slot) noexcept;
    void processRequest(Stream& s, const IcePacket& packet);
    void processResponse(Stream& s, const IcePacket& packet);
    void processTimedOutRequest(Stream& s, const IcePacket& packet);
    void addValidPair(Stream& s, const krel::ice::pair_ref& checked, const krel::network::address& mapped);
    void finishCheck(Stream& s, const krel::ice::pair_ref& pair);
    void concludeIfPossible();
    void sendCheck(Stream& s, const krel::ice::pair_ref& pair);
    void replySuccess(Stream& s, const IcePacket& request);
    void replyRoleConflict(Stream& s, const IcePacket& request);
    void sendMessage(Stream& s, std::int32_t component, const krel::network::address& from,
                     const krel::network::address& to, const krel::network::stun::message& m);
    void switchRole();
    void updateStream(Stream& s, const StreamUpdate& u);
    void resetStream(Stream& s, bool network);
    void pushTriggered(Stream& s, const krel::ice::pair_ref& pair);
    void removeTriggered(Stream& s, const krel::ice::candidate_pair* pair);
    void unfreezeOthers(const Stream& origin, krel::string_ref foundation);
    bool allComponentsValid(const StreamState& st) const noexcept;

    krel::sequence_checker _sequence;
    Settings _settings;
    Events _events;
    Role _role = Role::controlling;
    std::uint64_t _tieBreaker = 0;
    bool _updateOurOffer = false;
    Stream _streams[maxStreams];
    std::int64_t _lastRoundNs = 0;
    bool _hadRound = false;
};

} // namespace Rtp::Private
