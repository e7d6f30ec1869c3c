// The building blocks of Interactive Connectivity Establishment (RFC 5245, checks in the RFC 5389
// transaction format) as the RTP session drives them: candidates with their priorities and foundations,
// local and remote credentials, the conversion of candidates to and from SDP attributes, candidate pairs
// and check lists with their formation, pruning and unfreezing, the valid-list look-ups, the choice of
// default candidates, and the structured dumps the session logs.
//
// Candidates and pairs are reference-counted (krel::shared_ptr) and shared by the lists, pairs and
// candidates that name them; they live as long as one of those does. A candidate without a base is its
// own base. Look-ups take the first match in list order and give an empty reference when nothing
// matches; index look-ups give the list's length.
//
// Nothing here has a thread of its own or locks: every object is used from the owning session's
// message-loop thread. Reading a peer's candidates never raises: an attribute that is not accepted is
// dropped and the rest is kept. Everything a peer fills is bounded: at most max_remote_candidates
// candidates per media description, at most the given pair count per check list.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_sdp.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
}

namespace krel::ice {

// Other values may be stored; they get type preference 0 and dump as "(Invalid Value) n".
enum class candidate_type : std::int32_t { host = 0, server_reflexive = 1, peer_reflexive = 2, relayed = 3 };

enum class role : std::int32_t { controlling = 0, controlled = 1 };

enum class pair_state : std::int32_t { frozen = 0, waiting = 1, in_progress = 2, succeeded = 3, failed = 4 };

enum class check_list_state : std::int32_t { running = 0, completed = 1, failed = 2 };

// Candidates a peer's media description may contribute; later ones are dropped. A check list pairs every
// local with every remote candidate, so an unbounded count would cost the product of the two in time and
// memory before any pair count limit applies.
inline constexpr std::int32_t max_remote_candidates = 100;

// The pair limit of RFC 8445 section 6.1.2.5, used when the caller gives none.
inline constexpr std::int32_t default_max_pair_count = 100;

// Type preferences (RFC 5245 section 4.1.2.2 leaves the values to the agent). Peer-reflexive candidates
// share the server-reflexive value, so a candidate learned through a check never outranks the
// server-reflexive candidate of the same base that a STUN server reported.
inline constexpr std::uint32_t host_type_preference = 126;
inline constexpr std::uint32_t reflexive_type_preference = 100;

struct candidate {
    std::int32_t component = 1; // 1 RTP, 2 RTCP
    candidate_type type = candidate_type::host;
    std::uint32_t priority = 0;
    // The priority this candidate would have as a peer-reflexive one: what its checks carry in PRIORITY,
    // and the priority of the peer-reflexive candidates learned through it.
    std::uint32_t peer_reflexive_priority = 0;
    // 20 Base64 characters for local candidates; any non-empty text for remote ones.
    string foundation;
    network::address address;
    // The STUN or TURN server through which the candidate was obtained.
    network::address server_address;
    // The base's address, for candidates other than host ones.
    network::address related_address;
    // Empty: the candidate is its own base.
    shared_ptr<candidate> base;

    // The base, or this candidate when it has none.
    const candidate* base_or_self() const noexcept { return base ? base.get() : this; }
};

using candidate_ref = shared_ptr<candidate>;
using candidate_list = array<candidate_ref>;

// Only the IPv4 field tells the family: zero means IPv6.
bool same_family(const network::address& a, const network::address& b) noexcept;

// (type preference x 2^24) + (local preference x 2^8) + (256 - component), RFC 5245 section 4.1.2.1, in
// 32 bits; for components 1 to 256.
std::uint32_t candidate_priority(const candidate& value, std::uint16_t local_preference) noexcept;

// 20 Base64 characters (the first 15 bytes of an MD5 digest) over the type, the base's IP address and,
// for every type but host, the server's IP address: equal for candidates that share all three, different
// otherwise (RFC 5245 section 4.1.1.3).
string candidate_foundation(const candidate& value);

// A peer-reflexive candidate learned from a check sent from `base` (RFC 5245 section 7.1.3.2.1): the
// base's component, the mapped address, the base's peer-reflexive priority, related address the base's.
candidate_ref new_local_peer_reflexive_candidate(const candidate_ref& base, const network::address& mapped);

// RFC 5245 section 4.1.3: of two candidates with an equal address and the same base, the one with the
// lower priority is removed, the survivor taking the earlier place.
void eliminate_redundant_candidates(candidate_list& list);

// How much each type is wanted as the default candidate; the highest merit wins.
struct default_candidate_merits {
    std::int32_t host = 0;
    std::int32_t server_reflexive = 1;
    std::int32_t relayed = 2;
};

// The index of the component's candidate with the highest merit (the first on a tie; peer-reflexive
// candidates never qualify), or list.size() when there is none.
std::int32_t default_candidate(const candidate_list& list, std::int32_t component,
                               const default_candidate_merits& merits) noexcept;

// SDP forms (RFC 5245 section 15.1): transport "UDP", the address's numeric text, and for non-host
// candidates the related address and port.
sdp::candidate to_sdp_candidate(const candidate& value);
sdp::remote_candidate to_sdp_remote_candidate(const candidate& value);

// A remote candidate from an SDP attribute, or an empty reference when it is not accepted: transport
// "UDP" in any case, a foundation, type "host", "srflx", "prflx" or "relay", component 1 to 256,
// priority 1 to 2^31 - 1, port 1 to 65535 (each digits only), and an IPv4 or IPv6 address (the latter
// optionally in brackets; the unspecified addresses are refused, since the address record cannot hold
// them). Related address and extensions are not used.
[[nodiscard]] candidate_ref from_sdp_candidate(const sdp::candidate& value);

// The accepted candidates of the media description in order, at most max_remote_candidates of them.
candidate_list remote_candidates(const sdp::media_description& media);

// One accepted "remote-candidates" entry.
struct remote_candidate_address {
    std::int32_t component = 0;
    network::address address;
};

// The accepted entries in order (component 1 to 256, address and port as for candidates); `all_accepted`
// (when given) tells whether none was dropped.
array<remote_candidate_address> remote_candidate_addresses(const array<sdp::remote_candidate>& entries,
                                                           bool* all_accepted = nullptr);

struct credentials {
    string ufrag;
    string password;
};

// RFC 5245 section 15.4 lengths: a user fragment of 4 to 256 characters and a password of 22 to 256.
// The upper bounds keep a peer's values inside what a STUN USERNAME and key may hold.
bool conforming(const credentials& value) noexcept;

// A user fragment of 6 and a password of 32 upper-case hexadecimal characters, from 19 bytes of the
// secure random generator.
credentials generate_credentials();

// The media-level ice-ufrag and ice-pwd, each falling back to the session level when empty. Stored in
// `out` only when conforming; otherwise `out` keeps its value and the result is false.
[[nodiscard]] bool take_remote_credentials(credentials& out, const sdp::session_description& session,
                                           const sdp::media_description& media);

// (user fragment, password).
pair<string, string> to_text_pair(const credentials& value);

// The 16 bytes a check is sent with: the magic cookie and a 96-bit transaction identifier.
struct check {
    unsigned char magic_cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    unsigned char transaction_id[12] = {};
    friend bool operator==(const check&, const check&) = default;
};

// Draws a new transaction identifier from the secure random generator.
void fresh_transaction_id(check& value);

struct candidate_pair {
    candidate_ref local;
    candidate_ref remote;
    std::uint64_t priority = 0;
    string foundation; // local foundation followed by remote foundation
    bool nominated = false;
    pair_state state = pair_state::frozen;
    ice::check check;
    ice::role role = ice::role::controlling; // the role the last check was sent under
    // For a valid pair: the pair whose check produced it.
    shared_ptr<candidate_pair> generating_pair;

    std::int32_t component() const noexcept { return local->component; }
};

using pair_ref = shared_ptr<candidate_pair>;
using pair_list = array<pair_ref>;

struct check_list {
    pair_list pairs; // descending priority
    check_list_state state = check_list_state::running;
};

// RFC 5245 section 5.7.2: 2^32 x min(G, D) + 2 x max(G, D) + (G > D ? 1 : 0), with G the controlling
// and D the controlled agent's candidate priority.
constexpr std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) noexcept {
    const std::uint64_t g = controlling;
    const std::uint64_t d = controlled;
    return (std::uint64_t{1} << 32) * (g < d ? g : d) + 2 * (g > d ? g : d) + (g > d ? 1 : 0);
}
std::uint64_t pair_priority(const candidate& local, const candidate& remote, role our_role) noexcept;

// A "Frozen", not nominated pair with the priority for our role, the joined foundation and an all-zero
// transaction identifier.
pair_ref new_pair(const candidate_ref& local, const candidate_ref& remote, role our_role);

// Removes the pair (by identity); the others keep their order.
void remove_pair(pair_list& list, const candidate_pair* value) noexcept;

// RFC 5245 section 5.7: pairs every local with every remote candidate of the same component and address
// family, sorts them by descending priority, replaces server-reflexive local candidates by their base,
// prunes pairs that repeat an earlier pair's local and remote candidate (the higher priority stays),
// keeps the first `max_pair_count` and gives each a fresh random transaction identifier. The list is
// "Running". Time and memory are linear in the number of pairs formed (plus sorting).
check_list form_check_list(const candidate_list& local, const candidate_list& remote, role our_role,
                           std::int32_t max_pair_count = default_max_pair_count);

// After a role switch: every priority recomputed for the new role, then sorted again.
void switch_role(check_list& list, role new_role);

// Every new pair gets `initial`; then each new pair takes the state, check and role of a previous pair
// whose local candidate has the same component and an equal address and whose remote candidate has an
// equal address. A previous pair is carried over at most once, so that no two live pairs share a
// transaction identifier. When the state is "Succeeded", every valid-list entry that is the previous
// pair, or was generated by it, now refers to the new pair.
void carry_over_pair_states(check_list& fresh, pair_list& valid_list, const pair_list& previous,
                            pair_state initial);

// RFC 5245 section 5.7.4: in list order, the first pair of each foundation whose local candidate is of
// component 1 becomes "Waiting"; the others keep their state.
void initial_unfreeze(check_list& list);
// Every "Frozen" pair with this foundation becomes "Waiting".
void unfreeze_foundation(check_list& list, string_ref foundation);

// Every pair "Succeeded" or "Failed" (true for an empty list).
bool all_pairs_done(const pair_list& list) noexcept;
// Every pair "Frozen" (true for an empty list).
bool all_pairs_frozen(const pair_list& list) noexcept;
bool has_waiting_pair(const pair_list& list) noexcept;
bool has_pair_of_component(const pair_list& list, std::int32_t component) noexcept;
// The first (scanning from the front) or last (from the back) nominated pair of the component; empty
// when there is none.
pair_ref first_nominated_pair(const pair_list& list, std::int32_t component);
pair_ref last_nominated_pair(const pair_list& list, std::int32_t component);
// Before the first pair of lower priority, that is after all pairs of equal or higher priority.
void insert_by_priority(pair_list& list, pair_ref value);

// Display names; "(Invalid Value)" for values outside the enumerations.
string_ref candidate_type_name(candidate_type value) noexcept;
string_ref pair_state_name(pair_state value) noexcept;
string_ref check_list_state_name(check_list_state value) noexcept;
string_ref role_name(role value) noexcept;

// Dumps, each appended to `parent` as one element whose children carry the values as text ("Id" a
// decimal number naming the object). Nested "Base" and "GeneratingPair" elements stop after
// max_dump_nesting levels, so a cycle that a caller made cannot recurse without end.
inline constexpr std::int32_t max_dump_nesting = 8;
xml::tree& dump_candidate(xml::tree& parent, const candidate& value);        // "Candidate"
xml::tree& dump_pair(xml::tree& parent, const candidate_pair& value);        // "CandidatePair"
xml::tree& dump_check_list(xml::tree& parent, const check_list& value);      // "CheckList"
xml::tree& dump_valid_list(xml::tree& parent, const pair_list& value);       // "ValidList"
// "Credentials"; the password shows as "********" (empty when there is none), since dumps go to logs.
xml::tree& dump_credentials(xml::tree& parent, const credentials& value);
xml::tree& dump_merits(xml::tree& parent, const default_candidate_merits& value); // "MeritOfTypeOfDefaultCandidate"

} // namespace krel::ice
