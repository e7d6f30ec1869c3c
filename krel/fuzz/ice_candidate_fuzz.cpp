// libFuzzer target: a peer's ICE candidate attribute as the ICE agent takes it.
//
// Input: the attribute text ("candidate:..."). When the SDP grammar reads it and the agent accepts the
// candidate, the candidate written back to SDP (as a record and as text) is accepted again with equal
// component, type, priority, foundation and address; and the same component, address and port read as
// a "remote-candidates" entry give the same component and address.
#include "fuzz_support.h"
#include "krel_ice_agent.h"
#include "krel_sdp_attributes.h"

#include <vector>

namespace {

namespace ice = krel::ice;

bool same(const ice::candidate& a, const ice::candidate& b) {
    return a.component == b.component && a.type == b.type && a.priority == b.priority &&
           a.foundation.view() == b.foundation.view() && a.address == b.address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    // An exact-size copy, so reading one byte too far is caught.
    const std::vector<char> bytes(data, data + size);
    const krel::array_const_ref<char> text(bytes.empty() ? nullptr : bytes.data(), static_cast<std::int32_t>(size));
    krel::sdp::candidate attribute;
    if (!krel::sdp::parse_candidate(attribute, text))
        return 0;
    const ice::candidate_ref value = ice::from_sdp_candidate(attribute);

    bool entry_accepted = false;
    const auto entries = ice::remote_candidate_addresses(
        {krel::sdp::remote_candidate{attribute.component_id, attribute.connection_address, attribute.port}},
        &entry_accepted);
    FUZZ_CHECK(entry_accepted == (entries.size() == 1));
    if (!value)
        return 0;
    FUZZ_CHECK(entry_accepted);
    FUZZ_CHECK(entries[0].component == value->component && entries[0].address == value->address);

    const krel::sdp::candidate written = ice::to_sdp_candidate(*value);
    const ice::candidate_ref again = ice::from_sdp_candidate(written);
    FUZZ_CHECK(again && same(*again, *value));

    krel::string line;
    krel::sdp::write_candidate(line, written);
    krel::sdp::candidate reread;
    FUZZ_CHECK(krel::sdp::parse_candidate(reread, line));
    const ice::candidate_ref third = ice::from_sdp_candidate(reread);
    FUZZ_CHECK(third && same(*third, *value));
    return 0;
}
