// The DNS side of the network settings: the server-list text of the preferences (or of a caller) read
// into the communicator's DNS options, which are handed over only when they differ from what the
// communicator holds.
//
// Server-list text: entries separated by ","; white space around an entry is ignored and empty entries
// are skipped. "system" (any letter case) stands for the servers the operating system names at the
// moment of reading (port 53 where they give none), "root" (any letter case) for the thirteen root
// servers; anything else is one server, "host", "a.b.c.d", "[v6]", each optionally followed by ":" and
// a port (53 by default). An entry that names no address and no host name (dot-separated labels of
// letters, digits, "-" and "_", each at most 63 long, at most 253 in all) is skipped; duplicates stay.
//
// Thread: the communicator's (the main thread).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::Net {

// The three DNS preferences.
struct DnsSettings {
    krel::string customDnsServers;
    std::int32_t builtinDnsClientMinTtlSeconds = 0;
    bool preferPlatformDnsClient = true;
};

// What the communicator is given.
struct DnsOptions {
    krel::array<krel::network::address> nameServers;
    std::int32_t minTtlSeconds = 0;
    bool useBuiltinClient = false;

    friend bool operator==(const DnsOptions& a, const DnsOptions& b) noexcept {
        return a.nameServers.view() == b.nameServers.view() && a.minTtlSeconds == b.minTtlSeconds &&
               a.useBuiltinClient == b.useBuiltinClient;
    }
};

using SystemNameServers = krel::callback<void(krel::array<krel::network::address>&)>;

// Replaces `out` with the servers the text names (nothing for an empty optional), in the order
// written; "system" calls `system`. When `details` is given, one line per entry taken is appended to
// it: "\t+ system nameservers", "\t+ root nameservers" or "\t+ nameserver: <address>", each ended by
// "\n". When `kept` is given, the entries taken are appended to it as a list separated by ", ":
// "system", "root" or the server's address text. Never raises for any text.
void parseDnsServerList(krel::array<krel::network::address>& out, const krel::optional<krel::string>& text,
                        const SystemNameServers& system, krel::string* details = nullptr,
                        krel::string* kept = nullptr);

// The operating system's servers as the communicator reports them, with port 53 where none is given.
SystemNameServers systemNameServersOf(krel::network::communicator2& comm);

// The communicator's current DNS options.
DnsOptions currentDnsOptions(const krel::network::communicator2& comm);

// Builds the options from the settings (a negative minimum TTL counts as 0, the built-in client is
// used unless the platform's is preferred) and hands them to the communicator when they differ from
// its own, with the Info statement "Setting DNS options", whose details show the servers kept (as
// parseDnsServerList lists them), never the preference's raw text; when they are equal nothing is
// applied or logged. True when they were applied.
bool setDnsOptions(krel::network::communicator2& comm, const DnsSettings& settings);

// Replaces only the server list (none for an empty optional), keeping the communicator's minimum TTL
// and client choice; the Info statement "Setting custom DNS servers" when something changed. True when
// applied.
bool setCustomDnsServers(krel::network::communicator2& comm, const krel::optional<krel::string>& servers);

} // namespace Rurezizer::Net
