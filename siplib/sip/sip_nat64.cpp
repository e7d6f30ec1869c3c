#include "sip/sip_nat64.h"

#include "krel_nat64.h"

namespace Sip {

namespace {

using krel::network::address;
using krel::network::ipv6_address;

} // namespace

bool is_464xlat_client_address(std::uint32_t ipv4) noexcept {
    return (ipv4 & ~std::uint32_t{7}) == 0xC0000000u;
}

ipv6_address nat64_synthesize(const krel::network::nat64_detector::translation_rule& rule,
                              std::uint32_t ipv4) noexcept {
    krel::network::ipv6_prefix p;
    for (int i = 0; i < 8; ++i)
        p.groups[i] = rule.prefix[i];
    p.length = rule.prefix_length;
    return p.synthesize(ipv4);
}

ipv6_address nat64_synthesize(const krel::network::nat64_detector* detector, std::uint32_t ipv4) noexcept {
    if (detector)
        return nat64_synthesize(detector->rule(), ipv4);
    return nat64_synthesize(krel::network::nat64_detector::translation_rule{}, ipv4);
}

void prune_nat64_entries(krel::array<destination_entry>& entries, krel::array<address>& removed) {
    for (std::int32_t i = entries.size() - 1; i >= 0; --i) {
        const address& candidate = entries[i].address;
        std::uint32_t embedded = 0;
        if (!candidate.has_ipv6() || !krel::network::extract_well_known_nat64(embedded, candidate.ipv6))
            continue;
        for (std::int32_t j = entries.size() - 1; j >= 0; --j)
            if (entries[j].address.ipv4 != 0 && entries[j].address.ipv4 == embedded) {
                removed.push_back(candidate);
                entries.erase(i, 1);
                break;
            }
    }
}

bool undo_nat64_synthesis(address& a, const address& local, const address& other,
                          std::int32_t prefix_bits) noexcept {
    if (!a.has_ipv6() || local.ipv4 == 0 || other.ipv4 == 0 || !is_464xlat_client_address(local.ipv4))
        return false;
    if (prefix_bits < 1 || prefix_bits > 32)
        return false;
    std::uint32_t embedded = 0;
    if (!krel::network::extract_well_known_nat64(embedded, a.ipv6))
        return false;
    const std::uint32_t mask = prefix_bits == 32 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} >> prefix_bits);
    if ((embedded & mask) != (other.ipv4 & mask))
        return false;
    a.ipv4 = embedded;
    a.ipv6 = {};
    return true;
}

} // namespace Sip
