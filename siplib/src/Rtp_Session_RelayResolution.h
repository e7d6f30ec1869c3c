#pragma once

// Resolution of the host names of a session's relay servers before it gathers candidates: each
// server entry of the session's working copy of the NAT-traversal settings that has neither an
// IPv4 nor an IPv6 address gets an A and an AAAA query; an entry that ends with neither address
// (or has no host name, or whose queries cannot start) is removed from the copy, not retried. When
// no entry is left NAT traversal is switched off for the session. Entries are resolved whether
// Enabled is set or not, and keep their addresses for later negotiations of the same session. A host
// text that is itself an IPv4 or IPv6 address (in brackets or not) is taken as that address without a
// query.
//
// One entry is resolved at a time, from the last to the first, so at most one A and one AAAA
// request are pending. When the walk is done (at once when NAT traversal is disabled) the finish
// callback runs: the session's networkParametersChanged.
//
// Thread: the session's loop, as the DNS client's. Results only arrive posted. cancel() and the
// destructor release both requests: their callbacks never run afterwards.

#include <cstdint>

#include "Rtp_Settings.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_dns.h"
#include "krel_net_dns_client.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace Rtp {

// The DNS client's A and AAAA queries as the resolution starts them; a test replaces them. An
// empty handle means the query could not start. Releasing a handle cancels its callback.
class RelayServerDns {
public:
    using ACallback = krel::network::dns::client::result_callback<krel::network::dns::a::record>;
    using AaaaCallback = krel::network::dns::client::result_callback<krel::network::dns::aaaa::record>;

    virtual ~RelayServerDns();
    [[nodiscard]] virtual krel::handle2 queryA(krel::auto_ptr<krel::network::dns::request> request, ACallback done) = 0;
    [[nodiscard]] virtual krel::handle2 queryAaaa(krel::auto_ptr<krel::network::dns::request> request,
                                                  AaaaCallback done) = 0;
};

// The queries of a DNS client (the session's shared context's), which must outlive this object.
class RelayServerDnsClient final : public RelayServerDns {
public:
    explicit RelayServerDnsClient(krel::network::dns::client& client) noexcept : _client(client) {}

    // RelayServerDns
    krel::handle2 queryA(krel::auto_ptr<krel::network::dns::request> request, ACallback done) override;
    krel::handle2 queryAaaa(krel::auto_ptr<krel::network::dns::request> request, AaaaCallback done) override;

private:
    krel::network::dns::client& _client;
};

class RelayServerResolution {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The name of the session's negotiation state, for the "State" field of every log entry.
    using StateName = krel::callback<krel::string_ref()>;
    using Finished = krel::callback<void()>;

    // `natTraversal` is the session's working copy and `dns` the queries; both must outlive this
    // object. `label` is the origin of the log entries.
    RelayServerResolution(Settings::NatTraversal& natTraversal, RelayServerDns& dns, krel::string_ref label,
                          StateName stateName, Finished finished);
    ~RelayServerResolution();
    RelayServerResolution(const RelayServerResolution&) = delete;
    RelayServerResolution& operator=(const RelayServerResolution&) = delete;

    // The session's resolveRelayServers: starts (or continues) the walk. With requests pending it
    // only waits for them.
    void resolve();
    // Drops both pending requests (the session left the preparation of an offer or answer); their
    // callbacks never run, and the finish callback does not run for this walk.
    void cancel();

    bool isPending() const noexcept { return static_cast<bool>(_pendingA) || static_cast<bool>(_pendingAaaa); }

private:
    void walk();
    void resolvedA(krel::auto_ptr<krel::network::dns::request> request,
                   krel::auto_ptr<krel::array<krel::network::dns::a::record>> answer);
    void resolvedAaaa(krel::auto_ptr<krel::network::dns::request> request,
                      krel::auto_ptr<krel::array<krel::network::dns::aaaa::record>> answer);
    void finishedEntry(std::uint64_t index);

    Settings::NatTraversal& _natTraversal;
    RelayServerDns& _dns;
    krel::string _label;
    StateName _stateName;
    Finished _finished;
    // Whether an unresolvable server was dropped: an ICE mode whose list was empty from the start
    // stays on, with its host candidates.
    bool _dropped = false;
    // Released before the callbacks above could dangle: declared last, destroyed first.
    krel::handle2 _pendingA;
    krel::handle2 _pendingAaaa;
};

} // namespace Rtp
