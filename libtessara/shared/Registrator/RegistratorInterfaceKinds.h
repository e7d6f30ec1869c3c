// What kind of network each link of the host reaches, as Linux describes its links under
// /sys/class/net, and whether a snapshot holds a usable interface of one of the allowed kinds.
//
// The interface detector names links from rtnetlink's hardware types alone, which cannot tell a
// cellular modem from a cable; the links' sysfs entries can (DEVTYPE in uevent, the wireless and
// phy80211 folders, tun_flags). The root is a parameter so that a test can lay out a tree of its
// own. sysfs shows the namespace it was mounted in: a link it does not list, or lists with another
// interface index than the link of that name has here, keeps the detector's kind.
//
// Thread: any; every call reads the files afresh and keeps nothing.
#pragma once

#include <string>
#include <string_view>

#include "krel_array.h"
#include "krel_net_interface.h"
#include "krel_optional.h"

namespace Registrator {

// wireless/wlan -> wifi, wwan -> cellular, tun/tap and WireGuard -> vpn, IP-in-IP, SIT and GRE ->
// tunnel, loopback -> loopback, any other Ethernet-like link -> cable. Nothing for a name sysfs does
// not list, one whose "ifindex" is not this namespace's index of the name, or one that is not a
// plain link name ("", ".", "..", a "/" in it).
krel::optional<krel::network::interface_kind> linkKindFromSysfs(std::string_view root, std::string_view name);

// Each record whose link sysfs lists takes the kind sysfs gives it.
void classifyFromSysfs(std::string_view root, krel::network::interface_snapshot& snapshot);

// True when an up record of one of the allowed kinds has an address that can reach a server (not
// loopback, not link-local); an empty list is always satisfied.
bool satisfiesInterfaceConstraint(const krel::array<krel::network::interface_kind>& allowed,
                                  const krel::network::interface_snapshot& snapshot);

} // namespace Registrator
