// libFuzzer target: a peer's SDP through the session's format and SDES negotiation.
//
// Input: a flag byte (bit 0 honour their codec order, bit 1 telephone events, bit 2 only at 8 kHz,
// bit 3 every acceptable codec in the answer, bit 4 rtpmap for well-known numbers), then SDP text.
// For every media section of a text that parses:
//  - each name of theirs is known to the name map under a payload number of their "m=" line;
//  - a chosen codec is one of ours and one of theirs, under their payload number for that name; the
//    selected payload numbers are 0 to 127 and distinct; telephone events are among them;
//  - our answer's formats, written and read back, equal what was written, start with the chosen
//    codec and are all selected ones;
//  - a chosen crypto suite is one we offered, its key and salt have the suite's lengths and are the
//    bytes of the peer's line with that tag, its MKI is at most 8 bytes and its lifetimes within the
//    suite's; our one new a=crypto line carries our key and salt, and reads back equal.
#include "Rtp_Session_Formats.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "tests/rtp_session_formats_cases.h"

#include "siplib_fuzz_seeds.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace F = Rtp::Private::SessionFormats;

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    const auto add = [&](std::uint8_t flags, const std::string& text) {
        std::vector<std::uint8_t> seed{flags};
        seed.insert(seed.end(), text.begin(), text.end());
        out.push_back(std::move(seed));
    };
    for (const auto& c : Rtp::test::formatCases) {
        const auto flags = static_cast<std::uint8_t>((c.honorTheirCodecList ? 1 : 0) | (c.telephoneEvents ? 2 : 0) |
                                                     (c.only8kHzTelephoneEvents ? 4 : 0));
        add(flags, Rtp::test::sessionText(c.media));
        add(flags | 8 | 16, Rtp::test::sessionText(c.media));
    }
    for (const auto& c : Rtp::test::cryptoCases)
        add(2, Rtp::test::sessionText(Rtp::test::cryptoMedia(c.lines)));
    return out;
}

// Deterministic keys, so that a crash replays.
void countingBytes(krel::array_ref<unsigned char> out) {
    static unsigned char next = 0;
    for (unsigned char& b : out)
        b = next++;
}

const Rtp::AudioCodecList& codecs() {
    static const Rtp::AudioCodecList list = Rtp::Codec::createAudioCodecList(std::vector<std::int32_t>{0, 3, 8, 9, 18, 102, 103, 107});
    return list;
}

const F::CodecPreference& order() {
    static const F::CodecPreference list = [] {
        F::CodecPreference out;
        for (std::string_view id : Rtp::test::allCodecs)
            out.push_back(krel::string(id));
        return out;
    }();
    return list;
}

bool inFormats(const krel::sdp::media_description& media, std::int32_t payload) {
    const std::string text = std::to_string(payload);
    return std::any_of(media.formats.begin(), media.formats.end(),
                       [&](const krel::string& f) { return f.view() == krel::string_ref(text); });
}

krel::optional<krel::sdp::media_description> roundTrip(const krel::sdp::media_description& media) {
    krel::sdp::session_description description;
    description.version = "0";
    description.origin_user_name = "-";
    description.session_id = "1";
    description.session_version = "1";
    description.origin_network_type = "IN";
    description.origin_address_type = "IP4";
    description.origin_address = "127.0.0.1";
    description.session_name = "-";
    description.times.push_back(krel::sdp::timing{krel::string("0"), krel::string("0")});
    description.media.push_back(media);
    const krel::string text = krel::sdp::to_string(description);
    krel::sdp::session_description back;
    if (!krel::sdp::parse(back, text.view()) || back.media.size() != 1)
        return {};
    return back.media[0];
}

void formats(std::uint8_t flags, const krel::sdp::media_description& theirs) {
    const F::TheirFormats named = F::theirFormatNames(codecs(), theirs, order());
    for (const krel::string& name : named.Names) {
        SIPLIB_FUZZ_CHECK(!name.empty());
        const std::int32_t* payload = named.Payloads.find(name.view());
        SIPLIB_FUZZ_CHECK(payload != nullptr && *payload >= 0 && *payload <= 127 && inFormats(theirs, *payload));
    }

    Rtp::Settings::DtmfRfc2833 dtmf;
    dtmf.Enabled = (flags & 2) != 0;
    dtmf.NegotiateOnly8kHzClockRate = (flags & 4) != 0;
    Rtp::CodecOptions options;
    const F::FormatMatch match = F::matchFormats(codecs(), order(), theirs, (flags & 1) != 0, dtmf, options);
    std::vector<std::int32_t> selected;
    for (const F::SelectedFormat& f : match.Selected) {
        SIPLIB_FUZZ_CHECK(f.PayloadType >= 0 && f.PayloadType <= 127 && inFormats(theirs, f.PayloadType));
        SIPLIB_FUZZ_CHECK(std::find(selected.begin(), selected.end(), f.PayloadType) == selected.end());
        selected.push_back(f.PayloadType);
    }
    for (const F::TelephoneEvent& e : match.TelephoneEvents)
        SIPLIB_FUZZ_CHECK(std::find(selected.begin(), selected.end(), e.PayloadType) != selected.end());
    if (!match.hasCodec()) {
        SIPLIB_FUZZ_CHECK(match.Name.empty());
        return;
    }
    const Rtp::Bridge::IAudioCodecInfo* ours = Rtp::findAudioCodec(codecs(), match.Name.view());
    SIPLIB_FUZZ_CHECK(ours != nullptr && ours->encodingName() == match.Name.view());
    const std::int32_t* theirPayload = match.Payloads.find(match.Name.view());
    SIPLIB_FUZZ_CHECK(theirPayload != nullptr && *theirPayload == match.PayloadType);
    SIPLIB_FUZZ_CHECK(!selected.empty() && selected.front() == match.PayloadType);

    Rtp::Settings::Sdp sdp;
    sdp.IncludeAllAcceptableCodecsInAnswers = (flags & 8) != 0;
    sdp.IncludeRtpmapForWellKnownCodecs = (flags & 16) != 0;
    krel::sdp::media_description answer;
    answer.media = "audio";
    answer.port = "5004";
    answer.protocol = "RTP/AVP";
    F::writeAnswerFormats(codecs(), answer, sdp, options, match.Name.view(), match.Selected);
    const auto back = roundTrip(answer);
    SIPLIB_FUZZ_CHECK(back.has_value() && *back == answer);
    SIPLIB_FUZZ_CHECK(!answer.formats.empty() && answer.formats[0].view() == krel::string_ref(std::to_string(match.PayloadType)));
    for (const krel::string& f : answer.formats) {
        const auto payload = F::parsePayloadNumber(f.view());
        SIPLIB_FUZZ_CHECK(payload && std::find(selected.begin(), selected.end(), *payload) != selected.end());
    }
}

void crypto(const krel::sdp::media_description& theirs) {
    Rtp::Settings::Srtp::Sdes sdes;
    for (auto& choice : sdes.CipherSuites)
        choice.Enabled = true;
    F::CryptoList local = F::makeLocalSdesCryptos(sdes, &countingBytes);
    const F::CryptoList offered = local;
    krel::sdp::media_description ours;
    ours.media = "audio";
    ours.port = "5004";
    ours.protocol = "RTP/SAVP";
    ours.formats.push_back(krel::string("0"));
    const auto chosen = F::chooseSdesCrypto(local, ours, theirs);
    if (!chosen) {
        SIPLIB_FUZZ_CHECK(ours.attributes.crypto.empty());
        return;
    }
    const auto record = std::find_if(offered.begin(), offered.end(), [&](const F::CryptoRecord& r) { return r.Suite == chosen->Suite; });
    SIPLIB_FUZZ_CHECK(record != offered.end());
    const krel::srtp::suite_parameters suite = krel::srtp::parameters_of(chosen->Suite);
    SIPLIB_FUZZ_CHECK(chosen->TheirMasterKey.size() == suite.master_key_length);
    SIPLIB_FUZZ_CHECK(chosen->TheirMasterSalt.size() == suite.master_salt_length);
    SIPLIB_FUZZ_CHECK(chosen->OurMasterKey.view() == record->OurMasterKey.view());
    SIPLIB_FUZZ_CHECK(chosen->Mki.size() <= 8);
    SIPLIB_FUZZ_CHECK(chosen->SrtpLifetime <= suite.srtp_lifetime && chosen->SrtcpLifetime <= suite.srtcp_lifetime);

    // Their key and salt are the bytes of their first line with the chosen tag and suite that has them.
    bool found = false;
    for (const krel::sdp::crypto& line : theirs.attributes.crypto) {
        if (line.tag.view() != chosen->Tag.view() || line.suite.view() != krel::srtp::suite_name(chosen->Suite) ||
            line.key_parameters.size() != 1)
            continue;
        krel::array<unsigned char> theirs2 = chosen->TheirMasterKey;
        theirs2.append(chosen->TheirMasterSalt.view());
        const krel::string_ref written = line.key_parameters[0].key_and_salt.view();
        if (written.size() == theirs2.size() &&
            std::equal(written.begin(), written.end(), theirs2.begin(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
            found = true;
    }
    SIPLIB_FUZZ_CHECK(found);

    SIPLIB_FUZZ_CHECK(ours.attributes.crypto.size() == 1);
    const krel::sdp::crypto& line = ours.attributes.crypto[0];
    SIPLIB_FUZZ_CHECK(line.suite.view() == krel::srtp::suite_name(chosen->Suite) && line.tag.view() == chosen->Tag.view());
    SIPLIB_FUZZ_CHECK(line.key_parameters.size() == 1);
    krel::array<unsigned char> mine = chosen->OurMasterKey;
    mine.append(chosen->OurMasterSalt.view());
    const krel::string_ref written = line.key_parameters[0].key_and_salt.view();
    SIPLIB_FUZZ_CHECK(written.size() == mine.size() &&
                      std::equal(written.begin(), written.end(), mine.begin(),
                                 [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));
    const auto back = roundTrip(ours);
    SIPLIB_FUZZ_CHECK(back.has_value() && back->attributes.crypto.size() == 1 && back->attributes.crypto[0] == line);
    SIPLIB_FUZZ_CHECK(F::keyMaterialOf(*chosen).mki.view() == chosen->Mki.view());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_session_formats_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 0x8000)
        return 0;
    krel::sdp::session_description description;
    const krel::string_ref text(reinterpret_cast<const char*>(data + 1), static_cast<std::int32_t>(size - 1));
    if (!krel::sdp::parse(description, text))
        return 0;
    const std::int32_t count = std::min<std::int32_t>(description.media.size(), 8);
    for (std::int32_t i = 0; i < count; ++i) {
        formats(data[0], description.media[i]);
        crypto(description.media[i]);
    }
    return 0;
}
