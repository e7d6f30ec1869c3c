/*
 * Turns relay server host names into addresses by a walk that stops whenever it has to wait for
 * DNS and is started afresh by the answers. resolve() enters walk(), which leaves as soon as a
 * query is pending; resolvedA() and resolvedAaaa() store what they got in the server entry, and
 * the later of the two passes through finishedEntry() back into walk(). The two request handles
 * are the only record of progress, so no position is kept between rounds: entries that have an
 * address are skipped and hopeless ones are erased. Calls belong on one sequence, since the list
 * and the handles have no lock.
 */
#include "Rtp_Session_RelayResolution.h"

#include <utility>

#include "Rtp_HintAddresses.h"
#include "krel_incident.h"

namespace Rtp {

namespace kn = krel::network;
namespace dns = krel::network::dns;

RelayServerDns::~RelayServerDns() = default;

// The client's handle is passed back unchanged, so an empty one still tells walk() that the query
// did not start.
krel::handle2 RelayServerDnsClient::queryA(krel::auto_ptr<dns::request> request, ACallback done) {
    return _client.query_a(std::move(request), std::move(done));
}

krel::handle2 RelayServerDnsClient::queryAaaa(krel::auto_ptr<dns::request> request, AaaaCallback done) {
    return _client.query_aaaa(std::move(request), std::move(done));
}

// Nothing is queried until resolve() is called; the settings and the queries are held by
// reference.
RelayServerResolution::RelayServerResolution(Settings::NatTraversal& natTraversal, RelayServerDns& dns,
                                             krel::string_ref label, StateName stateName, Finished finished)
    : _natTraversal(natTraversal), _dns(dns), _label(label), _stateName(std::move(stateName)),
      _finished(std::move(finished)) {}

RelayServerResolution::~RelayServerResolution() {
    cancel();
}

// Addresses already stored and _dropped are left as they are, so a later resolve() carries on with
// the entries that still have no address.
void RelayServerResolution::cancel() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pendingA.reset();
    _pendingAaaa.reset();
}

void RelayServerResolution::resolve() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A walk already waits for an entry's answers; they continue it.
    if (isPending())
        return;
    walk();
}

// Each round starts again at the last entry. This ends because a finished entry either has an
// address and is skipped, or is gone from the list.
void RelayServerResolution::walk() {
    using Mode = Settings::NatTraversal::Mode;
    const krel::string_ref state = _stateName ? _stateName() : krel::string_ref();
    if (_natTraversal.Mode_ != Mode::Disabled) {
        auto& servers = _natTraversal.TurnServers;
        // The index is signed so that an empty list gives -1 and skips the loop. Counting down
        // also makes erasing harmless: only entries already visited move.
        for (std::int32_t index = servers.size() - 1; index >= 0; --index) {
            kn::address& address = servers[index].Address;
            if (address.ipv4 != 0 || address.has_ipv6())
                continue;
            // A server written as an address literal needs no look-up (and the DNS would not know
            // it): asking would drop a working server.
            const kn::address literal = connectionAddress(address.host.view());
            if (hasIpAddress(literal)) {
                // Only the numeric parts are taken over; the host text in the entry stays as it
                // was written.
                address.ipv4 = literal.ipv4;
                address.ipv6 = literal.ipv6;
                continue;
            }
            if (!address.host.empty()) {
                // Copied: the entry may be removed before the log entries are written.
                const krel::string host = address.host;
                auto a = krel::make_auto<dns::request>();
                a->name = host;
                // The index travels with the request and comes back in the callback, which finds
                // its entry by it.
                a->context = static_cast<std::uint64_t>(index);
                _pendingA = _dns.queryA(std::move(a), RelayServerDns::ACallback(this, &RelayServerResolution::resolvedA));
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
                    s.message("Rtp::Session::resolveRelayServers");
                    s.message(_pendingA ? "\nQuerying DNS A record..." : "\nFailed to initiate DNS A query.");
                    s.add_field("State", state);
                    s.add_field("Host Name", host.view());
                }
                auto aaaa = krel::make_auto<dns::request>();
                aaaa->name = host;
                aaaa->context = static_cast<std::uint64_t>(index);
                _pendingAaaa =
                    _dns.queryAaaa(std::move(aaaa), RelayServerDns::AaaaCallback(this, &RelayServerResolution::resolvedAaaa));
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
                    s.message("Rtp::Session::resolveRelayServers");
                    s.message(_pendingAaaa ? "\nQuerying DNS AAAA record..." : "\nFailed to initiate DNS AAAA query.");
                    s.add_field("State", state);
                    s.add_field("Host Name", host.view());
                }
                // One started query is enough to wait for: its callback sees the other handle
                // empty and finishes the entry alone.
                if (isPending())
                    return;
            }
            // Reached when the host name is empty or neither query could start.
            servers.erase(index, 1);
            _dropped = true;
        }
        // ICE configured without any server still has its host candidates; the other modes have
        // nothing to work with.
        const bool ice = _natTraversal.Mode_ == Mode::IceWithStun || _natTraversal.Mode_ == Mode::IceWithTurn;
        // With IceWithStun and a list empty from the start the mode stays; had its single server
        // been dropped, the mode becomes Disabled. Nothing clears _dropped, so a drop in an
        // earlier walk counts too.
        if (servers.empty() && (_dropped || !ice))
            _natTraversal.Mode_ = Mode::Disabled;
    }
    // No request is pending here, so a resolve() made from the callback starts a new walk instead
    // of waiting. The callback can also run inside the caller's own resolve() when no query was
    // needed.
    if (_finished)
        _finished();
}

void RelayServerResolution::resolvedA(krel::auto_ptr<dns::request> request,
                                      krel::auto_ptr<krel::array<dns::a::record>> answer) {
    // Released first, because an empty handle is how resolvedAaaa() knows that this half is done.
    _pendingA.reset();
    // Without a request the index becomes the largest 64-bit value, which fails the range checks
    // here and in finishedEntry(), so no entry is touched and the walk simply goes on.
    const std::uint64_t index = request ? request->context : ~std::uint64_t{0};
    auto& servers = _natTraversal.TurnServers;
    // The list belongs to the session; an index it no longer holds is not written through.
    if (index < static_cast<std::uint64_t>(servers.size())) {
        kn::address& address = servers[static_cast<std::int32_t>(index)].Address;
        // Only the first record is used. A missing or empty answer leaves the address at 0, which
        // counts as unresolved.
        if (answer && !answer->empty())
            address.ipv4 = (*answer)[0].address;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
            s.message("Rtp::Session::relayServerResolvedA");
            s.message(address.ipv4 != 0 ? "\nDNS A query finished." : "\nDNS A record is not available or unusable.");
            s.add_field("State", _stateName ? _stateName() : krel::string_ref());
            s.add_field("Host Name", address.host.view());
            if (address.ipv4 != 0)
                s.add_field("IPv4 Address", kn::address::ipv4_to_string(address.ipv4).data());
        }
    }
    // If A answers first, the IPv4 address is stored and the entry waits; the AAAA callback then
    // finds _pendingA empty and finishes it.
    if (!_pendingAaaa)
        finishedEntry(index);
}

// Mirror of resolvedA() for IPv6; the two may arrive in either order.
void RelayServerResolution::resolvedAaaa(krel::auto_ptr<dns::request> request,
                                         krel::auto_ptr<krel::array<dns::aaaa::record>> answer) {
    _pendingAaaa.reset();
    const std::uint64_t index = request ? request->context : ~std::uint64_t{0};
    auto& servers = _natTraversal.TurnServers;
    if (index < static_cast<std::uint64_t>(servers.size())) {
        kn::address& address = servers[static_cast<std::int32_t>(index)].Address;
        if (answer && !answer->empty())
            address.ipv6 = (*answer)[0].address;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
            s.message("Rtp::Session::relayServerResolvedAaaa");
            s.message(address.has_ipv6() ? "\nDNS AAAA query finished."
                                         : "\nDNS AAAA record is not available or unusable.");
            s.add_field("State", _stateName ? _stateName() : krel::string_ref());
            s.add_field("Host Name", address.host.view());
            if (address.has_ipv6())
                s.add_field("IPv6 Address", kn::address::ipv6_to_string(address.ipv6).data());
        }
    }
    if (!_pendingA)
        finishedEntry(index);
}

// One address family is enough to keep the entry. With three servers, if index 2 got no address it
// is erased and the next round starts at index 1; if it got one, the round starts at 2 and skips
// it.
void RelayServerResolution::finishedEntry(std::uint64_t index) {
    auto& servers = _natTraversal.TurnServers;
    if (index < static_cast<std::uint64_t>(servers.size())) {
        const kn::address& address = servers[static_cast<std::int32_t>(index)].Address;
        if (address.ipv4 == 0 && !address.has_ipv6()) {
            servers.erase(static_cast<std::int32_t>(index), 1);
            _dropped = true;
        }
    }
    walk();
}

} // namespace Rtp
