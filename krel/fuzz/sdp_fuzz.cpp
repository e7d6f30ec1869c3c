// libFuzzer target: the SDP reader and writer.
//
// Input: SDP text, as a peer sends it. Properties:
//  - reading never raises and never reads outside the text;
//  - a text that reads writes a text that reads again, into an equal description, and that second
//    description writes the same bytes;
//  - every format of every section has a descriptor of bounded size, and a description whose
//    connections were consolidated still writes a text that reads back equal.
#include "fuzz_support.h"
#include "krel_sdp_formats.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<char> text = fuzz::chars(data, size);
    krel::sdp::session_description first;
    if (!krel::sdp::parse(first, text))
        return 0;
    const krel::string written = krel::sdp::to_string(first);
    krel::sdp::session_description second;
    FUZZ_CHECK(krel::sdp::parse(second, written.view()));
    FUZZ_CHECK(second == first);
    FUZZ_CHECK(fuzz::view(krel::sdp::to_string(second)) == fuzz::view(written));

    for (const auto& m : first.media) {
        for (const auto& format : m.formats) {
            const krel::string descriptor = m.format_descriptor(format.view());
            // Red describes a bounded number of its redundant formats, one level deep, each at most
            // twice as long as the text once escaped: the descriptor stays linear in the input.
            FUZZ_CHECK(descriptor.size() <= 40 * (static_cast<std::int64_t>(size) + 64));
        }
    }
    krel::sdp::session_description consolidated = first;
    consolidated.consolidate_connections();
    const krel::string consolidated_text = krel::sdp::to_string(consolidated);
    krel::sdp::session_description third;
    FUZZ_CHECK(krel::sdp::parse(third, consolidated_text.view()));
    FUZZ_CHECK(third == consolidated);
    return 0;
}
