#include "Rtp_Session_Interfaces.h"

#include <utility>

#include "krel_incident.h"

namespace Rtp {

namespace kn = krel::network;

namespace {

bool isIpv6LinkLocal(const kn::address& value) noexcept {
    return (value.ipv6[0] & 0xFFC0) == 0xFE80;
}

krel::string listText(const kn::interface_snapshot& interfaces) {
    krel::string text;
    kn::append_snapshot_text(interfaces, text);
    return text;
}

krel::string addressText(const kn::address& value) {
    krel::string text;
    value.append_to(text);
    return text;
}

// Puts the record of the signalling local address first, making one up when none carries it.
void putSignallingInterfaceFirst(kn::interface_snapshot& interfaces, const kn::address& local) {
    if (!hasIpAddress(local))
        return;
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < interfaces.size() && found < 0; ++i)
        if (sameIpAddress(interfaces[i].address, local))
            found = i;
    if (found == 0)
        return;
    if (found > 0) {
        kn::network_interface record = std::move(interfaces[found]);
        for (std::int32_t i = found; i > 0; --i)
            interfaces[i] = std::move(interfaces[i - 1]);
        interfaces[0] = std::move(record);
        return;
    }
    // The signalling channel runs over an address the enumeration does not show (a loopback
    // address, or one that came up since); it is still the one address known to reach the peer.
    kn::network_interface made;
    made.name = krel::stable_array<char>(krel::string_ref("Signaling"));
    made.address = local;
    made.address.port = 0;
    made.prefix_length = 32;
    made.flags = kn::interface_flags::up;
    if (isLoopbackAddress(local))
        made.flags |= kn::interface_flags::loopback;
    interfaces.insert(0, std::move(made));
}

} // namespace

void cleanFeasibleInterfaces(kn::interface_snapshot& interfaces) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < interfaces.size(); ++i) {
        const kn::network_interface& record = interfaces[i];
        bool keep = record.has(kn::interface_flags::up) && !record.has(kn::interface_flags::loopback) &&
                    hasIpAddress(record.address) && !isIpv6LinkLocal(record.address);
        for (std::int32_t j = 0; keep && j < kept; ++j)
            if (sameIpAddress(interfaces[j].address, record.address))
                keep = false;
        if (!keep)
            continue;
        if (kept != i)
            interfaces[kept] = std::move(interfaces[i]);
        ++kept;
    }
    interfaces.resize(kept);
}

kn::interface_snapshot selectFeasibleInterfaces(kn::interface_snapshot interfaces,
                                                const kn::interface_constraint& orderingRules,
                                                const HintAddresses& hints, krel::string_ref accountId,
                                                const InterfaceRatingFunction& ratingFunction,
                                                const InterfaceLogContext& log) {
    cleanFeasibleInterfaces(interfaces);
    // An empty rule set would filter everything away: the rules apply only when there are some.
    if (!orderingRules.empty())
        kn::filter_and_sort_interfaces(orderingRules, interfaces, kn::address());
    putSignallingInterfaceFirst(interfaces, hints.SignallingChannel_.Local);

    auto s = krel::incident::log_debug(KREL_LOCATION, log.Label);
    if (s) {
        s.message("Rtp::Session::selectFeasibleInterfaces");
        s.message("\nSelected feasible network interfaces.");
        if (ratingFunction)
            s.message("\nNOTE: Using custom interface rating function.");
        s.add_field("State", log.State);
        s.add_field("Signalling Channel Local Address", addressText(hints.SignallingChannel_.Local).view());
        s.add_field("Signalling Channel Remote Address", addressText(hints.SignallingChannel_.Remote).view());
    }
    if (ratingFunction) {
        if (s)
            s.add_field("Initial Feasible Network Interfaces", listText(interfaces).view());
        ratingFunction(interfaces, accountId, hints);
        if (s)
            s.add_field("Final Feasible Network Interfaces", listText(interfaces).view());
    } else if (s) {
        s.add_field("Feasible Network Interfaces", listText(interfaces).view());
    }
    return interfaces;
}

void keepInterfacesOfTheMedia(kn::interface_snapshot& interfaces, Settings::NatTraversal::Mode mode) {
    using Mode = Settings::NatTraversal::Mode;
    if (mode == Mode::Disabled && interfaces.size() > 1)
        interfaces.resize(1);
}

kn::interface_snapshot feasibleNetworkInterfaces(const InterfaceEnvironment& environment, const HintAddresses& hints,
                                                 krel::string_ref accountId, const InterfaceLogContext& log) {
    kn::interface_snapshot all;
    if (environment.Source != nullptr)
        environment.Source->do_get_all_interfaces(all);
    return selectFeasibleInterfaces(std::move(all), environment.OrderingRules, hints, accountId,
                                    environment.RatingFunction, log);
}

} // namespace Rtp
