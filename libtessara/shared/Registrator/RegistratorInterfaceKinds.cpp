#include "shared/Registrator/RegistratorInterfaceKinds.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <net/if.h>
#include <sys/stat.h>

namespace Registrator {

namespace {

using krel::network::interface_kind;

// Kernel link types (<linux/if_arp.h>), spelled out so the header's platform set does not matter.
constexpr long arphrdEther = 1;
constexpr long arphrdPpp = 512;
constexpr long arphrdRawIp = 519;
constexpr long arphrdTunnel = 768;
constexpr long arphrdTunnel6 = 769;
constexpr long arphrdLoopback = 772;
constexpr long arphrdSit = 776;
constexpr long arphrdIpGre = 778;
constexpr long arphrdIeee80211 = 801;
constexpr long arphrdIeee80211Prism = 802;
constexpr long arphrdIeee80211Radiotap = 803;
constexpr long arphrdIp6Gre = 823;
constexpr long arphrdNone = 65534;

bool plainLinkName(std::string_view name) noexcept {
    // IFNAMSIZ is 16 with its terminator.
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string entryPath(std::string_view root, std::string_view name, std::string_view entry) {
    std::string path(root);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    if (!entry.empty()) {
        path.push_back('/');
        path.append(entry);
    }
    return path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// At most a page: sysfs attributes are never longer.
std::string readSmall(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

krel::optional<long> readNumber(const std::string& path) {
    const std::string text = readSmall(path);
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return {};
    return krel::optional<long>(value);
}

// The DEVTYPE line of the link's uevent; empty when there is none.
std::string devType(std::string_view root, std::string_view name) {
    const std::string text = readSmall(entryPath(root, name, "uevent"));
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        if (line.substr(0, 8) == "DEVTYPE=")
            return std::string(line.substr(8));
        if (eol == std::string_view::npos)
            break;
        rest.remove_prefix(eol + 1);
    }
    return {};
}

} // namespace

krel::optional<interface_kind> linkKindFromSysfs(std::string_view root, std::string_view name) {
    if (!plainLinkName(name) || !exists(entryPath(root, name, {})))
        return {};
    // sysfs lists the links of the namespace it was mounted in: an entry whose index is not the
    // index of the link of that name here describes another namespace's link.
    if (const krel::optional<long> index = readNumber(entryPath(root, name, "ifindex"))) {
        const unsigned here = ::if_nametoindex(std::string(name).c_str());
        if (here == 0 || static_cast<long>(here) != *index)
            return {};
    }
    const std::string type = devType(root, name);
    const krel::optional<long> hardware = readNumber(entryPath(root, name, "type"));
    const long arphrd = hardware ? *hardware : arphrdEther;

    if (arphrd == arphrdLoopback)
        return krel::optional<interface_kind>(interface_kind::loopback);
    if (type == "wlan" || exists(entryPath(root, name, "wireless")) || exists(entryPath(root, name, "phy80211")) ||
        arphrd == arphrdIeee80211 || arphrd == arphrdIeee80211Prism || arphrd == arphrdIeee80211Radiotap)
        return krel::optional<interface_kind>(interface_kind::wifi);
    if (type == "wwan" || arphrd == arphrdRawIp)
        return krel::optional<interface_kind>(interface_kind::cellular);
    // tun and tap devices (what VPN clients open) and WireGuard links.
    if (type == "wireguard" || exists(entryPath(root, name, "tun_flags")) || arphrd == arphrdPpp)
        return krel::optional<interface_kind>(interface_kind::vpn);
    if (arphrd == arphrdTunnel || arphrd == arphrdTunnel6 || arphrd == arphrdSit || arphrd == arphrdIpGre ||
        arphrd == arphrdIp6Gre || arphrd == arphrdNone)
        return krel::optional<interface_kind>(interface_kind::tunnel);
    return krel::optional<interface_kind>(interface_kind::cable);
}

void classifyFromSysfs(std::string_view root, krel::network::interface_snapshot& snapshot) {
    for (krel::network::network_interface& record : snapshot) {
        const auto kind = linkKindFromSysfs(root, std::string_view(record.name.data(), record.name.size()));
        if (kind)
            record.kind = *kind;
    }
}

namespace {

bool usableIpv6(const krel::network::address& a) noexcept {
    if (!a.has_ipv6())
        return false;
    const krel::network::ipv6_address loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    if (a.ipv6 == loopback)
        return false;
    return (a.ipv6[0] & 0xFFC0) != 0xFE80;
}

bool usableIpv4(std::uint32_t ipv4) noexcept {
    return ipv4 != 0 && (ipv4 >> 24) != 127 && (ipv4 >> 16) != 0xA9FE;
}

} // namespace

bool satisfiesInterfaceConstraint(const krel::array<interface_kind>& allowed,
                                  const krel::network::interface_snapshot& snapshot) {
    if (allowed.empty())
        return true;
    for (const krel::network::network_interface& record : snapshot) {
        if (!record.has(krel::network::interface_flags::up))
            continue;
        if (std::find(allowed.begin(), allowed.end(), record.kind) == allowed.end())
            continue;
        if (usableIpv4(record.address.ipv4) || usableIpv6(record.address))
            return true;
    }
    return false;
}

} // namespace Registrator
