// libFuzzer target: the texts the account layer hands to the RTP settings (provisioned account fields)
// through the settings' name parsers and into the settings' log dump.
//
// Input: a selector byte, then the text.
//  - selectors 0 to 2 (certificate type, ZRTP key agreement, ZRTP SAS): a text the parser takes is one
//    of the table's names in some letter case, its value's name reads back as the same value, and a
//    refused text leaves the caller's value alone (read, write, read);
//  - selector 3: the text, split at zero bytes, fills the record's free texts (account, CNAME, a TURN
//    server's user, password and user agent, a certificate section's name and data). The dump does not
//    change when only the password's characters or a private key's bytes change; a dump of printable
//    texts, rendered, reads back as the tree it came from, and renders the same again.
#include "Rtp_Settings.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "tests/rtp_settings_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Dtls = Rtp::Settings::Srtp::Dtls;
using Zrtp = Rtp::Settings::Srtp::Zrtp;
constexpr std::uint8_t dumpSelector = Rtp::test::nameTableCount;

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : Rtp::test::nameCases) {
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(c.table)};
        seed.insert(seed.end(), c.text.begin(), c.text.end());
        out.push_back(std::move(seed));
    }
    using namespace std::string_view_literals;
    for (std::string_view fields : {"alice\0cname@host\0user\0pw\0agent\0EC PRIVATE KEY\0key"sv,
                                    "a<b>&\"\0\0\0\0\0CERTIFICATE\0der"sv}) {
        std::vector<std::uint8_t> seed{dumpSelector};
        seed.insert(seed.end(), fields.begin(), fields.end());
        out.push_back(std::move(seed));
    }
    return out;
}

// Parses with one table; checks the read, write, read properties.
template <class Value, class Parse, class Name>
void nameTable(krel::string_ref text, Parse parse, Name name, std::int32_t first, std::int32_t last) {
    constexpr auto untouched = static_cast<Value>(-77);
    Value value = untouched;
    const bool parsed = parse(text, value);
    bool named = false;
    for (std::int32_t v = first; v <= last; ++v)
        named = named || krel::equals_nocase(text, name(static_cast<Value>(v)));
    SIPLIB_FUZZ_CHECK(parsed == named);
    if (!parsed) {
        SIPLIB_FUZZ_CHECK(value == untouched);
        return;
    }
    const krel::string_ref written = name(value);
    SIPLIB_FUZZ_CHECK(krel::equals_nocase(text, written));
    Value again = untouched;
    SIPLIB_FUZZ_CHECK(parse(written, again) && again == value);
}

krel::string_ref certificateTypeText(Dtls::CertificateType type) {
    return type == Dtls::CertificateType::Rsa ? krel::string_ref("Rsa")
           : type == Dtls::CertificateType::Ecc ? krel::string_ref("Ecc")
                                                : krel::string_ref();
}

bool printable(krel::string_ref text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

std::string rendered(const Rtp::Settings& settings) {
    krel::xml::tree root(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(root);
    const krel::string text = krel::xml::to_string(root);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

void dumpTexts(krel::string_ref input) {
    std::vector<krel::string_ref> fields;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '\0') {
            fields.push_back(input.sub(start, i - start));
            start = i + 1;
        }
    fields.resize(7);

    Rtp::Settings settings;
    settings.AccountId = krel::string(fields[0]);
    settings.CName = krel::string(fields[1]);
    auto& server = settings.NatTraversal_.TurnServers.emplace_back();
    server.UserName = krel::string(fields[2]);
    server.Password = krel::string(fields[3]);
    server.UserAgent = krel::string(fields[4]);
    auto certificate = krel::make_shared<Rtp::Settings::CertificateSections>();
    auto& section = certificate->entries.emplace_back();
    section.label = krel::string(fields[5]);
    section.data = krel::string(fields[6]);
    const bool privateKey = krel::find_nocase(section.label.view(), krel::string_ref("PRIVATE KEY")) <
                            section.label.view().size();
    settings.Srtp_.Outgoing.Dtls_.Certificate = certificate;

    const std::string text = rendered(settings);

    // Only whether a password is there shows, and nothing of a private key.
    Rtp::Settings other = settings;
    other.NatTraversal_.TurnServers[0].Password = krel::string(server.Password.empty() ? "" : "another secret");
    if (privateKey) {
        auto replaced = krel::make_shared<Rtp::Settings::CertificateSections>();
        auto& copy = replaced->entries.emplace_back();
        copy.label = section.label;
        copy.data = krel::string("other key bytes");
        other.Srtp_.Outgoing.Dtls_.Certificate = replaced;
    }
    SIPLIB_FUZZ_CHECK(rendered(other) == text);

    bool allPrintable = true;
    for (const auto& field : fields)
        allPrintable = allPrintable && printable(field);
    krel::xml::tree written(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(written);
    krel::xml::tree back;
    const bool read = back.parse(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
    SIPLIB_FUZZ_CHECK(read || !allPrintable);
    if (read && allPrintable) {
        SIPLIB_FUZZ_CHECK(back == written);
        const krel::string again = krel::xml::to_string(back);
        SIPLIB_FUZZ_CHECK(std::string_view(again.data(), static_cast<std::size_t>(again.size())) == text);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_settings_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 0x10000)
        return 0;
    const krel::string_ref text(reinterpret_cast<const char*>(data + 1), static_cast<std::int32_t>(size - 1));
    switch (data[0] % (dumpSelector + 1)) {
    case 0:
        nameTable<Dtls::CertificateType>(text, &Dtls::parseCertificateType, &certificateTypeText, 0, 1);
        break;
    case 1:
        nameTable<Zrtp::KeyAgreement>(text, &Zrtp::parseKeyAgreement, &Zrtp::keyAgreementName, 1, 5);
        break;
    case 2:
        nameTable<Zrtp::Sas>(text, &Zrtp::parseSas, &Zrtp::sasName, 1, 2);
        break;
    default:
        dumpTexts(text);
        break;
    }
    return 0;
}
