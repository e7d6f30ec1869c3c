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

// A DNS host name: dot-separated labels of letters, digits, "-" and "_", each of 1 to 63 and neither
// starting nor ending with "-", at most 253 in all (a final dot of the absolute form aside). Anything
// else the address reader took for a name is no server, and would only carry the preference's text
// into the log.
bool isHostName(krel::array_const_ref<char> name) noexcept {
    if (!name.empty() && name[name.size() - 1] == '.')
        name = name.sub(0, name.size() - 1);
    if (name.empty() || name.size() > 253)
        return false;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
            continue;
        }
        const std::int32_t length = i - start;
        if (length < 1 || length > 63 || name[start] == '-' || name[i - 1] == '-')
            return false;
        start = i + 1;
    }
    return true;
}

bool namesAServer(const krel::network::address& a) noexcept {
    if (!a.host.empty())
        return isHostName(a.host.view());
    return a.ipv4 != 0 || a.has_ipv6();
}

void appendKept(krel::string* kept, krel::array_const_ref<char> entry) {
    if (!kept)
        return;
    if (!kept->empty())
        kept->append(", ");
    kept->append(entry);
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
                        const SystemNameServers& system, krel::string* details, krel::string* kept) {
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
            appendKept(kept, "system");
            if (system)
                system(out);
        } else if (equalsIgnoringCase(piece, "root")) {
            if (details)
                details->append("\t+ root nameservers\n");
            appendKept(kept, "root");
            krel::network::dns::append_root_nameservers(out);
        } else {
            if (hasControlCharacter(piece))
                continue;
            krel::network::address server = krel::network::address::parse(piece, 53, true);
            if (!namesAServer(server))
                continue;
            if (details || kept) {
                krel::string shown;
                server.append_to(shown);
                if (details) {
                    details->append("\t+ nameserver: ");
                    details->append(shown.view());
                    details->append("\n");
                }
                appendKept(kept, shown.view());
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
    krel::string lines;
    krel::string kept;
    parseDnsServerList(options.nameServers, krel::optional<krel::string>(settings.customDnsServers),
                       systemNameServersOf(comm), statement ? &lines : nullptr, statement ? &kept : nullptr);
    if (statement) {
        statement.message("Setting DNS options");
        // The servers as read, never the preference's own text: that may hold anything at all.
        krel::string details;
        krel::format(details,
                     "DnsSettings{customDnsServers: %{}, builtinDnsClientMinTtlSeconds: %{}, "
                     "preferPlatformDnsClient: %{}}\n",
                     kept.view(), settings.builtinDnsClientMinTtlSeconds,
                     settings.preferPlatformDnsClient ? krel::string_ref("yes") : krel::string_ref("no"));
        details.append(lines.view());
        statement.details(details.view());
    }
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
