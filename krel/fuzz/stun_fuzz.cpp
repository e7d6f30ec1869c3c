// libFuzzer target: STUN datagrams and IP subnet texts.
//
// Input: a selector byte (fuzz_seed_support.h), then the datagram or the text.
//  - datagram: the quick test and the decoder never read outside the datagram; a decoded message
//    prints, looks up and authenticates without reading outside its block, encodes (its own
//    MESSAGE-INTEGRITY carried in the block, a fresh FINGERPRINT where it had one) and decodes again
//    to the same message;
//  - subnets: a text that parses prints a text that parses to the same subnet.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_net_ip_subnet.h"
#include "krel_net_stun.h"

#include <cstring>
#include <vector>

namespace {

namespace stun = krel::network::stun;

bool same(const stun::message& a, const stun::message& b) {
    return a.message_class == b.message_class && a.method == b.method &&
           std::memcmp(a.magic_cookie, b.magic_cookie, 4) == 0 &&
           std::memcmp(a.transaction_id, b.transaction_id, 12) == 0 && a.attributes.view() == b.attributes.view();
}

void datagram(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so reading one byte too far is caught.
    const std::vector<char> bytes(data, data + size);
    const char* p = bytes.empty() ? nullptr : bytes.data();
    const bool quick = stun::is_stun_message(p, size);
    stun::message m;
    krel::array<char> input;
    if (!stun::decode(m, input, p, size))
        return;
    FUZZ_CHECK(size >= 20);
    (void)quick;
    krel::string text;
    stun::to_string(m, text);
    for (std::uint16_t type : {stun::attribute::xor_mapped_address, stun::attribute::error_info,
                               stun::attribute::username, stun::attribute::lifetime}) {
        const stun::attribute_ref ref = stun::find_attribute(m.attributes, type);
        FUZZ_CHECK(ref.offset == m.attributes.size() || ref.offset + 4 + ref.length <= m.attributes.size());
        krel::network::address address;
        if (stun::get_address(address, m.attributes, ref))
            stun::xor_address(address, m);
    }
    const std::int32_t check = stun::check_integrity_with_credentials(m, input, "realm", "user", "password");
    FUZZ_CHECK(check == 2 || check == 3 || check == 0 || check == 1);
    // A FINGERPRINT is always last; its CRC covers attributes the decoder may have dropped behind
    // MESSAGE-INTEGRITY, so the round trip writes a fresh one.
    const bool fingerprinted = stun::find_attribute(m.attributes, stun::attribute::fingerprint).offset != m.attributes.size();
    FUZZ_CHECK(!fingerprinted ||
               stun::find_attribute(m.attributes, stun::attribute::fingerprint).offset == m.attributes.size() - 8);
    if (fingerprinted)
        m.attributes.resize(m.attributes.size() - 8);
    krel::array<char> wire;
    stun::encode(m, wire, fingerprinted);
    stun::message again;
    krel::array<char> again_input;
    FUZZ_CHECK(stun::decode(again, again_input, wire.data(), static_cast<std::size_t>(wire.size())));
    if (fingerprinted) {
        FUZZ_CHECK(again.attributes.size() == m.attributes.size() + 8);
        again.attributes.resize(m.attributes.size());
    }
    FUZZ_CHECK(same(m, again));
    FUZZ_CHECK(again_input.view() == input.view());
}

template <class Subnet> void subnet_text(krel::array_const_ref<char> text) {
    Subnet first;
    if (!krel::network::parse(first, text))
        return;
    krel::string written;
    krel::network::append_to(first, written);
    Subnet second;
    FUZZ_CHECK(krel::network::parse(second, written.view()));
    FUZZ_CHECK(first == second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    switch (data[0] % fuzz_seed::stun_selectors) {
    case fuzz_seed::stun_datagram:
        datagram(data + 1, size - 1);
        break;
    case fuzz_seed::stun_ipv4_subnet:
        subnet_text<krel::network::ipv4_subnet>(fuzz::chars(data + 1, size - 1));
        break;
    case fuzz_seed::stun_ipv6_subnet:
        subnet_text<krel::network::ipv6_subnet>(fuzz::chars(data + 1, size - 1));
        break;
    default:
        break;
    }
    return 0;
}
