// libFuzzer target: the one-pass matchers of the address, URI and Via forms against the byte scanners
// they stand in for.
//
// Input: one selector byte (modulo 5: name-addr, name-addr list, SIP URI, tel URI, Via), then the value.
//  - both parse the value the same way: the same outcome and the same nodes.
#include "sip/sip_address.h"
#include "sip/sip_header_parsers.h"
#include "tests/sip_span_scan_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <vector>

namespace {

using parse_fn = bool (*)(Sip::tree&, Sip::text_ref);

bool name_addr_fast(Sip::tree& t, Sip::text_ref v) { return Sip::parse_name_addr(t, "From", v); }
bool name_addr_slow(Sip::tree& t, Sip::text_ref v) { return Sip::parse_name_addr_scanned(t, "From", v); }
bool list_fast(Sip::tree& t, Sip::text_ref v) { return Sip::parse_name_addr_list(t, "Contact-List", "Contact", v); }
bool list_slow(Sip::tree& t, Sip::text_ref v) {
    return Sip::parse_name_addr_list_scanned(t, "Contact-List", "Contact", v);
}
bool via_fast(Sip::tree& t, Sip::text_ref v) { return Sip::parse_via(t, "Via", v); }
bool via_slow(Sip::tree& t, Sip::text_ref v) { return Sip::parse_via_scanned(t, "Via", v); }

constexpr parse_fn fast[] = {name_addr_fast, list_fast, Sip::parse_sip_uri, Sip::parse_tel_uri, via_fast};
constexpr parse_fn slow[] = {name_addr_slow, list_slow, Sip::parse_sip_uri_scanned, Sip::parse_tel_uri_scanned,
                             via_slow};

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    const std::vector<std::string>* tables[] = {&Sip::span_cases::address, &Sip::span_cases::address,
                                                &Sip::span_cases::sip_uri, &Sip::span_cases::tel_uri,
                                                &Sip::span_cases::via};
    for (std::uint8_t form = 0; form < 5; ++form)
        for (const std::string& value : *tables[form]) {
            std::vector<std::uint8_t> input{form};
            input.insert(input.end(), value.begin(), value.end());
            out.push_back(input);
        }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_span_scan_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const std::size_t form = data[0] % 5;
    const Sip::text_ref value(reinterpret_cast<const char*>(data + 1), static_cast<std::int32_t>(size - 1));
    Sip::tree a("Headers");
    Sip::tree b("Headers");
    const bool accepted = fast[form](a, value);
    SIPLIB_FUZZ_CHECK(accepted == slow[form](b, value));
    SIPLIB_FUZZ_CHECK(a == b);
    return 0;
}
