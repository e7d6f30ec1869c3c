#include "sip/sip_ip_set.h"

#include "krel_mime.h"

namespace Sip {

bool ip_set::parse(krel::array_const_ref<char> text) {
    // Items collect here and replace the set only after the last one parses, so a bad item late in
    // the text costs nothing already held.
    ip_set next;
    std::int32_t start = 0;
    // With "a," the last pass starts at 2, equal to the size, and finds an empty item; empty text
    // likewise succeeds and clears the set.
    while (start <= text.size()) {
        std::int32_t end = start;
        while (end < text.size() && text[end] != ',')
            ++end;
        const krel::array_const_ref<char> item = krel::trim_left(krel::trim_right(text.sub(start, end - start)));
        start = end + 1;
        if (item.empty())
            continue;
        krel::network::ipv4_subnet v4;
        krel::network::ipv6_subnet v6;
        if (krel::network::parse(v4, item)) {
            if (v4.address != 0)
                next.ipv4.push_back(v4);
        } else if (krel::network::parse(v6, item)) {
            if (v6.address != krel::network::ipv6_address{})
                next.ipv6.push_back(v6);
        } else {
            return false;
        }
    }
    *this = std::move(next);
    return true;
}

void ip_set::append_to(krel::string& out) const {
    bool first = true;
    const auto separate = [&] {
        if (!first)
            out.push_back(',');
        first = false;
    };
    for (const auto& s : ipv4) {
        separate();
        krel::network::append_to(s, out);
    }
    for (const auto& s : ipv6) {
        separate();
        krel::network::append_to(s, out);
    }
}

bool ip_set::contains(const krel::network::address& a) const noexcept {
    if (a.ipv4 != 0)
        for (std::int32_t i = ipv4.size() - 1; i >= 0; --i)
            if (krel::network::contains(ipv4[i], a.ipv4))
                return true;
    // A result equal to the size means no subnet matched.
    return a.has_ipv6() && ip_set_find_ipv6(ipv6.view(), a.ipv6) < ipv6.size();
}

bool operator==(const ip_set& a, const ip_set& b) noexcept {
    return a.ipv4.view() == b.ipv4.view() && a.ipv6.view() == b.ipv6.view();
}

std::int32_t ip_set_find_ipv6(krel::array_const_ref<krel::network::ipv6_subnet> subnets,
                              const krel::network::ipv6_address& address) noexcept {
    // Runs backwards so that the last of several overlapping subnets is the one reported.
    for (std::int32_t i = subnets.size() - 1; i >= 0; --i)
        if (krel::network::contains(subnets[i], address))
            return i;
    return subnets.size();
}

} // namespace Sip
