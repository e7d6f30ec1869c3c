#include "shared/Net/Impl/DnsServerConfiguration.h"

#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"

namespace Rurezizer::Net {

namespace {

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

krel::array_const_ref<char> trimmed(krel::array_const_ref<char> text) noexcept {
    std::int32_t begin = 0;
    std::int32_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return krel::array_const_ref<char>(text.data() + begin, end - begin);
}

bool equalsIgnoringCase(krel::array_const_ref<char> text, const char* word) noexcept {
    std::int32_t i = 0;
    for (; word[i] != 0; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return i == text.size();
}

// No server is named with control characters; an entry holding one would also forge lines of the
// log statement the list is written into.
bool hasControlCharacter(krel::array_const_ref<char> text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool namesAServer(const krel::network::address& a) noexcept {
    return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6();
}

// Compares, applies when different, and commits or cancels the statement accordingly.
bool apply(krel::network::communicator2& comm, const DnsOptions& options,
           krel::incident::hidden::log& statement) {
    if (options == currentDnsOptions(comm)) {
        statement.cancel();
        return false;
    }
    comm.set_dns_settings(options.nameServers, options.minTtlSeconds, options.useBuiltinClient);
    return true;
}

} // namespace

void parseDnsServerList(krel::array<krel::network::address>& out, const krel::optional<krel::string>& text,
                        const SystemNameServers& system, krel::string* details) {
    out.clear();
    if (!text.has_value())
        return;
    const krel::array_const_ref<char> all = text->view();
    std::int32_t start = 0;
    while (start <= all.size()) {
        std::int32_t end = start;
        while (end < all.size() && all[end] != ',')
            ++end;
        const krel::array_const_ref<char> piece =
            trimmed(krel::array_const_ref<char>(all.data() + start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        if (equalsIgnoringCase(piece, "system")) {
            if (details)
                details->append("\t+ system nameservers\n");
            if (system)
                system(out);
        } else if (equalsIgnoringCase(piece, "root")) {
            if (details)
                details->append("\t+ root nameservers\n");
            krel::network::dns::append_root_nameservers(out);
        } else {
            if (hasControlCharacter(piece))
                continue;
            krel::network::address server = krel::network::address::parse(piece, 53, true);
            if (!namesAServer(server))
                continue;
            if (details) {
                details->append("\t+ nameserver: ");
                server.append_to(*details);
                details->append("\n");
            }
            out.push_back(std::move(server));
        }
    }
}

SystemNameServers systemNameServersOf(krel::network::communicator2& comm) {
    return SystemNameServers([&comm](krel::array<krel::network::address>& out) {
        const std::int32_t first = out.size();
        comm.append_system_name_servers(out);
        for (std::int32_t i = first; i < out.size(); ++i)
            if (out[i].port == 0)
                out[i].port = 53;
    });
}

DnsOptions currentDnsOptions(const krel::network::communicator2& comm) {
    const krel::network::network_parameters& parameters = comm.get_network_parameters();
    DnsOptions options;
    options.nameServers = parameters.custom_dns_servers;
    options.minTtlSeconds = parameters.builtin_dns_min_ttl;
    options.useBuiltinClient = parameters.builtin_only;
    return options;
}

bool setDnsOptions(krel::network::communicator2& comm, const DnsSettings& settings) {
    DnsOptions options;
    options.minTtlSeconds =
        settings.builtinDnsClientMinTtlSeconds < 0 ? 0 : settings.builtinDnsClientMinTtlSeconds;
    options.useBuiltinClient = !settings.preferPlatformDnsClient;
    auto statement = krel::incident::log_info(KREL_LOCATION);
    krel::string details;
    if (statement) {
        statement.message("Setting DNS options");
        krel::format(details,
                     "DnsSettings{customDnsServers: %{}, builtinDnsClientMinTtlSeconds: %{}, "
                     "preferPlatformDnsClient: %{}}\n",
                     settings.customDnsServers.view(), settings.builtinDnsClientMinTtlSeconds,
                     settings.preferPlatformDnsClient ? krel::string_ref("yes") : krel::string_ref("no"));
    }
    parseDnsServerList(options.nameServers, krel::optional<krel::string>(settings.customDnsServers),
                       systemNameServersOf(comm), statement ? &details : nullptr);
    if (statement)
        statement.details(details.view());
    return apply(comm, options, statement);
}

bool setCustomDnsServers(krel::network::communicator2& comm, const krel::optional<krel::string>& servers) {
    DnsOptions options = currentDnsOptions(comm);
    auto statement = krel::incident::log_info(KREL_LOCATION);
    krel::string details;
    if (statement)
        statement.message("Setting custom DNS servers");
    parseDnsServerList(options.nameServers, servers, systemNameServersOf(comm),
                       statement ? &details : nullptr);
    if (statement)
        statement.details(details.view());
    return apply(comm, options, statement);
}

} // namespace Rurezizer::Net
