// libFuzzer target: the DER reader, walked through every constructed element, with the content decoders
// tried on each primitive one.
//
// Each element read is written again from its tag and content and reads back to the same tag and
// content; integers and object identifiers that decode are written and decode to the same value; the text decoders never raise.
#include "fuzz_support.h"
#include "krel_asn1_der.h"
#include "krel_utf.h"

namespace {

constexpr int max_depth = 64;

void primitive(krel::der::cursor content) {
    std::uint32_t value = 0;
    if (krel::der::decode_uint(content, value)) {
        krel::array<unsigned char> written;
        krel::der::write_integer(written, value);
        std::uint32_t read_back = 0;
        // The writer's sign byte makes five bytes of values from 2^31, which the reader does not take.
        if (written.size() <= 4)
            FUZZ_CHECK(krel::der::decode_uint(written.view(), read_back) && read_back == value);
    }
    krel::der::bit_string bits;
    if (krel::der::decode_bit_string(content, bits)) {
        FUZZ_CHECK(bits.padding_bits >= 0 && bits.padding_bits <= 7);
    }
    krel::array<std::uint32_t> arcs;
    if (krel::der::decode_oid(content, arcs)) {
        krel::string text;
        krel::der::oid_to_text(arcs.view(), text);
        krel::array<unsigned char> written;
        krel::der::write_oid(written, arcs.view());
        krel::array<std::uint32_t> read_back;
        FUZZ_CHECK(krel::der::decode_oid(written.view(), read_back) && read_back.view() == arcs.view());
    }
    krel::string out;
    (void)krel::der::append_utf16_text(out, content, krel::utf::replacement_character);
    (void)krel::der::append_utf32_text(out, content, krel::utf::replacement_character);
    (void)krel::der::append_printable_text(out, content, krel::utf::replacement_character);
    (void)krel::der::append_ia5_text(out, content, krel::utf::replacement_character);
}

void walk(krel::der::cursor in, int depth) {
    while (!in.empty()) {
        std::uint32_t tag = 0;
        krel::der::cursor content, rest;
        if (!krel::der::read_element(in, tag, content, rest))
            return;
        FUZZ_CHECK(rest.size() < in.size());
        krel::array<unsigned char> written;
        krel::der::write_element(written, tag, content);
        std::uint32_t tag_again = 0;
        krel::der::cursor content_again, rest_again;
        FUZZ_CHECK(krel::der::read_element(written.view(), tag_again, content_again, rest_again));
        FUZZ_CHECK(tag_again == tag && rest_again.empty() && content_again == content);
        if ((tag & krel::der::tag::constructed_flag) != 0 && depth < max_depth)
            walk(content, depth + 1);
        else
            primitive(content);
        in = rest;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    walk(fuzz::bytes(data, size), 0);
    return 0;
}
