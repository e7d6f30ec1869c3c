// libFuzzer target: the address fields of the SIP traffic capture, as the transport writes them and as
// any other entry of the message scope may carry them.
//
// Input: the field's text. Properties: reading never fails; an address whose host is a plain domain
// name (letters, digits, dots, hyphens) or empty, written back in the transport's form, reads as the
// same address.
#include "fuzz_support.h"

#include "krel_formatter.h"
#include "krel_network_address.h"
#include "shared/Context/SipMessageCapture.h"

#include <cstdint>

namespace {

bool plainHost(krel::string_ref host) noexcept {
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    using Rurezizer::SipMessageCapture;
    const krel::network::address read = SipMessageCapture::parseAddress(fuzz::chars(data, size));
    if (!plainHost(read.host.view()))
        return 0;
    // A host that reads as a number would come back as that number, not as a name.
    krel::network::address probe = krel::network::address::parse(read.host.view(), 0, true);
    if (!read.host.empty() && (probe.ipv4 != 0 || probe.has_ipv6()))
        return 0;
    const krel::string written = krel::string::format("%{}", read);
    FUZZ_CHECK(SipMessageCapture::parseAddress(written.view()) == read);
    return 0;
}
