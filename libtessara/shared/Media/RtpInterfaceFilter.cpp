#include "shared/Media/RtpInterfaceFilter.h"

#include "krel_incident.h"

#include <utility>
#include <vector>

namespace Rurezizer {

namespace {

namespace kn = krel::network;

constexpr char functionName[] = "Rurezizer::filterAndSortInterfacesForRtp";

bool emptyDescriptor(const kn::address& a) noexcept {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6();
}

bool isCellular(const kn::network_interface& i, bool tunneledIsCellular) noexcept {
    if (i.kind == kn::interface_kind::cellular)
        return true;
    if (i.kind != kn::interface_kind::vpn && i.kind != kn::interface_kind::tunnel)
        return false;
    return i.underlying_kind == kn::interface_kind::cellular ||
           (i.underlying_kind == kn::interface_kind::unspecified && tunneledIsCellular);
}

// By key O*8 + L*4 + J*2 + P: O the cellular test, L a family match, J an address match, P "prefer
// cellular". An address match without a family match (2, 3, 10, 11) cannot happen.
constexpr int ratings[16] = {1, 0, 0, 0, 5, 3, 7, 6, 0, 2, 0, 0, 4, 8, 6, 9};

struct Working {
    kn::network_interface candidate;
    int rating = 0;
    char decision[5] = "0000"; // P, J, L, O
};

void appendLabelled(krel::string& out, const char* label, const kn::address& a) {
    out.append("\n");
    out.append(krel::array_const_ref<char>(label));
    out.append(": ");
    a.append_to(out);
}

void logText(const krel::string& text) {
    if (auto log = krel::incident::log_info(KREL_LOCATION)) {
        log.message(text.view());
        log.add_field("State", krel::array_const_ref<char>("RtpInterfaces"));
    }
}

bool mayLog() {
    return static_cast<bool>(krel::incident::log_info(KREL_LOCATION));
}

void appendList(krel::string& out, const kn::interface_snapshot& list) {
    for (std::int32_t i = 0; i < list.size(); ++i) {
        out.append("\n");
        kn::append_interface_text(list[i], out);
    }
}

} // namespace

LocalInterfaceLookup localInterfaceLookup(krel::shared_ptr<kn::interface_detector_base> detector) {
    return [detector = std::move(detector)](const kn::address& destination) {
        if (!detector)
            return kn::address();
        const krel::optional<kn::network_interface> found = detector->get_interface_for(destination);
        if (!found.has_value())
            return kn::address();
        kn::address out = found->address;
        out.host = krel::string(found->name.view());
        return out;
    };
}

void filterAndSortInterfacesForRtp(kn::interface_snapshot& interfaces, krel::string_ref networkUse,
                                   const Rtp::HintAddresses& hints, const LocalInterfaceLookup& route,
                                   const InterfaceRatingCallback& rating) {
    auto lookUp = [&](const kn::address& destination) { return route ? route(destination) : kn::address(); };

    std::vector<kn::network_interface> candidates;
    for (const kn::network_interface& i : interfaces)
        if (i.has(kn::interface_flags::up) && !i.has(kn::interface_flags::loopback))
            candidates.push_back(i);

    const kn::address& signallingLocal = hints.SignallingChannel_.Local;
    const kn::address& signallingRemote = hints.SignallingChannel_.Remote;
    const kn::address signallingInterface = !emptyDescriptor(signallingLocal) ? signallingLocal
                                            : lookUp(signallingRemote); // the empty address: the default route
    const kn::address rtpInterface = emptyDescriptor(hints.RtpRemote) ? kn::address() : lookUp(hints.RtpRemote);
    const kn::address& hint = !emptyDescriptor(rtpInterface) ? rtpInterface : signallingInterface;

    const bool logging = mayLog();
    if (logging) {
        krel::string text(functionName);
        text.append("\nHint addresses:");
        appendLabelled(text, "Signalling Local", signallingLocal);
        appendLabelled(text, "Signalling Remote", signallingRemote);
        appendLabelled(text, "Signalling Interface", signallingInterface);
        appendLabelled(text, "Rtp Remote", hints.RtpRemote);
        appendLabelled(text, "Rtp Interface", rtpInterface);
        appendLabelled(text, "Selected Hint Interface", hint);
        logText(text);
    }

    bool tunneledIsCellular = false;
    for (const kn::network_interface& i : candidates)
        tunneledIsCellular = tunneledIsCellular || i.kind == kn::interface_kind::cellular;
    const bool loopbackSignalling = Rtp::isLoopbackAddress(signallingLocal);
    const bool wifiOnly = networkUse == krel::string_ref("on") || loopbackSignalling;
    const bool preferWifi = networkUse == krel::string_ref("off") && !loopbackSignalling;
    const bool preferCellular = networkUse == krel::string_ref("prefer3G");
    if (logging) {
        krel::string text(functionName);
        text.append("\nTunneled Is Cellular: ");
        text.append(tunneledIsCellular ? "Yes" : "No");
        text.append("\nNetwork Use: ");
        if (preferWifi)
            text.append("Prefer Wi-Fi");
        else if (wifiOnly)
            text.append("Wi-Fi only");
        else if (preferCellular)
            text.append("Prefer Cellular");
        else
            text.append(networkUse);
        logText(text);
    }

    std::vector<Working> entries;
    for (kn::network_interface& i : candidates) {
        const bool cellular = isCellular(i, tunneledIsCellular);
        if (wifiOnly && cellular)
            continue;
        const bool j = (hint.ipv4 != 0 && hint.ipv4 == i.address.ipv4) ||
                       (hint.has_ipv6() && hint.ipv6 == i.address.ipv6);
        const bool l = (hint.ipv4 != 0 && i.address.ipv4 != 0) || (hint.has_ipv6() && i.address.has_ipv6());
        Working w;
        w.candidate = std::move(i);
        w.decision[0] = preferCellular ? '1' : '0';
        w.decision[1] = j ? '1' : '0';
        w.decision[2] = l ? '1' : '0';
        w.decision[3] = cellular ? '1' : '0';
        w.rating = ratings[(cellular ? 8 : 0) + (l ? 4 : 0) + (j ? 2 : 0) + (preferCellular ? 1 : 0)];
        // Stable insertion: an entry passes its neighbour only when it rates strictly higher.
        auto at = entries.end();
        while (at != entries.begin() && (at - 1)->rating < w.rating)
            --at;
        entries.insert(at, std::move(w));
    }

    if (logging) {
        krel::string text(functionName);
        text.append("\nFiltered and sorted network interfaces:");
        for (const Working& w : entries) {
            text.append("\n");
            text.append(krel::array_const_ref<char>(w.decision, 4));
            text.append(":");
            text.append(krel::string_ref(std::to_string(w.rating).c_str()));
            text.append("  ");
            kn::append_interface_text(w.candidate, text);
        }
        logText(text);
    }

    kn::interface_snapshot sorted;
    for (Working& w : entries)
        sorted.push_back(std::move(w.candidate));
    interfaces = std::move(sorted);

    if (rating) {
        rating(interfaces);
        if (mayLog()) {
            krel::string text(functionName);
            text.append("\nFiltered and sorted network interfaces,\nmodified by custom interface rating function:");
            appendList(text, interfaces);
            logText(text);
        }
    }
}

} // namespace Rurezizer
