// libFuzzer target: the registration record saved in an account document (a settings file from
// disk, or a document provisioning or a restore wrote), as a new SIP user agent reads and continues
// it.
//
// Input: the XML text of an "account" element. Properties:
//  - reading never changes the document;
//  - the record written as a fragment reads back as the same record;
//  - the continued record keeps the rinstance and the contacts, and either numbers the CSeq exactly
//    a hundred on (a whole number that stays at most 2^31 - 1), starts over (an empty Call-ID, CSeq
//    "1") for a whole number past that, or leaves a CSeq that is not a whole number as it was.
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "krel_xml_tree.h"
#include "shared/Registrator/SavedRegistrationState.h"

namespace {

using fuzz::view;

bool digitsOnly(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    krel::xml::tree document;
    if (!document.parse_keeping_leaf_text(krel::string_ref(input.data(), static_cast<std::int32_t>(input.size()))))
        return 0;
    const krel::xml::tree before = document;
    const Sip::Settings::RegistrationState record = Registrator::readSavedRegistrationState(document);
    FUZZ_CHECK(document == before);

    const Sip::Settings::RegistrationState back =
        Registrator::readSavedRegistrationState(Registrator::registrationStateFragment(record));
    FUZZ_CHECK(view(back.Rinstance.view()) == view(record.Rinstance.view()));
    FUZZ_CHECK(view(back.CallId.view()) == view(record.CallId.view()));
    FUZZ_CHECK(view(back.SeqNo.view()) == view(record.SeqNo.view()));
    FUZZ_CHECK(back.RegisteredContacts.nodes == record.RegisteredContacts.nodes);

    const Sip::Settings::RegistrationState next = Registrator::continuedRegistrationState(record);
    FUZZ_CHECK(view(next.Rinstance.view()) == view(record.Rinstance.view()));
    FUZZ_CHECK(next.RegisteredContacts == record.RegisteredContacts);
    const std::string_view seq = view(record.SeqNo.view());
    if (!digitsOnly(seq)) {
        FUZZ_CHECK(view(next.SeqNo.view()) == seq);
        FUZZ_CHECK(view(next.CallId.view()) == view(record.CallId.view()));
        return 0;
    }
    // The number's value, or "past the limit" once it has more digits than any CSeq may have.
    std::size_t first = seq.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? std::string_view() : seq.substr(first);
    const bool huge = significant.size() > 10;
    const std::uint64_t value = huge || significant.empty() ? 0 : std::stoull(std::string(significant));
    if (huge || value + 100 > 2147483647u) {
        FUZZ_CHECK(next.CallId.empty());
        FUZZ_CHECK(view(next.SeqNo.view()) == "1");
    } else {
        FUZZ_CHECK(view(next.CallId.view()) == view(record.CallId.view()));
        FUZZ_CHECK(view(next.SeqNo.view()) == std::to_string(value + 100));
    }
    return 0;
}
