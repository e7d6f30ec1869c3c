/*
 * Routes outgoing SIP messages to channels, resolving host names on the way, and hands received
 * messages and failures to the transaction layer. do_send looks for a channel that already serves
 * the message's host, port and transport; failing that, it opens one for an IP address or starts a
 * DNS query that keeps the message waiting. A query moves from SRV to A to AAAA and back to A
 * until no entry lacks an address, and dns_finished then picks or creates the channel and sends
 * what waited. Failures and received messages are posted through _source, so the layer hears of
 * them after the current operation. Channels, queries and held messages are shared state without
 * locks, which is why the public calls assert one calling sequence.
 */
#include "sip/sip_transport.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "krel_formatter.h"
#include "krel_net_socket_error.h"
#include "sip/sip_connection_channel.h"
#include "sip/sip_error.h"
#include "sip/sip_nat64.h"
#include "sip/sip_stream_channel.h"
#include "sip/sip_transport_channel.h"
#include "sip/sip_udp_channel.h"

namespace Sip {

namespace {

using krel::network::address;
namespace dns = krel::network::dns;

std::int64_t now_ms() noexcept {
    return dns::now_ms();
}

// An IPv4 value of 0 counts as no address, so a parsed host name, which leaves both families
// unset, gives false and sends do_send down the DNS path.
bool has_ip(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

// Folds A to Z only and leaves other bytes alone. Host names are compared as exact text when DNS
// answers are matched to entries, so entries are lowered before they are stored.
void lower_ascii(krel::string& s) {
    for (char& c : s.mutable_view())
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// The host may match the literal host or the host name of a destination record, but port and
// transport must be equal as text. An empty port therefore does not match "5060", which keeps a
// destination found through SRV apart from one with an explicit port.
bool serves(const transport_channel& c, text_ref host, text_ref port, text_ref transport) noexcept {
    const abstract_transport::error_info& info = c.dest().info;
    if (info.transport.view() != transport)
        return false;
    for (const name_record& r : info.destinations)
        if ((r.host.view() == host || r.host_name.view() == host) && r.port.view() == port)
            return true;
    return false;
}

// The same test as serves, applied to a destination still being resolved. It lets do_send join a
// running A or AAAA query instead of starting a second one.
bool query_serves(const destination& d, text_ref host, text_ref port, text_ref transport) noexcept {
    if (d.info.transport.view() != transport)
        return false;
    for (const name_record& r : d.info.destinations)
        if ((r.host.view() == host || r.host_name.view() == host) && r.port.view() == port)
            return true;
    return false;
}

// Lowers the entry's lifetime to what is left of a record and never raises it; a negative expiry
// means there is no limit to apply. With a ttl of 300, a record with 60 seconds left gives 60, and
// one with 900 left keeps 300.
void lower_ttl(destination_entry& e, std::int64_t expiry, std::int64_t now) {
    if (expiry < 0)
        return;
    e.ttl = static_cast<std::int32_t>(std::min<std::int64_t>(e.ttl, dns::remaining_seconds(expiry, now)));
}

// A null array and an empty one both count as no answer, so the callers need one branch for a
// failed query and for a name without records.
template <class Record> bool has_records(const krel::auto_ptr<krel::array<Record>>& r) noexcept {
    return r && !r->empty();
}

// A Debug line of the transport: the function's name and the event in `text`, filled with `values`.
template <class... V> void log_event(const krel::location& where, text_ref text, const V&... values) {
    if (auto s = krel::incident::log_debug(where, {}, transport_scope))
        s.message(text, values...);
}

// A Debug line of do_send about one destination, with the reason when there is one.
void log_destination(const krel::location& where, text_ref event, const name_record& record, text_ref transport,
                     text_ref reason = {}) {
    if (auto s = krel::incident::log_debug(where, {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::do_send%{}", event);
        if (!reason.empty())
            s.add_field("Reason", reason);
        s.add_field("Host Name", record.host_name.view());
        s.add_field("Host", record.host.view());
        s.add_field("Port", record.port.view());
        s.add_field("Transport", transport);
    }
}

// A Debug line naming the address that stands in when SRV gives nothing: the host with the default port.
void log_default_address(const krel::location& where, text_ref text, text_ref name, const destination& d) {
    const address none;
    const address& a = d.entries.empty() ? none : d.entries[0].address;
    log_event(where, text, name, a.host.view(), a.port);
}

// The addresses of an A or AAAA answer in their text forms, separated by ", ".
template <class Record> krel::string answer_text(const krel::auto_ptr<krel::array<Record>>& records) {
    krel::string out;
    if (!records)
        return out;
    for (std::int32_t i = 0; i < records->size(); ++i) {
        if (i > 0)
            out.append(text_ref(", "));
        address a;
        // Record types differ in which address family they carry, and the choice is made at
        // compile time because only one of the two assignments compiles for a given type.
        if constexpr (std::is_same_v<Record, dns::a::record>)
            a.ipv4 = (*records)[i].address;
        else
            a.ipv6 = (*records)[i].address;
        out.append(address::ip_to_string(a, "").view());
    }
    return out;
}

} // namespace

// Exact, case-sensitive comparison of all three texts; the same host with and without a port gives
// two different records.
bool same_name_record(const name_record& a, const name_record& b) noexcept {
    return a.host_name.view() == b.host_name.view() && a.host.view() == b.host.view() &&
           a.port.view() == b.port.view();
}

// Writes "name/host:port" for each record, joined by "; ". The name with its slash and the port
// with its colon are left out when empty, so a bare host comes out alone.
void append_name_list(krel::string& out, krel::array_const_ref<name_record> names) {
    for (std::int32_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out.append(text_ref("; "));
        if (!names[i].host_name.empty()) {
            out.append(names[i].host_name.view());
            out.push_back('/');
        }
        out.append(names[i].host.view());
        if (!names[i].port.empty()) {
            out.push_back(':');
            out.append(names[i].port.view());
        }
    }
}

// False means the list did not change, either because the record is already there or because
// max_destinations is reached. Callers here ignore the result, so names past the bound are dropped
// silently.
bool transport_error_info::add_name_record(const name_record& record) {
    for (const name_record& r : destinations)
        if (same_name_record(r, record))
            return false;
    if (destinations.size() >= max_destinations)
        return false;
    destinations.push_back(record);
    return true;
}

abstract_transport::~abstract_transport() = default;

// The callbacks hold the layer by reference, so detach has to run before the layer is destroyed. A
// second attach replaces the first layer's callbacks.
void abstract_transport::attach(transaction& layer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    on_request = [&layer](krel::auto_ptr<tree> m) { layer.receive_request(std::move(m)); };
    on_response = [&layer](krel::auto_ptr<tree> m) { layer.receive_response(std::move(m)); };
    on_error = [&layer](krel::auto_ptr<error_info> e) { layer.receive_error(std::move(e)); };
    on_pre_send = [&layer](tree& m) {
        // Tested at call time rather than here, so the layer's owner may set or clear
        // message_pre_send after attaching.
        if (layer.message_pre_send)
            layer.message_pre_send(m);
    };
    on_channel_addresses = [&layer](krel::auto_ptr<channel_addresses_info> info) {
        layer.channel_addresses_changed(std::move(info));
    };
}

void abstract_transport::detach(transaction&) {
    KREL_ASSERT_SEQUENCE(_sequence);
    on_request = {};
    on_response = {};
    on_error = {};
    on_pre_send = {};
    on_channel_addresses = {};
}
// This default and the three after it only check the calling sequence; a transport that supports
// the feature overrides them.
void abstract_transport::enable_keep_alive(bool, std::int32_t) {
    KREL_ASSERT_SEQUENCE(_sequence);
}
void abstract_transport::do_network_parameters_changed() {
    KREL_ASSERT_SEQUENCE(_sequence);
}
void abstract_transport::add_traffic_counter(const traffic_counter&) {
    KREL_ASSERT_SEQUENCE(_sequence);
}
void abstract_transport::remove_traffic_counter(const traffic_counter&) {
    KREL_ASSERT_SEQUENCE(_sequence);
}

// One destination being resolved, with the messages that wait for it. The name is the one
// currently asked for and changes from step to step, while dest collects the entries. The object
// stays at one heap address while its owning pointer moves between the query lists, which is what
// lets its address serve as the tag of a DNS request.
struct transport2::dns_query {
    krel::string name;
    krel::handle2 request;
    std::unique_ptr<destination> dest;
    // Newest first.
    std::vector<krel::auto_ptr<tree>> waiting;

    // A message equal to one already waiting is dropped, so a retransmission made while DNS is
    // slow goes out once. The message must not be null; do_send has checked that.
    void wait(krel::auto_ptr<tree> m) {
        for (const auto& w : waiting)
            if (*w == *m)
                return;
        // Inserted at the front because dns_finished takes from the back, which sends the messages
        // in the order they came.
        waiting.insert(waiting.begin(), std::move(m));
    }
};

// The global info is kept by reference and must outlive the transport. The source reads its
// dispatcher from the _network member, since the parameter has been moved from by then.
transport2::transport2(transport_network network, global_info& global, transport_settings settings)
    : _network(std::move(network)), _global(global), _settings(std::move(settings)),
      _source(_network.dispatcher) {}

namespace {

// A received message on its way to the layer, counted in its transport from posting until it runs
// or is destroyed unrun.
class received_delivery final : public krel::message {
public:
    received_delivery(krel::callback<void(krel::auto_ptr<tree>)> to, krel::auto_ptr<tree> message,
                      std::int32_t& waiting)
        : _to(std::move(to)), _message(std::move(message)), _waiting(&waiting) {
        ++*_waiting;
    }
    ~received_delivery() override { leave(); }
    void run() override {
        // Leaves the count before the handler runs, so a message being handled no longer counts as
        // waiting. It also means the destructor does not touch the counter afterwards, even if the
        // handler took the transport down.
        leave();
        _to(std::move(_message));
    }

private:
    // Nulling the pointer makes a second call do nothing, so run followed by the destructor lowers
    // the count once.
    void leave() noexcept {
        if (_waiting)
            --*std::exchange(_waiting, nullptr);
    }
    krel::callback<void(krel::auto_ptr<tree>)> _to;
    krel::auto_ptr<tree> _message;
    std::int32_t* _waiting;
};

} // namespace

// Without a handler, as after detach, the message is dropped. Otherwise it is queued and the
// handler sees it on a later turn of the dispatcher.
void transport2::post_received(const krel::callback<void(krel::auto_ptr<tree>)>& to, krel::auto_ptr<tree> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!to)
        return;
    _source.post(krel::auto_ptr<krel::message>(new received_delivery(to, std::move(message), _waiting_received)));
    // Taken after the post because the delivery's constructor raises the count; taken earlier, the
    // peak would miss the newest message.
    _waiting_received_peak = std::max(_waiting_received_peak, _waiting_received);
}

// Queued work is cancelled first so that nothing posted runs on a transport being torn down. The
// keep-alive subscription, whose callback uses this object and walks _channels, goes before the
// channels do.
transport2::~transport2() {
    _source.cancel_all();
    _traffic_counters.clear();
    _keep_alive_subscription = {};
    _held.clear();
    _channels.clear();
    _aaaa_queries.clear();
    _a_queries.clear();
    _srv_queries.clear();
}

// Two spellings mean TLS: "tls" and "tls+sip:". They share the default port 5061 but ask for
// different SRV names, see srv_query_name.
bool transport2::is_encrypted_transport(text_ref transport) noexcept {
    return transport == text_ref("tls+sip:") || transport == text_ref("tls");
}

krel::string transport2::advertised_host(text_ref local_host) {
    return krel::string(local_host);
}

// Forgets what was learnt about the current network. Messages waiting on a query go with it, and
// this function reports no failure for them. A DNS answer that still arrives finds no query under
// its tag and is ignored.
void transport2::clear_state() {
    _srv_queries.clear();
    _a_queries.clear();
    _aaaa_queries.clear();
    _channels.clear();
    // On a changed network the old ports mean nothing to the registrars.
    _registrar_ports.clear();
}

// Switching on sends what do_send held back, in its original order. Switching off forgets channels
// and queries and stops the keep-alive, but leaves _held alone. Setting the current value again
// does nothing.
void transport2::set_communication_desired(bool desired) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (desired == _communication_desired)
        return;
    // Set before the held messages are sent; otherwise do_send would put them straight back into
    // _held.
    _communication_desired = desired;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::communication_desired_changed");
        s.add_field("Is Communication Desired", desired ? text_ref("Yes") : text_ref("No"));
    }
    if (desired) {
        // Moved to a local list because do_send may work on _held, which must not change under the
        // loop.
        std::vector<krel::auto_ptr<tree>> held = std::move(_held);
        _held.clear();
        for (auto& m : held)
            do_send(std::move(m));
        return;
    }
    if (_network.nat64)
        _network.nat64->reset();
    clear_state();
    enable_keep_alive(false, 0);
}

void transport2::enable_keep_alive(bool enable, std::int32_t interval_ms) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Disabled, zero and negative intervals all become 0, which means off. Comparing the result
    // with the stored value keeps a repeated call from restarting the running period.
    const std::int32_t wanted = enable ? std::max(0, interval_ms) : 0;
    if (wanted == _keep_alive_interval)
        return;
    _keep_alive_interval = wanted;
    _keep_alive_subscription = {};
    _keep_alive_period = 0;
    if (wanted == 0)
        return;
    // The interval is rounded up to whole ticks, so keep-alives come no more often than asked: an
    // interval one millisecond longer than a tick gives a period of 2 ticks.
    _keep_alive_period = std::max(1, (wanted + keep_alive_tick_ms - 1) / keep_alive_tick_ms);
    _keep_alive_subscription = krel::ticker::subscribe(
        krel::location::current(),
        krel::callback<void(std::uint32_t)>([this](std::uint32_t n) { keep_alive_tick(n); }),
        keep_alive_tick_ms);
}

void transport2::keep_alive_tick(std::uint32_t elapsed) {
    // From the last channel to the first: a tick may report a channel dead, which only posts.
    for (std::size_t i = _channels.size(); i-- > 0;)
        _channels[i]->tick(elapsed, _keep_alive_period);
}

void transport2::detach(transaction& layer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    abstract_transport::detach(layer);
    // Deliveries still queued were meant for the layer that goes.
    _source.cancel_all();
}

// Starts afresh on a new network. Unlike switching communication off, which keeps the held
// messages for later, this drops them as well.
void transport2::do_network_parameters_changed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    log_event(KREL_LOCATION, "krel::network::sip::layer::transport::do_network_parameters_changed");
    if (_network.nat64)
        _network.nat64->reset();
    clear_state();
    _held.clear();
}

// Returns the index of the first match, or _channels.size() when there is none. The index is valid
// until a channel is erased, so callers use it at once or search again.
std::size_t transport2::find_channel(const name_record& record, text_ref transport) const noexcept {
    for (std::size_t i = 0; i < _channels.size(); ++i)
        if (serves(*_channels[i], record.host.view(), record.port.view(), transport))
            return i;
    // With an explicit port the two TLS spellings lead to the same endpoint, so a channel opened
    // under one serves the other. Without a port they resolve through different SRV names and may
    // reach different servers, so they are kept apart.
    if (!record.port.empty() && is_encrypted_transport(transport)) {
        const text_ref other = transport == text_ref("tls") ? text_ref("tls+sip:") : text_ref("tls");
        for (std::size_t i = 0; i < _channels.size(); ++i)
            if (serves(*_channels[i], record.host.view(), record.port.view(), other))
                return i;
    }
    return _channels.size();
}

// Builds a destination with a single entry, the address as given, which may still be a bare host
// name. It also puts the first record into info.destinations, and dns_finished relies on that list
// not being empty.
std::unique_ptr<destination> transport2::make_destination(const name_record& record, const address& a,
                                                          text_ref transport) {
    auto d = std::make_unique<destination>();
    // IPv6 is used only when the setting allows it and an interface that is up has an IPv6
    // address. Without an interface source it stays off, and dns_aaaa then skips the real query.
    d->ipv6_usable = false;
    if (_settings.enable_dns_aaaa && _network.interfaces) {
        krel::network::interface_snapshot snapshot;
        _network.interfaces->get_up_interfaces(snapshot);
        for (const auto& i : snapshot)
            if (i.address.has_ipv6())
                d->ipv6_usable = true;
    }
    destination_entry e;
    e.address = a;
    // Lowered so that the comparisons with the query name in dns_a_done and dns_aaaa_done match
    // whatever case the message used.
    lower_ascii(e.address.host);
    d->entries.push_back(std::move(e));
    d->info.destinations.push_back(record);
    d->info.transport = krel::string(transport);
    return d;
}

// UDP gets its own channel type; any other transport gets a stream channel, of the older kind when
// the setting asks for it and a connection factory is present.
std::unique_ptr<transport_channel> transport2::create_channel(std::unique_ptr<destination> d) {
    log_event(KREL_LOCATION, "krel::network::sip::layer::transport::create_channel\nInitiating a new channel.");
    // Has to come before the destination is moved into the channel.
    register_destination_peers(*d);
    if (d->info.transport.view() == text_ref("udp")) {
        address local = _settings.local_address;
        // Not enforced: when the port is taken meanwhile, the channel takes any.
        const registrar_port kept = take_registrar_port(*d);
        if (kept.port != 0)
            local.port = kept.port;
        auto channel = std::make_unique<udp_channel>(*this, std::move(d), std::move(local), false);
        // Passes on the deadline up to which the earlier socket was to be retained, so that
        // replacing the channel does not lose it.
        channel->inherit_socket_retention(kept.socket_deadline);
        return channel;
    }
    if (_settings.use_legacy_stream_channel && _network.connections)
        return std::make_unique<connection_channel>(*this, std::move(d), _settings.local_address, false);
    return std::make_unique<stream_channel>(*this, std::move(d), _settings.local_address, false);
}

// Finds the local port kept for this destination by transport and by one shared host and port;
// host names are not compared. The entry is removed, so a port is handed out once. Port 0 in the
// result means nothing was kept.
transport2::registrar_port transport2::take_registrar_port(const destination& d) {
    const auto it = std::find_if(_registrar_ports.begin(), _registrar_ports.end(), [&](const registrar_port& k) {
        if (k.transport.view() != d.info.transport.view())
            return false;
        for (const name_record& a : k.names)
            for (const name_record& b : d.info.destinations)
                if (a.host.view() == b.host.view() && a.port.view() == b.port.view())
                    return true;
        return false;
    });
    if (it == _registrar_ports.end())
        return {};
    registrar_port kept = std::move(*it);
    _registrar_ports.erase(it);
    return kept;
}

void transport2::add_traffic_counter(const traffic_counter& counter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Kept in the list in addition to being passed to the channels that exist now.
    _traffic_counters.push_back(counter);
    for (std::size_t i = _channels.size(); i-- > 0;)
        _channels[i]->add_traffic_counter(counter);
}

void transport2::remove_traffic_counter(const traffic_counter& counter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Two counters are the same when they share a control block, so the comparison needs no access
    // to the counter object itself.
    std::erase_if(_traffic_counters,
                  [&](const traffic_counter& c) { return c.control_block() == counter.control_block(); });
    for (std::size_t i = _channels.size(); i-- > 0;)
        _channels[i]->remove_traffic_counter(counter);
}

// Notes the addresses and names of a destination in the shared peer registry. Purging comes last,
// when these peers already carry the current time as their last use.
void transport2::register_destination_peers(const destination& d) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int64_t now = now_ms();
    for (const destination_entry& e : d.entries)
        register_peer(e.address, e.address.host.view(), e.address.extra.view(), now);
    _global.peers.purge(now);
}

// Entries that came from SRV carry the domain that was asked for in `extra`, so such a peer is
// known both by its target name and by that domain.
void transport2::register_peer(const address& a, text_ref host_name, text_ref extra, std::int64_t now) {
    KREL_ASSERT_SEQUENCE(_sequence);
    peer_record& p = _global.peers.get_or_add(a);
    p.last_use = now;
    p.is_destination = true;
    // A peer's names come from our own destinations, but bound them all the same.
    constexpr std::int32_t max_names = 16;
    if (!host_name.empty() && p.names.size() < max_names)
        (void)peer_registry::add_name(p, host_name);
    if (!extra.empty() && p.names.size() < max_names)
        (void)peer_registry::add_name(p, extra);
}

// Takes the destination for its error info; the resolved entries are discarded with it. The report
// is posted, so callers may go on changing _channels and the queries without the layer calling
// back in between.
void transport2::post_failure(std::unique_ptr<destination> d) {
    // Without a layer attached nobody is told.
    if (!on_error)
        return;
    krel::auto_ptr<error_info> info(new error_info(std::move(d->info)));
    _source.post(make_owned_delivery(on_error, std::move(info)));
}

// Removes the channel, keeps what its successor needs and reports the failure. The channel is
// destroyed in here, so the pointer must not be used after the call. A pointer that is not in the
// list is ignored, which makes a second report harmless.
void transport2::channel_failed(transport_channel* channel) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto it =
        std::find_if(_channels.begin(), _channels.end(), [&](const auto& c) { return c.get() == channel; });
    if (it == _channels.end())
        return;
    // Taken out of the list before anything else happens, so that no search can find the failing
    // channel.
    std::unique_ptr<transport_channel> gone = std::move(*it);
    _channels.erase(it);
    std::unique_ptr<destination> d = gone->take_destination();
    if (gone->refused_by_registrar && d->info.transport.view() == text_ref("udp") &&
        gone->local_address().port != 0) {
        // A socket held bound in the mortuary would keep the next channel off the port, and the
        // registrar's answers would reach a socket nobody reads.
        const registrar_port earlier = take_registrar_port(*d);
        _registrar_ports.push_back({d->info.destinations, d->info.transport, gone->local_address().port,
                                    std::max(earlier.socket_deadline, gone->give_up_socket_retention())});
    }
    gone.reset();
    using krel::network::socket_error;
    const krel::error_stack& errors = d->info.errors;
    // These three errors suggest that the address itself cannot be reached. Recording the first
    // entry, the one in use, keeps dns_finished from failing back to it while the failure is
    // recent.
    if (!d->entries.empty() &&
        (errors.contains(sip_error::make(sip_error::transport_dead_channel)) ||
         errors.contains(socket_error::make_error_code(socket_error::host_unreachable)) ||
         errors.contains(socket_error::make_error_code(socket_error::network_unreachable))))
        _global.failures.record(d->entries[0].address, now_ms());
    post_failure(std::move(d));
}

// Decides between an existing channel, a new one and a DNS query. A null message is ignored, and
// while communication is off messages are held without duplicates. A given port leads to an A
// query, a missing port to an SRV query, in line with RFC 3263.
void transport2::do_send(krel::auto_ptr<tree> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!message)
        return;
    // Copies rather than views, because the message is moved away below while the record and the
    // transport are still in use.
    name_record record{krel::string(attribute(*message, "host-name")),
                       krel::string(attribute(*message, "host")), krel::string(attribute(*message, "port"))};
    const krel::string transport(attribute(*message, "transport"));
    if (!_communication_desired) {
        log_destination(KREL_LOCATION, "\nNot sending SIP message.", record, transport.view(),
                        "Network communication is not desired right now.");
        for (const auto& h : _held)
            if (*h == *message)
                return;
        _held.push_back(std::move(message));
        return;
    }
    log_destination(KREL_LOCATION, {}, record, transport.view());
    std::size_t found = find_channel(record, transport.view());
    // The host may be the other family's form of an address a channel already serves. This call
    // may rewrite both the record and the message's host, and the steps below work with the
    // rewritten values.
    if (found == _channels.size())
        found = remap_ip_family(*message, record, transport.view());
    bool refresh = false;
    if (found != _channels.size()) {
        transport_channel& c = *_channels[found];
        // A REGISTER on a channel whose DNS data has expired is the moment to look the destination
        // up again. A negative expiry means nothing expires, and refresh_pending keeps a second
        // lookup from starting while one runs.
        refresh = message->name == text_ref("Request") &&
                  attribute(*message, "method") == text_ref("REGISTER") && !c.refresh_pending &&
                  c.destination_expiry >= 0 && c.destination_expiry < now_ms();
        if (!refresh) {
            c.send(std::move(message));
            return;
        }
    }
    std::uint16_t port = 0;
    const bool port_given = krel::network::parse_port(port, record.port.view());
    // The defaults for SIP over TLS and for the rest. The port serves a literal address directly
    // and a host name only when SRV yields nothing.
    if (!port_given)
        port = is_encrypted_transport(transport.view()) ? 5061 : 5060;
    address a = address::parse(record.host.view(), port, false);
    // Falls back to the host name when the host gave neither an address nor a name; a host that is
    // present takes precedence.
    if (a.host.empty() && !has_ip(a))
        a.host = record.host_name;
    lower_ascii(a.host);
    if (!has_ip(a)) {
        log_destination(KREL_LOCATION,
                        refresh ? text_ref("\nGoing to check for changes in DNS records.")
                                : text_ref("\nNo matching channel found."),
                        record, transport.view());
        transport_channel* refreshing = refresh ? _channels[found].get() : nullptr;
        // A refresh only marks the channel and does not queue the message, which goes out over the
        // old channel at once. Registration thus does not wait for DNS, and the answer matters for
        // later traffic. A new destination has no channel yet, so its message waits in the query.
        const auto queue_or_flag = [&](dns_query& q) {
            if (refreshing)
                refreshing->refresh_pending = true;
            else
                q.wait(std::move(message));
        };
        // One resolution per destination: a later message waits for the running one.
        for (query_list* list : {&_a_queries, &_aaaa_queries})
            for (auto& q : *list)
                if (query_serves(*q->dest, record.host.view(), record.port.view(), transport.view())) {
                    log_event(KREL_LOCATION,
                              "krel::network::sip::layer::transport::do_send\nStill querying DNS A or AAAA record "
                              "for '%{}'.",
                              q->name.view());
                    // Adds this spelling of the destination to the query, so that the finished
                    // channel is also found under it.
                    q->dest->info.add_name_record(record);
                    queue_or_flag(*q);
                    if (refreshing)
                        refreshing->send(std::move(message));
                    return;
                }
        if (port_given) {
            auto q = std::make_unique<dns_query>();
            q->dest = make_destination(record, a, transport.view());
            q->name = a.host;
            queue_or_flag(*q);
            dns_a(std::move(q));
        } else {
            // SRV queries are compared by service name, which already contains host and transport,
            // so requests that differ only in record details share one query.
            const krel::string name = srv_query_name(*message, a.host.view(), transport.view());
            bool waiting = false;
            for (auto& q : _srv_queries)
                if (q->name.view() == name.view()) {
                    log_event(KREL_LOCATION,
                              "krel::network::sip::layer::transport::do_send\nStill querying DNS SRV record for '%{}'.",
                              name.view());
                    q->dest->info.add_name_record(record);
                    queue_or_flag(*q);
                    waiting = true;
                    break;
                }
            if (!waiting) {
                auto q = std::make_unique<dns_query>();
                q->dest = make_destination(record, a, transport.view());
                q->name = name;
                queue_or_flag(*q);
                // Without an SRV query the A step runs at once.
                (void)start_srv(std::move(q));
            }
        }
        if (refreshing)
            refreshing->send(std::move(message));
        return;
    }
    // A literal address has no DNS data to look up again, so the expired lifetime changes nothing
    // and the channel is simply used.
    if (refresh) {
        _channels[found]->send(std::move(message));
        return;
    }
    // Searched again by the parsed address, because a channel may be listed under the address
    // while the message came with a different host name. When one is found the new name is added
    // to it, and the next message matches at the first search.
    const name_record literal = address_name_record(a);
    found = find_channel(literal, transport.view());
    if (found == _channels.size()) {
        std::unique_ptr<transport_channel> c = create_channel(make_destination(record, a, transport.view()));
        if (!c)
            return;
        _channels.push_back(std::move(c));
        found = _channels.size() - 1;
    } else {
        _channels[found]->add_destination_name(record);
    }
    _channels[found]->send(std::move(message));
}

// Tries to match an IPv4 destination, or an IPv6 one that embeds IPv4 under the well-known NAT64
// prefix, to a channel of the other form. Other hosts return "not found" with nothing changed. For
// the rest, the last form tried is written to the record and to the message's "host" attribute,
// even if no channel matched.
std::size_t transport2::remap_ip_family(tree& message, name_record& record, text_ref transport) {
    // An IPv6 host may be written in brackets, and the parser is given the text between them.
    text_ref host = record.host.view();
    if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']')
        host = host.sub(1, host.size() - 2);
    std::uint32_t v4 = 0;
    krel::network::ipv6_address v6{};
    const bool was_ipv4 = address::parse_ipv4(v4, host, true);
    if (!was_ipv4 && !(address::parse_ipv6(v6, host) && krel::network::extract_well_known_nat64(v4, v6)))
        return _channels.size();
    const auto log = [&](text_ref event) { log_destination(KREL_LOCATION, event, record, transport); };
    std::size_t found = _channels.size();
    // Once the network's translation rule is known, a channel to the synthesised address serves the
    // IPv4 destination: responses to a peer that reached us through NAT64 go back the way it came.
    const krel::network::nat64_detector* detector = _network.nat64.get();
    if (detector && detector->get_state() == krel::network::nat64_detector::ready) {
        address synthesized;
        synthesized.ipv6 = nat64_synthesize(detector, v4);
        record.host = address::ip_to_string(synthesized, "");
        log("\nTrying IPv4 to IPv6 translation.");
        found = find_channel(record, transport);
    }
    // With no channel for the translated form, the record falls back to plain IPv4. A second
    // search is made only if the host came as IPv6, since do_send has already searched for the
    // IPv4 text.
    if (found == _channels.size()) {
        record.host.clear();
        address::append_ipv4(record.host, v4);
        if (!was_ipv4) {
            log("\nReversed IPv4 to IPv6 translation.");
            found = find_channel(record, transport);
        }
    }
    set_attribute(message, "host", record.host.view());
    return found;
}

void transport2::dns_prune_ipv6(dns_query& q) {
    krel::array<address> removed;
    prune_nat64_entries(q.dest->entries, removed);
    if (removed.empty())
        return;
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        krel::string text("krel::network::sip::layer::transport::dns_prune_ipv6\nDiscarded the following NAT64 addresses:");
        for (const address& a : removed) {
            text.push_back('\n');
            text.append(address::ip_to_string(a, "").view());
        }
        s.message(text.view());
    }
}

// A name given in the message wins. Otherwise, for host h, "tls" gives "_sips._tcp.h", "tls+sip:"
// gives "_sip._tls.h" and "udp" gives "_sip._udp.h".
krel::string transport2::srv_query_name(const tree& message, text_ref host, text_ref transport) {
    const text_ref given = attribute(message, "dns-srv-name");
    if (!given.empty())
        return krel::string(given);
    krel::string out;
    if (transport == text_ref("tls")) {
        out.append(text_ref("_sips._tcp"));
    } else {
        out.append(text_ref("_sip._"));
        out.append(transport == text_ref("tls+sip:") ? text_ref("tls") : transport);
    }
    out.push_back('.');
    out.append(host);
    return out;
}

// Returns true when the SRV query is running. When it cannot start, the query goes on to the A
// step with the host and default port, and false is returned. Either way the query has been taken
// over and the caller must not use it again.
bool transport2::start_srv(std::unique_ptr<dns_query> q) {
    krel::handle2 h;
    if (_network.dns) {
        // The query joins the list only after this call returns, so the answer has to come on a
        // later turn; an answer from inside the call would not find it.
        h = _network.dns->query_srv(
            request_for(*q), dns::client::result_callback<dns::srv::record>([this](auto r, auto records) {
                dns_srv_done(std::move(r), std::move(records));
            }));
    }
    if (h) {
        log_event(KREL_LOCATION, "krel::network::sip::layer::transport::do_send\nQuerying DNS SRV record for '%{}'.",
                  q->name.view());
        q->request = std::move(h);
        _srv_queries.push_back(std::move(q));
        return true;
    }
    log_default_address(KREL_LOCATION,
                        "krel::network::sip::layer::transport::do_send\nCannot initiate DNS SRV query for '%{}'.\n"
                        "Using default address '%{}:%{}'.",
                        q->name.view(), *q->dest);
    dns_a(std::move(q));
    return false;
}

// Removes and returns the query whose address equals the tag, or null. The tag is compared and not
// dereferenced, so it may belong to a query that no longer exists.
std::unique_ptr<transport2::dns_query> transport2::take(query_list& list, const void* tag) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& q) { return q.get() == tag; });
    if (it == list.end())
        return nullptr;
    std::unique_ptr<dns_query> q = std::move(*it);
    list.erase(it);
    return q;
}

// Index of the last entry that still needs an address, or -1 when none does, which is the sign
// that resolution is complete.
std::int32_t transport2::last_unresolved(const destination& d) noexcept {
    std::int32_t i = d.entries.size() - 1;
    while (i >= 0 && !d.entries[i].unresolved())
        --i;
    return i;
}

// Adds the query and tells whether another one for the same name was already listed. In that case
// the caller sends no request, since take_answered serves both from one answer. The check comes
// before the push, or the query would find itself.
bool transport2::enlist(query_list& list, std::unique_ptr<dns_query> q) {
    const bool running = std::any_of(list.begin(), list.end(),
                                     [&](const auto& other) { return other->name.view() == q->name.view(); });
    list.push_back(std::move(q));
    return running;
}

krel::auto_ptr<dns::request> transport2::request_for(dns_query& q) {
    krel::auto_ptr<dns::request> r(new dns::request);
    r->name = q.name;
    // The answer finds its query by this tag; a query that is gone by then is simply not found.
    r->context = reinterpret_cast<std::uintptr_t>(&q);
    return r;
}

// Collects the query the answer belongs to, placed first, and the others in the list that wait for
// the same name. The result is empty when the tagged query is gone. Their request handles are
// cleared because the next step starts a request of its own.
std::vector<std::unique_ptr<transport2::dns_query>> transport2::take_answered(query_list& list,
                                                                              const dns::request& r) {
    std::vector<std::unique_ptr<dns_query>> served;
    std::unique_ptr<dns_query> first = take(list, reinterpret_cast<const void*>(r.context));
    if (!first)
        return served;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->name.view() == first->name.view()) {
            served.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    served.insert(served.begin(), std::move(first));
    for (auto& q : served)
        q->request = {};
    return served;
}

void transport2::dns_srv_done(krel::auto_ptr<dns::request> r,
                              krel::auto_ptr<krel::array<dns::srv::record>> records) {
    std::unique_ptr<dns_query> q = take(_srv_queries, reinterpret_cast<const void*>(r->context));
    if (!q) {
        log_event(KREL_LOCATION,
                  "krel::network::sip::layer::transport::dns_srv_done\nDNS SRV callback for '%{}' arrived after state "
                  "reset. Ignoring.",
                  r->name.view());
        return;
    }
    q->request = {};
    const std::int64_t now = now_ms();
    if (has_records(records)) {
        // The client hands the records over as they came; RFC 2782 wants them by priority, and
        // weighted at random within one.
        dns::order_srv_records(*records);
        if (auto s = krel::incident::log_debug(KREL_LOCATION, {}, transport_scope)) {
            krel::string text("krel::network::sip::layer::transport::dns_srv_done\nDNS SRV query provided the following "
                              "host:port pairs:");
            for (const dns::srv::record& rec : *records) {
                krel::format(text, "\n%{}:%{d}", rec.target.view(), rec.port);
                for (const dns::a::record& a : rec.a_records)
                    krel::format(text, "\n  IPv4: %{}", address::ipv4_to_string(a.address).view());
                for (const dns::aaaa::record& a : rec.aaaa_records)
                    krel::format(text, "\n  IPv6: %{}", address::ipv6_to_string(a.address).view());
            }
            s.message(text.view());
        }
        destination& d = *q->dest;
        const krel::string asked = d.entries.back().address.host;
        d.entries.pop_back();
        for (dns::srv::record& s : *records) {
            // Cleared first, so a target that came with nothing but IPv6 addresses stays a name
            // and gets an A query of its own.
            if (!d.ipv6_usable)
                s.aaaa_records.clear();
            destination_entry e;
            e.address = address::parse(s.target.view(), s.port, false);
            lower_ascii(e.address.host);
            e.address.extra = asked;
            e.priority = s.priority;
            e.weight = s.weight;
            // In seconds; a record without an expiry is given 86400, one day. Addresses delivered
            // along with the target can lower this further.
            e.ttl = s.expiry < 0 ? 86400 : static_cast<std::int32_t>(dns::remaining_seconds(s.expiry, now));
            // Addresses sent along with a target become entries of their own that share its
            // priority, weight and port, which saves a query. A target without them is stored as a
            // name for dns_a, and one that is itself an address is stored as it is.
            if (e.unresolved() && (!s.a_records.empty() || !s.aaaa_records.empty())) {
                for (const dns::a::record& a : s.a_records) {
                    destination_entry c = e;
                    c.address.ipv4 = a.address;
                    lower_ttl(c, a.expiry, now);
                    d.entries.push_back(std::move(c));
                }
                for (const dns::aaaa::record& a : s.aaaa_records) {
                    destination_entry c = e;
                    c.address.ipv6 = a.address;
                    lower_ttl(c, a.expiry, now);
                    d.entries.push_back(std::move(c));
                }
            } else {
                d.entries.push_back(std::move(e));
            }
        }
        // Catches targets that were written as IPv6 literals. Going backwards keeps the indexes
        // still to be visited valid. If nothing is left, dns_finished reports the name as not
        // found.
        if (!d.ipv6_usable)
            for (std::int32_t i = d.entries.size() - 1; i >= 0; --i)
                if (d.entries[i].address.has_ipv6())
                    d.entries.erase(i, 1);
    } else if (q->name.view().sub(0, 10) == text_ref("_sip._tls.")) {
        // RFC 3263: SIP over TLS is also offered under the sips service name.
        krel::string alternative("_sips._tcp.");
        // The test covers the 10 characters of "_sip._tls.", and what follows them is the host.
        // The new name starts with "_sips", so it cannot match again and the retry happens once at
        // most.
        alternative.append(q->name.view().sub(10));
        log_event(KREL_LOCATION,
                  "krel::network::sip::layer::transport::dns_srv_done\nDNS SRV record for '%{}' is unusable or not "
                  "available.\nTrying alternative name: '%{}'.",
                  q->name.view(), alternative.view());
        q->name = alternative;
        start_srv(std::move(q));
        return;
    } else {
        log_default_address(KREL_LOCATION,
                            "krel::network::sip::layer::transport::dns_srv_done\nDNS SRV record for '%{}' is unusable "
                            "or not available.\nUsing default address '%{}:%{}'.",
                            q->name.view(), *q->dest);
    }
    dns_a(std::move(q));
}

// Asks for the IPv4 addresses of the last unresolved entry, or finishes when there is none. A name
// already being queried shares that answer. If the query cannot start, the same name goes on to
// the AAAA step.
void transport2::dns_a(std::unique_ptr<dns_query> q) {
    const std::int32_t i = last_unresolved(*q->dest);
    if (i < 0) {
        dns_finished(std::move(q));
        return;
    }
    q->name = q->dest->entries[i].address.host;
    // The list owns the query from enlist on, so the plain pointer stays usable below. This too
    // relies on the DNS client answering after query_a has returned.
    dns_query* raw = q.get();
    if (enlist(_a_queries, std::move(q))) {
        log_event(KREL_LOCATION, "krel::network::sip::layer::transport::dns_a\nStill querying DNS A record for '%{}'.",
                  raw->name.view());
        return;
    }
    krel::handle2 h;
    if (_network.dns) {
        h = _network.dns->query_a(request_for(*raw),
                                  dns::client::result_callback<dns::a::record>([this](auto r, auto records) {
                                      dns_a_done(std::move(r), std::move(records));
                                  }));
    }
    if (h) {
        log_event(KREL_LOCATION, "krel::network::sip::layer::transport::dns_a\nQuerying DNS A record for '%{}'.",
                  raw->name.view());
        raw->request = std::move(h);
        return;
    }
    log_event(KREL_LOCATION, "krel::network::sip::layer::transport::dns_a\nCannot initiate DNS A query for '%{}'.",
              raw->name.view());
    dns_aaaa(take(_a_queries, raw));
}

void transport2::dns_a_done(krel::auto_ptr<dns::request> r,
                            krel::auto_ptr<krel::array<dns::a::record>> records) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::dns_a_done\nDNS A query finished.");
        s.add_field("Name", r->name.view());
        s.add_field("IPv4", answer_text(records).view());
    }
    std::vector<std::unique_ptr<dns_query>> served = take_answered(_a_queries, *r);
    if (served.empty()) {
        log_event(KREL_LOCATION,
                  "krel::network::sip::layer::transport::dns_a_done\nDNS A callback for '%{}' arrived after state "
                  "reset. Ignoring.",
                  r->name.view());
        return;
    }
    // Copied because the loop moves served[0] away on its first pass, while later queries still
    // compare with the name.
    const krel::string name = served[0]->name;
    const std::int64_t now = now_ms();
    for (auto& q : served) {
        if (has_records(records)) {
            auto& entries = q->dest->entries;
            // IPv4 addresses go in front of the name, which stays behind them for the AAAA step:
            // [x, n, y] with answers a and b becomes [x, a, b, n, y]. Going backwards, the
            // insertions do not shift entries still to be visited. Without records nothing changes
            // and the AAAA step still runs.
            for (std::int32_t i = entries.size() - 1; i >= 0; --i) {
                if (!entries[i].unresolved() || entries[i].address.host.view() != name.view())
                    continue;
                destination_entry base = entries[i];
                std::int32_t at = i;
                for (const dns::a::record& a : *records) {
                    lower_ttl(base, a.expiry, now);
                    destination_entry c = base;
                    c.address.ipv4 = a.address;
                    entries.insert(at++, std::move(c));
                }
            }
        }
        dns_aaaa(std::move(q));
    }
}

// Asks for the IPv6 addresses of the last unresolved entry. Its entry is the one dns_a has just
// handled, since the A answers went in front of the name and left it unresolved.
void transport2::dns_aaaa(std::unique_ptr<dns_query> q) {
    for (;;) {
        const std::int32_t i = last_unresolved(*q->dest);
        if (i < 0) {
            dns_finished(std::move(q));
            return;
        }
        q->name = q->dest->entries[i].address.host;
        dns_query* raw = q.get();
        if (enlist(_aaaa_queries, std::move(q))) {
            log_event(KREL_LOCATION,
                      "krel::network::sip::layer::transport::dns_aaaa\nStill querying DNS AAAA record for '%{}'.",
                      raw->name.view());
            return;
        }
        krel::auto_ptr<dns::request> r = request_for(*raw);
        krel::handle2 h;
        if (raw->dest->ipv6_usable && _network.dns) {
            h = _network.dns->query_aaaa(
                std::move(r), dns::client::result_callback<dns::aaaa::record>([this](auto r, auto records) {
                    dns_aaaa_done(std::move(r), std::move(records));
                }));
        } else {
            // No IPv6 here: the name is answered with no AAAA records, on a later turn like a real answer.
            auto token = krel::make_shared<int>(0);
            krel::weak_ptr<int> alive = token;
            _source.post(krel::make_message([this, alive, request = r.release()] {
                krel::auto_ptr<dns::request> owned(request);
                if (alive.lock())
                    dns_aaaa_done(std::move(owned), {});
            }));
            h = krel::handle2(token);
        }
        if (h) {
            log_event(KREL_LOCATION,
                      raw->dest->ipv6_usable && _network.dns
                          ? text_ref("krel::network::sip::layer::transport::dns_aaaa\nQuerying DNS AAAA record for '%{}'.")
                          : text_ref("krel::network::sip::layer::transport::dns_aaaa\nSkipping DNS AAAA query for '%{}'."),
                      raw->name.view());
            raw->request = std::move(h);
            return;
        }
        log_event(KREL_LOCATION,
                  "krel::network::sip::layer::transport::dns_aaaa\nCannot initiate DNS AAAA query for '%{}'.",
                  raw->name.view());
        q = take(_aaaa_queries, raw);
        // Without a query no addresses can come for this name, so its entry is removed; left in
        // place, it would be found again and the loop would not end.
        q->dest->entries.erase(i, 1);
    }
}

void transport2::dns_aaaa_done(krel::auto_ptr<dns::request> r,
                               krel::auto_ptr<krel::array<dns::aaaa::record>> records) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::dns_aaaa_done\nDNS AAAA query finished.");
        s.add_field("Name", r->name.view());
        s.add_field("IPv6", answer_text(records).view());
    }
    std::vector<std::unique_ptr<dns_query>> served = take_answered(_aaaa_queries, *r);
    if (served.empty()) {
        log_event(KREL_LOCATION,
                  "krel::network::sip::layer::transport::dns_aaaa_done\nDNS AAAA callback for '%{}' arrived after state "
                  "reset. Ignoring.",
                  r->name.view());
        return;
    }
    // Copied for the same reason as in dns_a_done: the first query is moved away inside the loop.
    const krel::string name = served[0]->name;
    const std::int64_t now = now_ms();
    for (auto& q : served) {
        auto& entries = q->dest->entries;
        for (std::int32_t i = entries.size() - 1; i >= 0; --i) {
            if (!entries[i].unresolved() || entries[i].address.host.view() != name.view())
                continue;
            // Both families have been asked by now, so a name without AAAA records is dropped.
            // IPv4 addresses found earlier stay, as they are separate entries.
            if (!has_records(records)) {
                entries.erase(i, 1);
                continue;
            }
            // A copy, because the first address overwrites the name's entry and the others follow
            // it: [x, n, y] with answers a and b becomes [x, a, b, y]. No unresolved entry for
            // this name remains.
            destination_entry base = entries[i];
            std::int32_t at = i;
            bool first_record = true;
            for (const dns::aaaa::record& a : *records) {
                lower_ttl(base, a.expiry, now);
                destination_entry c = base;
                c.address.ipv6 = a.address;
                if (first_record) {
                    entries[at] = std::move(c);
                    first_record = false;
                } else {
                    entries.insert(++at, std::move(c));
                }
            }
        }
        // Back to the A step for the next unresolved name, as when SRV gave several targets; with
        // none left, dns_a goes on to dns_finished.
        dns_a(std::move(q));
    }
}

// Turns the resolved list into a channel. An empty list is reported as a failure and the waiting
// messages are dropped with the query. Otherwise a channel marked for refresh is checked against
// the new list, an existing channel is reused where one fits, and a new one is created only if a
// message waits.
void transport2::dns_finished(std::unique_ptr<dns_query> q) {
    destination& d = *q->dest;
    if (d.entries.empty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, {}, transport_scope)) {
            krel::string text("krel::network::sip::layer::transport::dns_finished\nCould not obtain any usable IP "
                              "address for the following destination(s):\n");
            append_name_list(text, d.info.destinations.view());
            s.message(text.view());
        }
        d.info.errors.push(
            krel::network::socket_error::make_error_code(krel::network::socket_error::host_name_not_found),
            krel::location::current(), q->name.view());
        // Gives the destination away, so the reference `d` must not be used after this.
        post_failure(std::move(q->dest));
        return;
    }
    if (_settings.avoid_nat64_if_possible)
        dns_prune_ipv6(*q);
    std::size_t found = find_channel(d.info.destinations[0], d.info.transport.view());
    bool kept = false;
    if (found != _channels.size() && _channels[found]->refresh_pending) {
        transport_channel& c = *_channels[found];
        c.refresh_pending = false;
        const std::int64_t now = now_ms();
        // The lifetime is in seconds and the expiry in milliseconds. The 64-bit factor matters
        // because a 32-bit product would overflow from 2147484 seconds on.
        c.destination_expiry = now + 1000 * static_cast<std::int64_t>(destination_lifetime(d.entries.view()));
        // Is the address in use still listed, and is none listed before it that is more desired and
        // has not failed lately?
        const address& in_use = c.dest().entries.empty() ? address{} : c.dest().entries[0].address;
        std::int32_t k = 0;
        while (k < d.entries.size() && !(d.entries[k].address.port == in_use.port &&
                                         ((in_use.ipv4 != 0 && d.entries[k].address.ipv4 == in_use.ipv4) ||
                                          (in_use.has_ipv6() && d.entries[k].address.ipv6 == in_use.ipv6))))
            ++k;
        // The address in use is no longer listed. In that case k is no valid index, which is why
        // the failback loop tests this flag first.
        const bool major_change = k == d.entries.size();
        bool failback = false;
        // Looks at the entries before the one in use for another priority. With priorities 10, 10,
        // 20 and the third in use, a 10 that has not failed lately triggers a failback; with the
        // second in use, the first has the same priority and the channel stays. Skipping recent
        // failures avoids going back and forth between servers.
        for (std::int32_t j = k - 1; !major_change && j >= 0 && !failback; --j)
            failback = d.entries[j].priority != d.entries[k].priority &&
                       !_global.failures.failed_recently(d.entries[j].address, now);
        if (major_change || failback) {
            std::unique_ptr<transport_channel> gone = std::move(_channels[found]);
            _channels.erase(_channels.begin() + static_cast<std::ptrdiff_t>(found));
            std::unique_ptr<destination> old = gone->take_destination();
            gone.reset();
            old->info.errors.push(sip_error::make(major_change ? sip_error::transport_disconnected
                                                               : sip_error::transport_failback_attempt),
                                  krel::location::current(),
                                  major_change ? text_ref("Detected major change in DNS records.")
                                               : text_ref("Attempting failback to a more desired server."));
            // The layer hears of the replaced channel as a destination failure, with the reason
            // pushed above.
            post_failure(std::move(old));
            // Marks the old channel as gone, since its index may now belong to another one. The
            // search by address below then starts afresh.
            found = _channels.size();
        } else {
            kept = true;
        }
    }
    // Another name may already have led to a channel for one of these addresses, and sharing it
    // avoids a second connection. Entries are tried in list order, so the most desired match wins.
    if (!kept && found == _channels.size())
        for (const destination_entry& e : d.entries) {
            found = find_channel(address_name_record(e.address), d.info.transport.view());
            if (found != _channels.size())
                break;
        }
    if (found != _channels.size()) {
        register_destination_peers(d);
        // Adds the names the query collected, so later messages to them find this channel without
        // DNS.
        _channels[found]->add_destination_names(d.info.destinations.view());
    } else if (q->waiting.empty()) {
        // A failback with nothing to send: the next message makes the new channel.
        return;
    } else {
        // The destination moves into the channel; `d` refers to the moved object and is not used
        // from here on.
        std::unique_ptr<transport_channel> c = create_channel(std::move(q->dest));
        if (!c)
            return;
        _channels.push_back(std::move(c));
        found = _channels.size() - 1;
    }
    transport_channel& c = *_channels[found];
    // The newest message is at the front, so taking from the back sends the oldest first. Each one
    // leaves the list before it is sent.
    while (!q->waiting.empty()) {
        krel::auto_ptr<tree> m = std::move(q->waiting.back());
        q->waiting.pop_back();
        c.send(std::move(m));
    }
}

} // namespace Sip
