// libFuzzer target: the presence document reader and writer, and the civic location writer.
//
// Input: a selector byte (fuzz_seed_support.h), then
//  - document: XML text. A document the reader takes is written for a recipient allowed everything; that
//    document, written out and read again, is read and written to the same text (the writer's output is
//    a fixed point of read-then-write);
//  - civic: a location method byte, then field values separated by NUL. The location document is
//    written out and read back by the XML parser into the same tree, and the presence reader takes it.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_civic_location.h"
#include "krel_presence.h"
#include "krel_presence_reader.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

#include <string_view>

namespace {

constexpr krel::pidf::permissions everything{krel::pidf::sub_handling::allow, true, true, true, true, true};

// The document written for the recipient, as text; empty when the reader refuses the text.
krel::string read_and_write(krel::array_const_ref<char> text) {
    auto tree = krel::make_auto<krel::xml::tree>();
    if (!tree->parse(text))
        return krel::string();
    krel::pidf::presence document;
    if (!document.from_xml(std::move(tree)))
        return krel::string();
    krel::xml::tree out;
    document.to_xml(out, "pres:someone@example.com", everything);
    return krel::xml::to_string(out);
}

void presence_document(krel::array_const_ref<char> text) {
    const krel::string first = read_and_write(text);
    if (first.empty())
        return;
    const krel::string second = read_and_write(first.view());
    FUZZ_CHECK(!second.empty());
    const krel::string third = read_and_write(second.view());
    FUZZ_CHECK(fuzz::view(third) == fuzz::view(second));
}

void civic(krel::array_const_ref<char> input) {
    if (input.empty())
        return;
    krel::pidf::civic_location location;
    location.method = static_cast<krel::pidf::location_method>(static_cast<unsigned char>(input[0]) % 9);
    krel::stable_array<char>* fields[] = {
        &location.country, &location.a1,   &location.a2,    &location.a3,      &location.a4,
        &location.a5,      &location.a6,   &location.prd,   &location.sts,     &location.hno,
        &location.hns,     &location.lmk,  &location.loc,   &location.flr,     &location.nam,
        &location.pod,     &location.pc,   &location.bld,   &location.unit,    &location.room,
        &location.plc,     &location.pcn,  &location.pobox, &location.addcode, &location.seat,
        &location.rd,      &location.rdsec, &location.rdbr, &location.rdsubbr, &location.prm,
        &location.pom};
    std::int32_t at = 1;
    for (krel::stable_array<char>* field : fields) {
        if (at > input.size())
            break;
        std::int32_t end = at;
        while (end < input.size() && input[end] != 0)
            ++end;
        // Control bytes have no XML form: the writer's callers never hand them over.
        krel::string value(krel::array_const_ref<char>(input.data() + at, end - at));
        for (char& c : value)
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        // The tree reader trims white space around an element's text (and drops text that is only
        // white space), so a field reads back without it: the location is built with trimmed fields.
        std::int32_t first = 0, last = value.size();
        while (first < last && value[first] == ' ')
            ++first;
        while (last > first && value[last - 1] == ' ')
            --last;
        const krel::array_const_ref<char> trimmed(value.data() + first, last - first);
        // Data that starts with "<![CDATA[" is raw markup to the writer, written unescaped by design; it
        // is no text a location field round-trips, so such a field stays empty.
        const std::string_view raw_marker = "<![CDATA[";
        const bool raw = trimmed.size() >= static_cast<std::int32_t>(raw_marker.size()) &&
                         std::string_view(trimmed.data(), raw_marker.size()) == raw_marker;
        *field = raw ? krel::stable_array<char>() : krel::stable_array<char>(trimmed);
        at = end + 1;
    }
    krel::xml::tree written;
    krel::pidf::civic_location_to_xml(location, written, "pres:someone@example.com", "t1");
    const krel::string text = krel::xml::to_string(written);
    auto read = krel::make_auto<krel::xml::tree>();
    FUZZ_CHECK(read->parse(text.view()));
    FUZZ_CHECK(*read == written);
    krel::pidf::presence document;
    FUZZ_CHECK(document.from_xml(std::move(read)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % fuzz_seed::presence_selectors) {
    case fuzz_seed::presence_document:
        presence_document(text);
        break;
    case fuzz_seed::presence_civic:
        civic(text);
        break;
    }
    return 0;
}
