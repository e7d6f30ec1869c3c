/*
 * Carries SIP messages over one channel to one destination and handles the failover between that
 * destination's addresses. Outgoing messages go from send into _queue, and try_send hands them to
 * do_send oldest first; prepare_outgoing_message completes and serialises a message. Incoming
 * messages are vetted by admit, then receive stamps them with sender data and posts them to the
 * owner's request or response callback. Entry 0 of the destination is the current address and
 * _alternatives_left counts the untried entries right behind it, so the two must change together.
 * Failed addresses go into a history shared through the owner, which later channels read when they
 * order their entries.
 */
#include "sip/sip_transport_channel.h"

#include <algorithm>

#include "krel_formatter.h"
#include "krel_net_dns.h"
#include "krel_incident.h"
#include "krel_net_nat64_detector.h"
#include "krel_net_socket_error.h"
#include "sip/sip_error.h"
#include "sip/sip_message_check.h"
#include "sip/sip_nat64.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

using krel::network::address;

std::int64_t now_ms() noexcept {
    return krel::network::dns::now_ms();
}

// Returns a pointer into the Via-List's own nodes, so it is good only while that list is not
// restructured. Null means there is no list or no Via in it, and callers test for that.
tree* first_via(tree& message) {
    tree* list = message.find_node("Headers", "Via-List");
    if (!list)
        return nullptr;
    const std::int32_t i = list->find_node_index("Via");
    return i >= 0 ? &list->nodes[i] : nullptr;
}

// Via, Route, Record-Route and Contact lead the header block, in this order, so that a peer that
// reads only the first lines of a message finds what routing needs.
void reorder_headers(tree& message) {
    tree& headers = child_add(message, "Headers");
    // Counts only the lists that were found, so a missing one leaves no gap: with Via-List and
    // Contact-List alone, they end up at positions 0 and 1.
    std::int32_t next = 0;
    for (const char* name : {"Via-List", "Route-List", "Record-Route-List", "Contact-List"}) {
        const std::int32_t i = headers.find_node_index(name);
        if (i < 0)
            continue;
        headers.move_node(next, i);
        ++next;
    }
}

krel::string port_text(std::uint16_t port) {
    krel::string out;
    krel::network::append_port(out, port);
    return out;
}

bool is_request(const tree& message) noexcept {
    return message.name == text_ref("Request");
}

// The root "host" form of an address: "[v6]" or the IPv4 text, empty without an IP.
krel::string bracketed_ip(const address& a) {
    return address::ip_to_bracketed_string(a, "");
}

// Brackets are removed only as a pair, and the size test keeps a lone "[" from matching both ends.
// "[::1]" becomes "::1". The result is a view into the argument's text.
text_ref strip_brackets(text_ref t) noexcept {
    if (t.size() >= 2 && t[0] == '[' && t[t.size() - 1] == ']')
        return t.sub(1, t.size() - 2);
    return t;
}

bool ipv4_in(std::uint32_t a, std::uint32_t net, int bits) noexcept {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

} // namespace

text_ref channel_state_name(channel_state s) noexcept {
    switch (s) {
    case channel_state::stopped:
        return "Stopped";
    case channel_state::starting:
        return "Starting";
    case channel_state::running:
        return "Running";
    case channel_state::error:
        return "Error";
    }
    return "!!!";
}

// "tls" yields "tcp" because prepare_outgoing_message expresses TLS through the sips scheme in
// that case, whereas "tls+sip:" keeps the sip scheme and must name TLS in the parameter. Unlisted
// values fall back to "udp".
text_ref uri_transport_param(text_ref transport) noexcept {
    if (transport == text_ref("tcp") || transport == text_ref("tls"))
        return "tcp";
    if (transport == text_ref("tls+sip:"))
        return "tls";
    return "udp";
}

// Unlike uri_transport_param, both TLS forms give the same token here, since a Via has no URI
// scheme that could carry the difference.
text_ref via_transport(text_ref transport) noexcept {
    if (transport == text_ref("tcp"))
        return "TCP";
    if (transport == text_ref("tls") || transport == text_ref("tls+sip:"))
        return "TLS";
    return "UDP";
}

// Takes the smallest TTL in seconds, since the list is only as fresh as its shortest-lived entry,
// and clamps it to 600..86400. TTLs of 300 and 3600 give 600; 7200 and 90000 give 7200. An empty
// list gets the upper limit.
std::int32_t destination_lifetime(krel::array_const_ref<destination_entry> entries) noexcept {
    if (entries.empty())
        return 86400;
    std::int32_t ttl = entries[entries.size() - 1].ttl;
    for (std::int32_t i = entries.size() - 1; i >= 0; --i)
        ttl = std::min(ttl, entries[i].ttl);
    return std::max(600, std::min(ttl, 86400));
}

void add_identical_destinations(const abstract_transport::error_info& info, tree& message) {
    tree& list = child_add(message, "IdenticalDestinations");
    for (const name_record& r : info.destinations) {
        tree& d = list.add_node(krel::stable_array<char>("Destination"));
        set_attribute(d, "host-name", r.host_name.view());
        set_attribute(d, "host", r.host.view());
        set_attribute(d, "port", r.port.view());
    }
}

// Matches on IP alone and ignores the port, so a peer sending from another port is still
// recognised. Entries without a name are skipped, and an unset address never matches another unset
// one. a.host is written only when the result is true.
bool find_destination_host_name(const destination& d, address& a) {
    for (const destination_entry& e : d.entries) {
        if (e.address.host.empty())
            continue;
        if ((e.address.ipv4 != 0 && e.address.ipv4 == a.ipv4) ||
            (e.address.has_ipv6() && e.address.ipv6 == a.ipv6)) {
            a.host = e.address.host;
            return true;
        }
    }
    return false;
}

// Accepts IPv4 or IPv6 text, with or without brackets; a host name or other text is not an address
// and gives false. receive uses this to decide whether a reported address may become the mapped
// one.
bool is_public_address(text_ref text) noexcept {
    const text_ref t = strip_brackets(text);
    std::uint32_t v4 = 0;
    if (address::parse_ipv4(v4, t, true)) {
        if (v4 == 0)
            return false;
        static constexpr struct {
            std::uint32_t net;
            int bits;
        } reserved[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
                        {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 29}, {0xC0A80000, 16}};
        for (const auto& r : reserved)
            if (ipv4_in(v4, r.net, r.bits))
                return false;
        return true;
    }
    krel::network::ipv6_address v6{};
    if (!address::parse_ipv6(v6, t))
        return false;
    const krel::network::ipv6_address loopback{0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == krel::network::ipv6_address{} || v6 == loopback)
        return false;
    // The mask ignores the lowest bit of the high byte, so first groups from fc00 to fdff are all
    // rejected.
    if ((v6[0] & 0xFE00) == 0xFC00)
        return false;
    if (v6[0] == 0xFE80 && v6[1] == 0 && v6[2] == 0 && v6[3] == 0)
        return false;
    return true;
}

// An address with an IP is recorded by its IP text; the host name stands in only when no IP is
// known yet. host_name stays empty in the record.
name_record address_name_record(const address& a) {
    name_record r;
    if (a.has_ipv6())
        r.host = address::ip_to_string(a, "");
    else if (a.ipv4 != 0)
        r.host = address::ip_to_string(a, "");
    else
        r.host = a.host;
    r.port = port_text(a.port);
    return r;
}

transport_channel::transport_channel(transport2& owner, std::unique_ptr<destination> d)
    : _owner(owner), _destination(std::move(d)), _source(owner.message_source().get_dispatcher()),
      _created_at_ms(now_ms()) {
    // Addresses that failed lately go last, the one that failed longest ago first among them, so a
    // new channel starts with the address most likely to work.
    const std::int64_t now = now_ms();
    // The same now is used for every lookup below. With a fresh clock reading each time, an entry
    // could age out between the partition and the sort, and *age would then dereference an empty
    // optional.
    const failure_history& history = _owner.global().failures;
    auto age = [&](const destination_entry& e) { return history.failed_recently(e.address, now); };
    krel::array<destination_entry>& entries = _destination->entries;
    std::stable_partition(entries.mutable_view().begin(), entries.mutable_view().end(),
                          [&](const destination_entry& e) { return !age(e).has_value(); });
    // After the partition this is the border between usable and recently failed entries, so only
    // the tail is sorted. With A failed 5 units ago, B not failed and C failed 60 ago, the order
    // becomes B, C, A.
    auto failed = std::find_if(entries.mutable_view().begin(), entries.mutable_view().end(),
                               [&](const destination_entry& e) { return age(e).has_value(); });
    std::stable_sort(
        failed, entries.mutable_view().end(),
        [&](const destination_entry& a, const destination_entry& b) { return *age(a) > *age(b); });
    // Becomes -1 for an empty list; the code that reads it treats that like 0, as nothing left to
    // try.
    _alternatives_left = entries.size() - 1;
    if (!entries.empty()) {
        _destination->info.add_name_record(address_name_record(entries[0].address));
        _remote_address = entries[0].address;
    }
    // destination_lifetime is in seconds and the clock in milliseconds; widening before the
    // multiplication keeps it out of 32-bit range limits.
    destination_expiry = now + 1000 * static_cast<std::int64_t>(destination_lifetime(entries.view()));
}

transport_channel::~transport_channel() = default;

// Takes ownership of the message, which must not be null. A message equal to one still waiting is
// dropped, so repeats handed in while the channel cannot send do not pile up.
void transport_channel::send(krel::auto_ptr<tree> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Done before the comparison so that the new message has the same header order as the queued
    // ones, which went through this step too.
    reorder_headers(*message);
    for (const auto& queued : _queue)
        if (*queued == *message)
            return;
    trace_message(trace_direction::sent, *message, transport_scope);
    const std::int32_t before = _queue.size();
    // New messages enter at the front and try_send takes from the back, which gives first in,
    // first out.
    _queue.insert(0, std::move(message));
    // If something was already waiting, an earlier attempt has stopped, and sending now would only
    // retry that older message. The queue then moves on at the next try_send call.
    if (before == 0)
        try_send();
}

void transport_channel::try_send() {
    KREL_ASSERT_SEQUENCE(_sequence);
    while (!_queue.empty()) {
        tree& oldest = *_queue.back();
        // False means the message cannot go yet. It stays at the back of the queue, and the ones
        // behind it wait so that the order is kept.
        if (!do_send(oldest))
            break;
        krel::auto_ptr<tree> m = std::move(_queue.back());
        _queue.pop_back();
        // Real traffic counts as a keep-alive, so tick sends one only after a quiet period.
        _keep_alive_ticks = 0;
        if (is_request(*m)) {
            // ACK gets no response in SIP, so it says nothing about whether the peer is alive and
            // is not counted. The time is stored when the counter leaves 0, relative to the
            // channel's creation. Stopping at 0xFFFFFFFF prevents a wrap to 0, which would restart
            // that time.
            if (attribute(*m, "method") != text_ref("ACK") && _requests_since_receipt != 0xFFFFFFFFu &&
                _requests_since_receipt++ == 0)
                _first_unanswered_request_at = now_ms() - _created_at_ms;
            dead_channel_check();
        }
        if (!_destination->entries.empty())
            _owner.global().peers.note_use(_destination->entries[0].address, now_ms());
    }
}

// Fills in what the caller left open, using the local address the message leaves from. Via host
// and port, Contact fields, Warning hosts and User-Agent keep values already present, while
// Max-Forwards and the Via protocol, version, transport and rport are overwritten. A response's
// Via is left alone because it belongs to the requester.
void transport_channel::prepare_outgoing_message(krel::string& out, tree& message, const address& local) {
    const krel::string host = transport2::advertised_host(bracketed_ip(local).view());
    const krel::string local_port = port_text(local.port);
    const text_ref transport = _destination->info.transport.view();
    tree& headers = child_add(message, "Headers");
    if (is_request(message)) {
        child_add(headers, "Max-Forwards").data = krel::stable_array<char>("70");
        tree& via = child_add(child_add(headers, "Via-List"), "Via");
        set_attribute(via, "protocol", "SIP");
        set_attribute(via, "version", "2.0");
        set_attribute(via, "transport", via_transport(transport));
        if (!has_attribute(via, "host"))
            set_attribute(via, "host", host.view());
        if (!has_attribute(via, "port"))
            set_attribute(via, "port", local_port.view());
        tree& params = child_add(via, "Params");
        // An empty rport asks the peer to fill in the source port it sees; receive reads that
        // answer from the response's Via to learn the mapped address.
        set_attribute(params, "rport", "");
        const text_ref token = via_transport(transport);
        if (_owner.settings().enable_sip_via_alias && (token == text_ref("TCP") || token == text_ref("TLS")))
            set_attribute(params, "alias", "");
    }
    if (tree* warnings = message.find_node("Headers", "Warning-List"))
        for (tree& w : warnings->nodes)
            if (!has_attribute(w, "host"))
                set_attribute(w, "host", host.view());
    tree* contacts = message.find_node("Headers", "Contact-List");
    const text_ref code = attribute(message, "code");
    // The contacts of a 3xx response name other places to try, so they must not be completed with
    // this host's address.
    if (contacts && (is_request(message) || code.empty() || code[0] != '3')) {
        for (tree& contact : contacts->nodes) {
            tree& uri = child_add(contact, "Uri");
            // With transport "tls" an empty contact becomes sips with transport=tcp; with
            // "tls+sip:" it becomes sip with transport=tls. UDP gets no transport parameter, being
            // the default.
            if (!has_attribute(uri, "scheme"))
                set_attribute(uri, "scheme",
                              same_nocase(transport, "tls") ? text_ref("sips") : text_ref("sip"));
            const text_ref scheme = attribute(uri, "scheme");
            if (scheme == text_ref("sip") || scheme == text_ref("sips")) {
                if (!has_attribute(uri, "host"))
                    set_attribute(uri, "host", host.view());
                if (!has_attribute(uri, "port"))
                    set_attribute(uri, "port", local_port.view());
            }
            tree& params = child_add(uri, "Params");
            if (!has_attribute(params, "transport") && !same_nocase(transport, "udp"))
                set_attribute(params, "transport", uri_transport_param(transport));
        }
    }
    if (!_owner.settings().user_agent.empty()) {
        tree& ua = child_add(headers, "User-Agent");
        if (ua.data.empty())
            ua.data = krel::stable_array<char>(_owner.settings().user_agent.view());
    }
    // Runs after all fields are filled and just before serialising, so the hook sees the finished
    // message and its changes are written out.
    if (_owner.on_pre_send)
        _owner.on_pre_send(message);
    write_message(out, message, _owner.settings().keep_hash_in_user);
}

// The errors are swapped into the destination info, so the caller's stack comes back holding
// whatever was there before. channel_failed is posted rather than called, which lets the current
// method finish before the owner reacts. The posted callback holds raw pointers to the owner and
// this channel.
void transport_channel::post_error(krel::error_stack& errors) {
    std::swap(errors, _destination->info.errors);
    _source.post(krel::make_message([owner = &_owner, self = this] { owner->channel_failed(self); }));
}

// elapsed and per_keep_alive must use the same unit. With a period of 30 and steps of 20, the
// second call reaches 40, sends, and restarts from 0; the extra 10 is not carried over.
void transport_channel::tick(std::uint32_t elapsed, std::int32_t per_keep_alive) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _keep_alive_ticks += elapsed;
    if (_keep_alive_ticks >= per_keep_alive) {
        send_keep_alive();
        _keep_alive_ticks = 0;
    }
    dead_channel_check();
}

// Two conditions must hold: at least two counted requests without a receipt, and dead_channel_ms
// passed since the first of them. A single unanswered request never ends the channel.
void transport_channel::dead_channel_check() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_requests_since_receipt <= 1)
        return;
    // The stored time is relative to creation, so both are subtracted: created at 1000, first
    // request stored as 3000, now 9000 gives 5000 ms of silence.
    if (now_ms() - _created_at_ms - _first_unanswered_request_at < dead_channel_ms)
        return;
    krel::error_stack errors;
    errors.push(sip_error::make(sip_error::transport_dead_channel), krel::location::current());
    post_error(errors);
}

void transport_channel::ban_current_address() {
    if (!_destination->entries.empty())
        _owner.global().failures.record(_destination->entries[0].address, now_ms());
}

// Looks only at entries 1 to _alternatives_left, because those further back were rotated there
// after failing in this channel. With three entries and one failure, only entry 1 is checked.
// Unresolved and recently failed entries do not count.
bool transport_channel::has_fresh_alternative() const {
    const krel::array<destination_entry>& entries = _destination->entries;
    const std::int64_t now = now_ms();
    for (std::int32_t i = 1; i <= _alternatives_left && i < entries.size(); ++i)
        if (!entries[i].unresolved() && !_owner.global().failures.failed_recently(entries[i].address, now))
            return true;
    return false;
}

// False tells the caller to drop the message. An ill-formed request is marked with the verdict and
// still admitted, while an ill-formed response is discarded, since SIP has no reply to a response.
bool transport_channel::admit(parsed_message& message) {
    if (!message.message)
        return false;
    const std::optional<rejection> verdict = check_message(message);
    if (!verdict)
        return true;
    const bool request = is_request(*message.message);
    if (auto s = krel::incident::log_warning(krel::location::current(), {}, transport_scope)) {
        s.message(request ? "krel::network::sip::layer::transport2::channel::receive\nRefusing ill-formed request."
                          : "krel::network::sip::layer::transport2::channel::receive\nDropping ill-formed response.");
        s.add_field("Reason", text_ref(verdict->why.data(), static_cast<std::int32_t>(verdict->why.size())));
        s.add_field("Remote Address", _remote_address);
        if (!message.lines.empty()) {
            krel::string masked;
            // The start line may hold credentials in its URI, so it is masked before it reaches
            // the log.
            mask_credentials(masked, message.lines[0].view());
            s.add_field("Start Line", masked.view());
        }
    }
    if (!request)
        return false;
    mark_refused(*message.message, *verdict);
    return true;
}

// Records the current address as failed even when no other is left and false is returned. On
// success the failed entry goes to the back and the next becomes entry 0. _remote_address is not
// updated here; the caller has to copy it from entry 0.
bool transport_channel::fail_current_and_select_alternative_address() {
    ban_current_address();
    if (_alternatives_left <= 0)
        return false;
    --_alternatives_left;
    _destination->entries.mutable_view().rotate(1);
    _destination->info.add_name_record(address_name_record(_destination->entries[0].address));
    return true;
}

// The configured domain wins over the first destination record, whose host name is preferred to
// its host. An empty result means there is no name to use, as with a literal IP.
krel::string transport_channel::tls_identity() const {
    const transport_settings& settings = _owner.settings();
    krel::string name;
    if (!settings.tls_domain.empty())
        name = settings.tls_domain;
    else if (!_destination->info.destinations.empty())
        name = _destination->info.destinations[0].host_name.empty()
                   ? _destination->info.destinations[0].host
                   : _destination->info.destinations[0].host_name;
    // A server reached by its address must carry that address; the host text would replace it.
    const address parsed = address::parse(name.view(), 0, false);
    if (parsed.ipv4 != 0 || parsed.has_ipv6())
        name.clear();
    return name;
}

// Masks a copy, so the bytes being sent are untouched, and does that work only if the log entry is
// active.
void transport_channel::log_outgoing_stream_text(krel::array_const_ref<char> text) {
    if (auto s = krel::incident::log_request_only(krel::location::current(), {}, transport_message_scope)) {
        s.add_field("Direction", text_ref("Outgoing"));
        s.add_field("Local Address", _local_address);
        s.add_field("Remote Address", _remote_address);
        krel::string masked;
        mask_credentials(masked, text);
        s.details(masked.view());
    }
}

void transport_channel::log_incoming_stream_message(const parsed_message& message) {
    if (auto s = krel::incident::log_request_only(krel::location::current(), {}, transport_message_scope)) {
        s.add_field("Direction", text_ref("Incoming"));
        s.add_field("Local Address", _local_address);
        s.add_field("Remote Address", _remote_address);
        // The message is put back together before masking, so that mask_credentials sees header
        // lines and body as one text.
        krel::string text;
        for (const krel::string& line : message.lines) {
            text.append(line.view());
            text.append(text_ref("\r\n"));
        }
        text.append(message.body.view());
        krel::string masked;
        mask_credentials(masked, text.view());
        s.details(masked.view());
    }
}

// Covers the same untried range as has_fresh_alternative, but an IPv6 entry counts here even if it
// failed lately.
bool transport_channel::has_ipv6_alternative() const noexcept {
    const krel::array<destination_entry>& entries = _destination->entries;
    for (std::int32_t i = 1; i <= _alternatives_left && i < entries.size(); ++i)
        if (entries[i].address.has_ipv6())
            return true;
    return false;
}

// Applies when the local side is IPv6 or a 464XLAT client, the remote is IPv4 only and an untried
// IPv6 entry exists. Returns true once _remote_address holds the new target; false leaves
// everything as it was.
bool transport_channel::leave_nat64_for_ipv6_entry(const address& local) {
    if (!(is_464xlat_client_address(local.ipv4) || local.has_ipv6()) || _remote_address.ipv4 == 0 ||
        _remote_address.has_ipv6() || !has_ipv6_alternative())
        return false;
    // has_ipv6_alternative has confirmed an IPv6 entry in the untried range, so the loop ends on
    // it. For v4a, v4b, v6c it takes two steps, leaves v6c in front, and records both IPv4
    // addresses as failed.
    while (!_destination->entries[0].address.has_ipv6() && fail_current_and_select_alternative_address()) {
    }
    _remote_address = _destination->entries[0].address;
    return true;
}

// Synthesis is considered only after a network-unreachable error on an IPv4-only remote, when IPv6
// is usable and no real IPv6 entry remains. The last test also ensures the detector that
// nat64_detector_ready dereferences exists.
bool transport_channel::nat64_synthesis_may_help(const krel::error_stack& errors) const {
    using krel::network::socket_error;
    return _destination->ipv6_usable && errors.contains(socket_error::make_error_code(socket_error::network_unreachable)) &&
           _remote_address.ipv4 != 0 && !_remote_address.has_ipv6() && !has_ipv6_alternative() &&
           _owner.network().nat64;
}

// Requires a detector. False means the answer is pending: on_change is then subscribed through
// wait, and the caller should ask again when it fires. Repeated calls with the same wait do not
// subscribe twice, and reaching the ready state releases the subscription.
bool transport_channel::nat64_detector_ready(krel::handle2& wait, krel::callback<void()> on_change) {
    krel::network::nat64_detector& detector = *_owner.network().nat64;
    if (detector.get_state() == krel::network::nat64_detector::default_state)
        detector.detect();
    // The state is read again because detect may have changed it.
    if (detector.get_state() == krel::network::nat64_detector::ready) {
        wait = {};
        return true;
    }
    if (!wait)
        wait = detector.subscribe(krel::auto_ptr<krel::message>(new krel::callback_message(std::move(on_change))));
    return false;
}

void transport_channel::synthesize_remote_address() {
    // The IPv6 form is derived from the IPv4 one, so ipv4 may be cleared only afterwards. Clearing
    // it leaves the remote as IPv6 only.
    _remote_address.ipv6 = nat64_synthesize(_owner.network().nat64.get(), _remote_address.ipv4);
    _remote_address.ipv4 = 0;
}

// Drops the local IP of the family that the remote cannot be reached from: a remote with only IPv4
// clears the desired IPv6 address, and the reverse. Host and port are kept.
address transport_channel::adjust_desired_local_ip_address_if_necessary(address desired) const {
    if (_remote_address.ipv4 != 0 && desired.has_ipv6())
        desired.ipv6 = {};
    if (_remote_address.has_ipv6() && desired.ipv4 != 0)
        desired.ipv4 = 0;
    return desired;
}

// Hands over a snapshot by posting it, so the handler runs later and sees the values of this
// moment. The addresses are in the order local, mapped, remote.
void transport_channel::publish_channel_addresses() {
    if (!_owner.on_channel_addresses)
        return;
    krel::auto_ptr<abstract_transport::channel_addresses_info> info(
        new abstract_transport::channel_addresses_info);
    info->destinations = _destination->info.destinations;
    info->transport = _destination->info.transport;
    info->addresses = {_local_address, _mapped_address, _remote_address};
    _source.post(make_owned_delivery(_owner.on_channel_addresses, std::move(info)));
}

// Returns whether the record was new. Listeners are told only once a local address and a remote IP
// are known; before that the name is just stored.
bool transport_channel::add_destination_name(const name_record& record) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_destination->info.add_name_record(record))
        return false;
    auto set = [](const address& a) { return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6(); };
    if (set(_local_address) && (_remote_address.ipv4 != 0 || _remote_address.has_ipv6()))
        publish_channel_addresses();
    return true;
}

void transport_channel::add_destination_names(krel::array_const_ref<name_record> records) {
    KREL_ASSERT_SEQUENCE(_sequence);
    bool added = false;
    // The call must stay on the left of ||, otherwise the first success would short-circuit and
    // the remaining records would not be added. The single flag leads to one publication for the
    // whole batch.
    for (const name_record& r : records)
        added = _destination->info.add_name_record(r) || added;
    auto set = [](const address& a) { return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6(); };
    if (added && set(_local_address) && (_remote_address.ipv4 != 0 || _remote_address.has_ipv6()))
        publish_channel_addresses();
}

void transport_channel::receive(const address* public_address, const address& local, address sender,
                                krel::auto_ptr<tree> message) {
    _owner.global().peers.note_use(sender, now_ms());
    // Also fills sender.host, which the name record built further down uses.
    if (find_destination_host_name(*_destination, sender))
        set_attribute(*message, "host-name", sender.host.view());
    const krel::string host = bracketed_ip(sender);
    const krel::string port = port_text(sender.port);
    set_attribute(*message, "host", host.view());
    set_attribute(*message, "port", port.view());
    set_attribute(*message, "transport", _destination->info.transport.view());
    krel::string origin;
    krel::format(origin, "%{}:%{}", host.view(), port.view());
    // Holds the sender as host:port, with IPv6 in brackets, for example [2001:db8::1]:5060.
    // Assigning data replaces a value the peer may have sent under this name.
    child_add(child_add(*message, "Headers"), "X-Origin-Address").data =
        krel::stable_array<char>(origin.view());
    trace_message(trace_direction::received, *message, transport_scope);

    name_record from{sender.host, address::ip_to_string(sender, sender.host.view()), port};
    auto set = [](const address& a) { return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6(); };
    if (_destination->info.add_name_record(from) && set(_local_address) && set(_remote_address))
        publish_channel_addresses();
    // Comes after the sender's record was added, so the list given to the application includes it.
    add_identical_destinations(_destination->info, *message);
    set_attribute(*message, "localhost", transport2::advertised_host(bracketed_ip(local).view()).view());
    set_attribute(*message, "localport", port_text(local.port).view());

    for (const char* list_name : {"Contact-List", "Route-List", "Record-Route-List"}) {
        tree* list = message->find_node("Headers", list_name);
        if (!list)
            continue;
        for (std::int32_t i = list->nodes.size() - 1; i >= 0; --i) {
            const std::int32_t u = list->nodes[i].find_node_index("Uri");
            tree* uri = u >= 0 ? &list->nodes[i].nodes[u] : nullptr;
            if (!uri || !has_attribute(*uri, "host"))
                continue;
            address literal;
            const text_ref h = strip_brackets(attribute(*uri, "host"));
            // Only literal addresses can have been rewritten or need a name looked up; URIs that
            // already carry a host name are skipped.
            if (!address::parse_ipv4(literal.ipv4, h, true) && !address::parse_ipv6(literal.ipv6, h))
                continue;
            const bool rewritten =
                undo_nat64_synthesis(literal, local, sender, _owner.settings().undo_ipv6_sip_alg_prefix_bits);
            // Must follow the undo step: a rewritten literal is then looked up in its IPv4 form,
            // the one the destination entries can match.
            const bool named = find_destination_host_name(*_destination, literal);
            if (rewritten) {
                // A 464XLAT translator's SIP helper wrote the IPv6 form of an address of the sender's own
                // network; the peer only understands the IPv4 one.
                const bool undo = _owner.settings().undo_ipv6_sip_alg_in_sip;
                // Copied: the host is replaced below.
                const krel::string found(h);
                // The lookup may just have put a name into literal.host, but the URI needs the
                // numeric address, hence the empty name.
                const krel::string ipv4 = address::ip_to_string(literal, "");
                if (auto s = krel::incident::log_warning(krel::location::current(), {}, transport_scope)) {
                    s.message("krel::network::sip::layer::transport2::channel::receive\nAddress rewriting detected.");
                    s.add_formatted_field(undo ? "Undoing" : "NOT Undoing", "%{} -> %{}", found.view(), ipv4.view());
                }
                if (undo)
                    set_attribute(*uri, "host", ipv4.view());
            }
            if (named)
                set_attribute(*uri, "host-name", literal.host.view());
        }
    }

    // Moves the message away, so nothing may touch it afterwards; each call below is the last use
    // on its path.
    const auto deliver = [&](const krel::callback<void(krel::auto_ptr<tree>)>& to) {
        _owner.post_received(to, std::move(message));
    };
    if (!is_request(*message)) {
        if (tree* via = first_via(*message)) {
            tree& params = child_add(*via, "Params");
            // public_address may be null. If either value is missing, both are replaced, so that
            // address and port come from the same source.
            if (public_address &&
                (attribute(params, "received").empty() || attribute(params, "rport").empty())) {
                set_attribute(params, "received", address::ip_to_string(*public_address, "").view());
                set_attribute(params, "rport", port_text(public_address->port).view());
            }
            const text_ref received = attribute(params, "received");
            // The reported address is used only if the response came from exactly the current
            // remote and the value is public; a private one says nothing about the outside
            // mapping.
            if (sender.port == _remote_address.port && sender.ipv4 == _remote_address.ipv4 &&
                sender.ipv6 == _remote_address.ipv6 && has_attribute(params, "received") &&
                is_public_address(received)) {
                address mapped;
                const text_ref r = strip_brackets(received);
                // is_public_address has already parsed this text, so if it is not IPv4 the IPv6
                // parse succeeds and its result can be ignored.
                if (!address::parse_ipv4(mapped.ipv4, r, true))
                    (void)address::parse_ipv6(mapped.ipv6, r);
                std::uint16_t rport = 0;
                // A missing or unreadable rport becomes port 0, and the address is still taken.
                if (has_attribute(params, "rport") &&
                    !krel::network::parse_port(rport, attribute(params, "rport")))
                    rport = 0;
                mapped.port = rport;
                // Responses usually repeat the same values, so listeners hear only of a change.
                if (!same_address(mapped, _mapped_address)) {
                    _mapped_address = mapped;
                    publish_channel_addresses();
                }
            }
        }
        const tree& cseq = child(child(*message, "Headers"), "CSeq");
        const text_ref status = attribute(*message, "code");
        // A 503 with a fresh alternative, and any 408, end the channel without delivering the
        // response. A 503 without an alternative is delivered as the final answer.
        const bool register_refused = (status == text_ref("503") || status == text_ref("408")) &&
                                      attribute(cseq, "method") == text_ref("REGISTER");
        if (register_refused && status == text_ref("503") && !has_fresh_alternative()) {
            // No other server of the destination is left to try (RFC 3263 section 4.3): the 503 is the
            // registrar's answer, and the registration waits out its Retry-After (RFC 3261 section
            // 21.5.4). Ending the channel would only make it send the same REGISTER again at once. The
            // address still counts as failed, so that a later channel starts elsewhere if it can.
            ban_current_address();
            deliver(_owner.on_response);
            return;
        }
        if (register_refused) {
            // The registrar is overloaded or unreachable behind this address: the next channel to the
            // destination starts with another one.
            ban_current_address();
            // Set before the failure is posted, so it is in place when channel_failed runs.
            refused_by_registrar = true;
            krel::error_stack errors;
            errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current());
            post_error(errors);
            return;
        }
        deliver(_owner.on_response);
        return;
    }
    if (tree* via = first_via(*message)) {
        tree& params = child_add(*via, "Params");
        const bool rport = has_attribute(params, "rport");
        if (rport || attribute(*via, "host") != attribute(*message, "host"))
            set_attribute(params, "received", strip_brackets(attribute(*message, "host")));
        if (rport)
            set_attribute(params, "rport", attribute(*message, "port"));
    }
    deliver(_owner.on_request);
}

socket_channel::socket_channel(transport2& owner, std::unique_ptr<destination> d, address desired_local,
                               bool enforce_local_port)
    : transport_channel(owner, std::move(d)), _desired_local_port(desired_local.port),
      _enforce_local_port(enforce_local_port), _desired_local_address(std::move(desired_local)) {}

// An empty result means the channel is running and the caller may send. The other values fit what
// try_send expects from do_send: false keeps the message queued while starting, true lets it be
// removed because the channel is neither starting nor running.
std::optional<bool> socket_channel::start_or_refuse() {
    if (_state == channel_state::stopped) {
        // Restores the port first asked for, so that one stored during an earlier run does not
        // carry over into a restart.
        _desired_local_address.port = _desired_local_port;
        socket_start();
    }
    // _state is tested anew rather than in an else branch, because socket_start may already have
    // moved it on.
    if (_state == channel_state::starting)
        return false;
    if (_state != channel_state::running)
        return true;
    return std::nullopt;
}

} // namespace Sip
