// libFuzzer target: DNS answers as the client receives them from the network.
//
// Input: the datagram. A parsed message never points outside its packet; every resource record of
// every section decodes (or is refused) without reading outside the packet, and a name is at most
// three times the packet's length (a name reads each byte at most twice: once before its pointer
// and once while following it; plus the dots).
#include "fuzz_support.h"
#include "krel_net_dns.h"

namespace {

namespace dns = krel::network::dns;

void decode_all(const dns::message& m, const krel::array<dns::message::resource_record>& section) {
    for (const auto& rr : section) {
        FUZZ_CHECK(rr.data_offset >= 12 && rr.data_offset + rr.data.size() <= m.packet.size());
        dns::a::record a;
        (void)dns::decode(a, rr, 0, true);
        dns::aaaa::record aaaa;
        (void)dns::decode(aaaa, rr, 0, false);
        dns::mx::record mx;
        (void)dns::decode(mx, rr, m, 0);
        dns::naptr::record naptr;
        (void)dns::decode(naptr, rr, m, 0);
        dns::srv::record srv;
        if (dns::decode(srv, rr, m, 0)) {
            // A name is made of bytes of the packet, at most one dot per label byte.
            FUZZ_CHECK(srv.target.size() <= 3 * m.packet.size() && srv.target.size() <= 253);
        }
        krel::string cname;
        (void)dns::decode_cname(cname, rr, m);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    const krel::array<std::uint8_t> bytes(krel::array_const_ref<std::uint8_t>(data, static_cast<std::int32_t>(size)));
    auto m = dns::parse_response(bytes.view(), 60);
    if (!m)
        return 0;
    FUZZ_CHECK(m->packet.size() == static_cast<std::int32_t>(size));
    // 255 octets on the wire make at most 253 characters of text.
    for (const auto& q : m->questions)
        FUZZ_CHECK(q.name.size() <= 3 * m->packet.size() && q.name.size() <= 253);
    decode_all(*m, m->answers);
    decode_all(*m, m->authorities);
    decode_all(*m, m->additionals);
    for (const auto& rr : m->answers)
        FUZZ_CHECK(rr.ttl >= 60 && rr.ttl <= dns::max_ttl);
    return 0;
}
