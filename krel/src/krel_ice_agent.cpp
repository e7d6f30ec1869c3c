#include "krel_ice_agent.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "krel_base64.h"
#include "krel_hash_md5.h"
#include "krel_hex.h"
#include "krel_random_fortuna.h"
#include "krel_xml_tree.h"

namespace krel::ice {

namespace {

string decimal(std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return string(string_ref(buffer, static_cast<std::int32_t>(result.ptr - buffer)));
}

string signed_decimal(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return string(string_ref(buffer, static_cast<std::int32_t>(result.ptr - buffer)));
}

string_ref candidate_type_token(candidate_type type) noexcept {
    switch (type) {
    case candidate_type::host:
        return "host";
    case candidate_type::server_reflexive:
        return "srflx";
    case candidate_type::peer_reflexive:
        return "prflx";
    case candidate_type::relayed:
        return "relay";
    }
    return {};
}

std::uint32_t type_preference(candidate_type type) noexcept {
    switch (type) {
    case candidate_type::host:
        return host_type_preference;
    case candidate_type::server_reflexive:
    case candidate_type::peer_reflexive:
        return reflexive_type_preference;
    case candidate_type::relayed:
        break;
    }
    return 0;
}

// The IP part of an address as foundation input: the 4 bytes of an IPv4 address, most significant first,
// or the eight IPv6 groups each as a 32-bit little-endian word. The widths differ, so an IPv4 address
// never hashes like an IPv6 one.
void hash_ip(hash::md5::computer_optimized& md5, const network::address& address) {
    if (address.ipv4 != 0) {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(address.ipv4 >> 24), static_cast<unsigned char>(address.ipv4 >> 16),
            static_cast<unsigned char>(address.ipv4 >> 8), static_cast<unsigned char>(address.ipv4)};
        md5.update(bytes, sizeof bytes);
        return;
    }
    unsigned char bytes[32] = {};
    for (std::size_t i = 0; i < address.ipv6.size(); ++i) {
        bytes[4 * i] = static_cast<unsigned char>(address.ipv6[i]);
        bytes[4 * i + 1] = static_cast<unsigned char>(address.ipv6[i] >> 8);
    }
    md5.update(bytes, sizeof bytes);
}

// Digits only, within [minimum, maximum].
bool parse_bounded(std::uint32_t& out, string_ref text, std::uint32_t minimum, std::uint32_t maximum) noexcept {
    std::uint32_t value = 0;
    if (!parse_decimal_uint32(value, text) || value < minimum || value > maximum)
        return false;
    out = value;
    return true;
}

// An IPv4 address in dotted decimal, or an IPv6 address, bare or in brackets; never the unspecified
// address (the record would read as holding no address at all).
bool parse_ip(network::address& out, string_ref text) noexcept {
    if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']')
        text = string_ref(text.data() + 1, text.size() - 2);
    std::uint32_t ipv4 = 0;
    if (network::address::parse_ipv4(ipv4, text, true)) {
        if (ipv4 == 0)
            return false;
        out.ipv4 = ipv4;
        return true;
    }
    network::ipv6_address ipv6 = {};
    if (!network::address::parse_ipv6(ipv6, text) || ipv6 == network::ipv6_address{})
        return false;
    out.ipv6 = ipv6;
    return true;
}

string address_text(const network::address& address) {
    return network::address::ip_to_string(address, address.host);
}

string diagnostic_text(const network::address& address) {
    string out;
    address.append_to(out);
    return out;
}

string identifier(const void* object) { return decimal(reinterpret_cast<std::uintptr_t>(object)); }

void add_text(xml::tree& node, string_ref name, string_ref text) {
    node.add_node(stable_array<char>(name), stable_array<char>(text));
}

string_ref yes_no(bool value) noexcept { return value ? string_ref("Yes") : string_ref("No"); }

// The type's display name; an unknown type also shows its number.
string type_text(string_ref name, std::int32_t value) {
    string out(name);
    if (name == string_ref("(Invalid Value)")) {
        out += string_ref(" ");
        out += signed_decimal(value).view();
    }
    return out;
}

xml::tree& dump_candidate_at(xml::tree& parent, const candidate& value, std::int32_t depth) {
    xml::tree& node = parent.add_node("Candidate");
    add_text(node, "Id", identifier(&value));
    add_text(node, "Component", decimal(static_cast<std::uint32_t>(value.component)));
    add_text(node, "Type", type_text(candidate_type_name(value.type), static_cast<std::int32_t>(value.type)));
    add_text(node, "Priority", decimal(value.priority));
    add_text(node, "Foundation", value.foundation);
    add_text(node, "Address", diagnostic_text(value.address));
    add_text(node, "TurnServerAddress", diagnostic_text(value.server_address));
    add_text(node, "RelatedAddress", diagnostic_text(value.related_address));
    add_text(node, "BaseId", identifier(value.base_or_self()));
    if (value.base && depth < max_dump_nesting)
        dump_candidate_at(node.add_node("Base"), *value.base, depth + 1);
    return node;
}

xml::tree& dump_pair_at(xml::tree& parent, const candidate_pair& value, std::int32_t depth) {
    xml::tree& node = parent.add_node("CandidatePair");
    add_text(node, "Id", identifier(&value));
    add_text(node, "Priority", decimal(value.priority));
    add_text(node, "Foundation", value.foundation);
    add_text(node, "Nominated", yes_no(value.nominated));
    add_text(node, "State", pair_state_name(value.state));
    add_text(node, "LocalCandidateId", identifier(value.local.get()));
    add_text(node, "RemoteCandidateId", identifier(value.remote.get()));
    string check_id;
    static constexpr unsigned char standard_cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    if (std::memcmp(value.check.magic_cookie, standard_cookie, 4) != 0)
        hex::append_encoded(check_id, array_const_ref<unsigned char>(value.check.magic_cookie, 4), false);
    hex::append_encoded(check_id, array_const_ref<unsigned char>(value.check.transaction_id, 12), false);
    add_text(node.add_node("Check"), "Id", check_id);
    add_text(node, "Role", role_name(value.role));
    if (value.generating_pair) {
        add_text(node, "GeneratingPairId", identifier(value.generating_pair.get()));
        if (depth < max_dump_nesting)
            dump_pair_at(node.add_node("GeneratingPair"), *value.generating_pair, depth + 1);
    }
    return node;
}

void sort_by_priority(pair_list& pairs) {
    // In place, without extra memory; the order of equal priorities is left open.
    const auto higher = [](const pair_ref& a, const pair_ref& b) { return a->priority > b->priority; };
    std::make_heap(pairs.begin(), pairs.end(), higher);
    std::sort_heap(pairs.begin(), pairs.end(), higher);
}

} // namespace

bool same_family(const network::address& a, const network::address& b) noexcept {
    return (a.ipv4 == 0) == (b.ipv4 == 0);
}

std::uint32_t candidate_priority(const candidate& value, std::uint16_t local_preference) noexcept {
    return (type_preference(value.type) << 24) + (std::uint32_t{local_preference} << 8) +
           (256u - static_cast<std::uint32_t>(value.component));
}

string candidate_foundation(const candidate& value) {
    // One bit per type that the candidate is not, so each type gives its own leading byte.
    const unsigned char type_bits = static_cast<unsigned char>(
        (value.type != candidate_type::relayed ? 8 : 0) | (value.type != candidate_type::peer_reflexive ? 4 : 0) |
        (value.type != candidate_type::server_reflexive ? 2 : 0) | (value.type != candidate_type::host ? 1 : 0));
    hash::md5::computer_optimized md5;
    md5.put(type_bits);
    hash_ip(md5, value.base_or_self()->address);
    if (value.type != candidate_type::host)
        hash_ip(md5, value.server_address);
    unsigned char digest[hash::md5::computer_optimized::digest_size];
    md5.finish(digest);
    string out;
    base64::append_encoded(out, array_const_ref<unsigned char>(digest, 15));
    return out;
}

candidate_ref new_local_peer_reflexive_candidate(const candidate_ref& base, const network::address& mapped) {
    candidate_ref out = make_shared<candidate>();
    out->component = base->component;
    out->type = candidate_type::peer_reflexive;
    out->address = mapped;
    out->base = base;
    out->priority = base->peer_reflexive_priority;
    out->peer_reflexive_priority = base->peer_reflexive_priority;
    out->related_address = base->address;
    out->foundation = candidate_foundation(*out);
    return out;
}

void eliminate_redundant_candidates(candidate_list& list) {
    for (std::int32_t k = list.size() - 1; k >= 1; --k) {
        for (std::int32_t j = k - 1; j >= 0; --j) {
            const candidate& later = *list[k];
            const candidate& earlier = *list[j];
            if (!(earlier.address == later.address) || earlier.base_or_self() != later.base_or_self())
                continue;
            if (earlier.priority < later.priority)
                list[j].swap(list[k]);
            list.erase(k, 1);
            break;
        }
    }
}

std::int32_t default_candidate(const candidate_list& list, std::int32_t component,
                               const default_candidate_merits& merits) noexcept {
    std::int32_t best = list.size();
    std::int32_t best_merit = 0;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        const candidate& c = *list[i];
        if (c.component != component)
            continue;
        std::int32_t merit = 0;
        switch (c.type) {
        case candidate_type::host:
            merit = merits.host;
            break;
        case candidate_type::server_reflexive:
            merit = merits.server_reflexive;
            break;
        case candidate_type::relayed:
            merit = merits.relayed;
            break;
        default:
            continue;
        }
        if (best == list.size() || merit > best_merit) {
            best = i;
            best_merit = merit;
        }
    }
    return best;
}

sdp::candidate to_sdp_candidate(const candidate& value) {
    sdp::candidate out;
    out.foundation = value.foundation;
    out.component_id = decimal(static_cast<std::uint32_t>(value.component));
    out.transport = "UDP";
    out.priority = decimal(value.priority);
    out.connection_address = address_text(value.address);
    out.port = decimal(value.address.port);
    out.type = candidate_type_token(value.type);
    if (value.type != candidate_type::host) {
        out.related_address = address_text(value.related_address);
        out.related_port = decimal(value.related_address.port);
    }
    return out;
}

sdp::remote_candidate to_sdp_remote_candidate(const candidate& value) {
    sdp::remote_candidate out;
    out.component_id = decimal(static_cast<std::uint32_t>(value.component));
    out.connection_address = address_text(value.address);
    out.port = decimal(value.address.port);
    return out;
}

candidate_ref from_sdp_candidate(const sdp::candidate& value) {
    if (!equals_nocase(value.transport, "UDP") || value.foundation.empty())
        return {};
    candidate_type type;
    if (value.type.view() == string_ref("host"))
        type = candidate_type::host;
    else if (value.type.view() == string_ref("srflx"))
        type = candidate_type::server_reflexive;
    else if (value.type.view() == string_ref("prflx"))
        type = candidate_type::peer_reflexive;
    else if (value.type.view() == string_ref("relay"))
        type = candidate_type::relayed;
    else
        return {};
    std::uint32_t component = 0;
    std::uint32_t priority = 0;
    std::uint16_t port = 0;
    network::address address;
    if (!parse_bounded(component, value.component_id, 1, 256) ||
        !parse_bounded(priority, value.priority, 1, 0x7FFFFFFF) || !network::parse_port(port, value.port) ||
        !parse_ip(address, value.connection_address))
        return {};
    address.port = port;
    candidate_ref out = make_shared<candidate>();
    out->component = static_cast<std::int32_t>(component);
    out->type = type;
    out->priority = priority;
    out->foundation = value.foundation;
    out->address = std::move(address);
    return out;
}

candidate_list remote_candidates(const sdp::media_description& media) {
    candidate_list out;
    for (const sdp::candidate& attribute : media.attributes.candidates) {
        if (out.size() >= max_remote_candidates)
            break;
        if (candidate_ref c = from_sdp_candidate(attribute))
            out.push_back(std::move(c));
    }
    return out;
}

array<remote_candidate_address> remote_candidate_addresses(const array<sdp::remote_candidate>& entries,
                                                           bool* all_accepted) {
    array<remote_candidate_address> out;
    bool all = true;
    for (const sdp::remote_candidate& entry : entries) {
        std::uint32_t component = 0;
        std::uint16_t port = 0;
        remote_candidate_address item;
        if (!parse_bounded(component, entry.component_id, 1, 256) || !parse_ip(item.address, entry.connection_address) ||
            !network::parse_port(port, entry.port)) {
            all = false;
            continue;
        }
        item.component = static_cast<std::int32_t>(component);
        item.address.port = port;
        out.push_back(std::move(item));
    }
    if (all_accepted)
        *all_accepted = all;
    return out;
}

bool conforming(const credentials& value) noexcept {
    return value.ufrag.size() >= 4 && value.ufrag.size() <= 256 && value.password.size() >= 22 &&
           value.password.size() <= 256;
}

credentials generate_credentials() {
    unsigned char bytes[19];
    random::secure_bytes(bytes, sizeof bytes);
    credentials out;
    hex::append_encoded(out.ufrag, array_const_ref<unsigned char>(bytes, 3), false);
    hex::append_encoded(out.password, array_const_ref<unsigned char>(bytes + 3, 16), false);
    std::memset(bytes, 0, sizeof bytes);
    return out;
}

bool take_remote_credentials(credentials& out, const sdp::session_description& session,
                             const sdp::media_description& media) {
    const string& ufrag = media.attributes.ice_ufrag.empty() ? session.attributes.ice_ufrag : media.attributes.ice_ufrag;
    const string& password = media.attributes.ice_pwd.empty() ? session.attributes.ice_pwd : media.attributes.ice_pwd;
    credentials taken{ufrag, password};
    if (!conforming(taken))
        return false;
    out = std::move(taken);
    return true;
}

pair<string, string> to_text_pair(const credentials& value) { return {value.ufrag, value.password}; }

void fresh_transaction_id(check& value) { random::secure_bytes(value.transaction_id, sizeof value.transaction_id); }

std::uint64_t pair_priority(const candidate& local, const candidate& remote, role our_role) noexcept {
    return our_role == role::controlling ? pair_priority(local.priority, remote.priority)
                                         : pair_priority(remote.priority, local.priority);
}

pair_ref new_pair(const candidate_ref& local, const candidate_ref& remote, role our_role) {
    pair_ref out = make_shared<candidate_pair>();
    out->local = local;
    out->remote = remote;
    out->priority = pair_priority(*local, *remote, our_role);
    out->foundation.reserve(local->foundation.size() + remote->foundation.size());
    out->foundation += local->foundation.view();
    out->foundation += remote->foundation.view();
    return out;
}

void remove_pair(pair_list& list, const candidate_pair* value) noexcept {
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (list[i].get() == value) {
            list.erase(i, 1);
            return;
        }
    }
}

check_list form_check_list(const candidate_list& local, const candidate_list& remote, role our_role,
                           std::int32_t max_pair_count) {
    check_list out;
    // Each pair remembers the indexes of its candidates, so that pruning can tell repeated pairs apart
    // with a table instead of comparing every pair with every earlier one.
    struct formed {
        pair_ref pair;
        std::int32_t local_index;
        std::int32_t remote_index;
    };
    array<formed> pairs;
    for (std::int32_t l = 0; l < local.size(); ++l) {
        for (std::int32_t r = 0; r < remote.size(); ++r) {
            if (local[l]->component == remote[r]->component && same_family(local[l]->address, remote[r]->address))
                pairs.push_back(formed{new_pair(local[l], remote[r], our_role), l, r});
        }
    }
    const auto higher = [](const formed& a, const formed& b) { return a.pair->priority > b.pair->priority; };
    std::make_heap(pairs.begin(), pairs.end(), higher);
    std::sort_heap(pairs.begin(), pairs.end(), higher);

    // A server-reflexive local candidate is checked from its base (RFC 5245 section 5.7.3). The base is
    // named by its index in the local list, or by an index after the list when it is not in it.
    array<const candidate*> outside_bases;
    array<std::int32_t> identity;
    identity.resize(local.size());
    for (std::int32_t l = 0; l < local.size(); ++l) {
        identity[l] = l;
        const candidate& c = *local[l];
        if (c.type != candidate_type::server_reflexive || !c.base)
            continue;
        std::int32_t found = -1;
        for (std::int32_t b = 0; b < local.size() && found < 0; ++b)
            if (local[b].get() == c.base.get())
                found = b;
        for (std::int32_t b = 0; b < outside_bases.size() && found < 0; ++b)
            if (outside_bases[b] == c.base.get())
                found = local.size() + b;
        if (found < 0) {
            found = local.size() + outside_bases.size();
            outside_bases.push_back(c.base.get());
        }
        identity[l] = found;
    }

    const std::int64_t columns = remote.size();
    array<unsigned char> seen;
    seen.resize(static_cast<std::int32_t>(std::max<std::int64_t>(
        1, ((local.size() + outside_bases.size()) * columns + 7) / 8)));
    out.pairs.reserve(std::min(pairs.size(), std::max(max_pair_count, 0)));
    for (formed& f : pairs) {
        if (out.pairs.size() >= max_pair_count)
            break;
        candidate_pair& p = *f.pair;
        if (p.local->type == candidate_type::server_reflexive && p.local->base)
            p.local = p.local->base;
        const std::int64_t bit = identity[f.local_index] * columns + f.remote_index;
        unsigned char& byte = seen[static_cast<std::int32_t>(bit / 8)];
        const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
        if (byte & mask)
            continue; // an earlier pair, of higher or equal priority, has the same two candidates
        byte |= mask;
        out.pairs.push_back(std::move(f.pair));
    }

    // One draw for the whole list: each call of the generator also stirs in a sample of the system's.
    array<unsigned char> ids;
    ids.resize(out.pairs.size() * 12);
    if (!ids.empty())
        random::secure_bytes(ids.mutable_view());
    for (std::int32_t i = 0; i < out.pairs.size(); ++i)
        std::memcpy(out.pairs[i]->check.transaction_id, ids.data() + 12 * i, 12);
    return out;
}

void switch_role(check_list& list, role new_role) {
    for (pair_ref& p : list.pairs)
        p->priority = pair_priority(*p->local, *p->remote, new_role);
    sort_by_priority(list.pairs);
}

void carry_over_pair_states(check_list& fresh, pair_list& valid_list, const pair_list& previous,
                            pair_state initial) {
    for (pair_ref& p : fresh.pairs)
        p->state = initial;
    array<bool> taken;
    taken.resize(previous.size());
    for (pair_ref& p : fresh.pairs) {
        for (std::int32_t i = 0; i < previous.size(); ++i) {
            if (taken[i])
                continue;
            const candidate_pair& old = *previous[i];
            if (old.local->component != p->local->component || !(old.local->address == p->local->address) ||
                !(old.remote->address == p->remote->address))
                continue;
            taken[i] = true;
            p->state = old.state;
            p->check = old.check;
            p->role = old.role;
            if (old.state == pair_state::succeeded) {
                for (pair_ref& v : valid_list) {
                    if (v.get() == &old)
                        v = p;
                    else if (v->generating_pair.get() == &old)
                        v->generating_pair = p;
                }
            }
            break;
        }
    }
}

void initial_unfreeze(check_list& list) {
    array<string_ref> seen;
    for (pair_ref& p : list.pairs) {
        if (p->local->component != 1)
            continue;
        const string_ref foundation = p->foundation.view();
        if (std::find(seen.begin(), seen.end(), foundation) != seen.end())
            continue;
        seen.push_back(foundation);
        p->state = pair_state::waiting;
    }
}

void unfreeze_foundation(check_list& list, string_ref foundation) {
    for (pair_ref& p : list.pairs)
        if (p->state == pair_state::frozen && p->foundation.view() == foundation)
            p->state = pair_state::waiting;
}

bool all_pairs_done(const pair_list& list) noexcept {
    return std::all_of(list.begin(), list.end(), [](const pair_ref& p) {
        return p->state == pair_state::succeeded || p->state == pair_state::failed;
    });
}

bool all_pairs_frozen(const pair_list& list) noexcept {
    return std::all_of(list.begin(), list.end(), [](const pair_ref& p) { return p->state == pair_state::frozen; });
}

bool has_waiting_pair(const pair_list& list) noexcept {
    return std::any_of(list.begin(), list.end(), [](const pair_ref& p) { return p->state == pair_state::waiting; });
}

bool has_pair_of_component(const pair_list& list, std::int32_t component) noexcept {
    return std::any_of(list.begin(), list.end(), [&](const pair_ref& p) { return p->component() == component; });
}

pair_ref first_nominated_pair(const pair_list& list, std::int32_t component) {
    for (const pair_ref& p : list)
        if (p->nominated && p->component() == component)
            return p;
    return {};
}

pair_ref last_nominated_pair(const pair_list& list, std::int32_t component) {
    for (std::int32_t i = list.size() - 1; i >= 0; --i)
        if (list[i]->nominated && list[i]->component() == component)
            return list[i];
    return {};
}

void insert_by_priority(pair_list& list, pair_ref value) {
    std::int32_t at = 0;
    while (at < list.size() && list[at]->priority >= value->priority)
        ++at;
    list.insert(at, std::move(value));
}

string_ref candidate_type_name(candidate_type value) noexcept {
    switch (value) {
    case candidate_type::host:
        return "Host";
    case candidate_type::server_reflexive:
        return "Server Reflexive";
    case candidate_type::peer_reflexive:
        return "Peer Reflexive";
    case candidate_type::relayed:
        return "Relayed";
    }
    return "(Invalid Value)";
}

string_ref pair_state_name(pair_state value) noexcept {
    switch (value) {
    case pair_state::frozen:
        return "Frozen";
    case pair_state::waiting:
        return "Waiting";
    case pair_state::in_progress:
        return "In Progress";
    case pair_state::succeeded:
        return "Succeeded";
    case pair_state::failed:
        return "Failed";
    }
    return "(Invalid Value)";
}

string_ref check_list_state_name(check_list_state value) noexcept {
    switch (value) {
    case check_list_state::running:
        return "Running";
    case check_list_state::completed:
        return "Completed";
    case check_list_state::failed:
        return "Failed";
    }
    return "(Invalid Value)";
}

string_ref role_name(role value) noexcept {
    switch (value) {
    case role::controlling:
        return "Controlling";
    case role::controlled:
        return "Controlled";
    }
    return "(Invalid Value)";
}

xml::tree& dump_candidate(xml::tree& parent, const candidate& value) { return dump_candidate_at(parent, value, 0); }

xml::tree& dump_pair(xml::tree& parent, const candidate_pair& value) { return dump_pair_at(parent, value, 0); }

xml::tree& dump_check_list(xml::tree& parent, const check_list& value) {
    xml::tree& node = parent.add_node("CheckList");
    add_text(node, "State", check_list_state_name(value.state));
    add_text(node, "PairCount", decimal(static_cast<std::uint32_t>(value.pairs.size())));
    for (const pair_ref& p : value.pairs)
        dump_pair(node, *p);
    return node;
}

xml::tree& dump_valid_list(xml::tree& parent, const pair_list& value) {
    xml::tree& node = parent.add_node("ValidList");
    add_text(node, "PairCount", decimal(static_cast<std::uint32_t>(value.size())));
    for (const pair_ref& p : value)
        add_text(node.add_node("ValidPair"), "Id", identifier(p.get()));
    return node;
}

xml::tree& dump_credentials(xml::tree& parent, const credentials& value) {
    xml::tree& node = parent.add_node("Credentials");
    add_text(node, "Ufrag", value.ufrag);
    // The password keys the checks' message integrity: logs show only whether there is one.
    add_text(node, "Password", value.password.empty() ? string_ref() : string_ref("********"));
    add_text(node, "Conforming", yes_no(conforming(value)));
    return node;
}

xml::tree& dump_merits(xml::tree& parent, const default_candidate_merits& value) {
    xml::tree& node = parent.add_node("MeritOfTypeOfDefaultCandidate");
    add_text(node, "Host", signed_decimal(value.host));
    add_text(node, "ServerReflexive", signed_decimal(value.server_reflexive));
    add_text(node, "Relayed", signed_decimal(value.relayed));
    return node;
}

} // namespace krel::ice
