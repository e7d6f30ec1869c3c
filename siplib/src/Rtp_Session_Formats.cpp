/*
 * The code turns a peer's SDP media description into the formats, telephone events and SRTP keys
 * of one medium, and writes the matching answer. matchFormats first has theirFormatNames build a
 * name-to-number map, then looks our codecs up in it; its Selected list and chosen name have the
 * shape writeAnswerFormats takes. On the crypto side makeLocalSdesCryptos builds the list of local
 * keys once, negotiateMediaSdes runs chooseSdesCrypto on it per medium, and keyMaterialOf converts
 * the record that comes out. What persists between calls is held by the caller: the crypto list,
 * whose records are overwritten on each choice, and the stream options, which matchFormats narrows
 * in place.
 */
#include "Rtp_Session_Formats.h"

#include <algorithm>

#include "Rtp_CodecInfo_p.h"
#include "krel_number_text.h"
#include "krel_random_fortuna.h"
#include "krel_sdp_formats.h"

namespace Rtp::Private::SessionFormats {

namespace {

// The digits are built in a local buffer, so the view has to be copied into a string before the
// function returns.
krel::string decimal(std::int64_t value) {
    krel::decimal_text digits;
    krel::append_int64(digits, value);
    return krel::string(digits.view());
}

krel::string decimalUnsigned(std::uint64_t value) {
    krel::decimal_text digits;
    krel::append_uint64(digits, value);
    return krel::string(digits.view());
}

// The name and rate of an rtpmap value: the channel count after a second "/" is not part of a format
// name.
krel::string_ref cutBeforeSecondSlash(krel::string_ref text) noexcept {
    // "opus/48000/2" has its second slash at index 10 and is cut to "opus/48000"; "PCMU/8000" has
    // one slash and comes back whole. The result is a view into the argument, so the argument must
    // outlive it.
    std::int32_t slashes = 0;
    for (std::int32_t i = 0; i < text.size(); ++i)
        if (text[i] == '/' && ++slashes == 2)
            return text.sub(0, i);
    return text;
}

// The size test comes first so that the slice stays within a text shorter than the prefix.
bool startsWithNocase(krel::string_ref text, krel::string_ref prefix) noexcept {
    return text.size() >= prefix.size() && krel::equals_nocase(text.sub(0, prefix.size()), prefix);
}

// The slash belongs to the prefix: "telephone-event/8000" and "telephone-event/16000" match, while
// a longer word such as "telephone-events/8000" does not.
bool isTelephoneEvent(krel::string_ref name) noexcept {
    return startsWithNocase(name, "telephone-event/");
}

// Rank 0 is the most preferred, and an identifier listed twice gets its first place. Callers must
// test for -1 before comparing ranks, because it would otherwise beat every real one.
std::int32_t preferenceRank(const CodecPreference& preference, krel::string_ref identifier) noexcept {
    for (std::int32_t i = 0; i < preference.size(); ++i)
        if (preference[i].view() == identifier)
            return i;
    return -1;
}

// Adds the format, or renames the entry that already has its payload type, so that a payload type is
// selected once.
void select(SelectedFormats& selected, std::int32_t payloadType, krel::string_ref name) {
    for (SelectedFormat& entry : selected)
        if (entry.PayloadType == payloadType) {
            // The entry keeps its place in the order of selection. Two codecs that share an
            // encoding name find the same payload number, and the second one ends here instead of
            // adding a duplicate.
            entry.Name = krel::string(name);
            return;
        }
    selected.push_back(SelectedFormat{payloadType, krel::string(name)});
}

// A whole unsigned decimal text of at most `maxDigits` digits; nothing for anything else. The digit
// bound keeps the value inside 64 bits.
krel::optional<std::uint64_t> parseDigits(krel::string_ref text, std::int32_t maxDigits) noexcept {
    // An empty text needs its own test, since the loop would otherwise yield 0 for it. Nineteen
    // digits, the largest bound passed in, stay below 10^19 and so fit in 64 bits. Leading zeros
    // are accepted: "007" gives 7.
    if (text.empty() || text.size() > maxDigits)
        return {};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return {};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The MKI value is unsigned 64-bit; its twenty digits could exceed the range, so the last digit is
// checked against what is left.
krel::optional<std::uint64_t> parseUint64(krel::string_ref text) noexcept {
    if (text.empty() || text.size() > 20)
        return {};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return {};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is rearranged so that the test itself cannot wrap. With value
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6
        // lowers the right side to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return {};
        value = value * 10 + digit;
    }
    return value;
}

// RFC 4568 section 9.1: tag = 1*9DIGIT. The tag is echoed into our answer, so nothing else is taken.
bool isCryptoTag(krel::string_ref tag) noexcept {
    // The number itself is discarded, since the tag travels on as text. "01" therefore passes and
    // is echoed as "01".
    return parseDigits(tag, 9).has_value();
}

// RFC 4568 section 6.1 lifetime: "2^n" or a decimal packet count. Exponents run 1 to 62 and counts to
// 2^62 - 1 so that the value stays a positive 64-bit number on both sides of the hand-over.
krel::optional<std::uint64_t> parseLifetime(krel::string_ref text) noexcept {
    constexpr std::uint64_t limit = (std::uint64_t{1} << 62) - 1;
    // "2^48" parses "48" and returns 1 shifted left by 48. A bare "2^" also enters this branch,
    // where the empty exponent is refused.
    if (text.size() >= 2 && text[0] == '2' && text[1] == '^') {
        const auto exponent = parseDigits(text.sub(2), 2);
        if (!exponent || *exponent < 1 || *exponent > 62)
            return {};
        return std::uint64_t{1} << *exponent;
    }
    // Nineteen digits are enough, because 2^62 - 1 is 4611686018427387903. A longer text is
    // dropped before it could overflow.
    const auto count = parseDigits(text, 19);
    if (!count || *count > limit)
        return {};
    return *count;
}

// Gives the secure generator the RandomBytes signature, so that makeLocalSdesCryptos can use its
// address as the default source.
void fillSecure(krel::array_ref<unsigned char> out) {
    krel::random::secure_bytes(out);
}

// Nothing is checked against the end of the text: the caller must know that offset + count lies
// within it. acceptCryptoLine compares the whole length before it calls this.
krel::array<unsigned char> bytesOf(krel::string_ref text, std::int32_t offset, std::int32_t count) {
    krel::array<unsigned char> out;
    out.resize(count);
    for (std::int32_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(text[offset + i]);
    return out;
}

// Checks one of the peer's lines against our record of its suite; fills the copy as it goes. False
// means the line is dropped.
bool acceptCryptoLine(CryptoRecord& copy, const krel::sdp::crypto& line) {
    // The suite must already be set in the copy, as it determines the expected lengths. When a
    // later check fails the copy is left partly filled, so the caller has to discard it on false.
    const krel::srtp::suite_parameters suite = krel::srtp::parameters_of(copy.Suite);
    // Requiring exactly one key is also what permits the access to element 0 below, and later in
    // chooseSdesCrypto.
    if (!isCryptoTag(line.tag.view()) || line.key_parameters.size() != 1)
        return false;
    const krel::sdp::key_parameter& key = line.key_parameters[0];
    // This must come before the two bytesOf calls, which index without a check. For
    // AES_CM_128_HMAC_SHA1_80 the text has to hold 16 + 14 = 30 bytes.
    if (key.key_and_salt.size() != suite.master_key_length + suite.master_salt_length)
        return false;
    // Key and salt arrive as one run of bytes, key first. With a 16-byte key and a 14-byte salt,
    // bytes 0 to 15 become the key and 16 to 29 the salt.
    copy.TheirMasterKey = bytesOf(key.key_and_salt.view(), 0, suite.master_key_length);
    copy.TheirMasterSalt = bytesOf(key.key_and_salt.view(), suite.master_key_length, suite.master_salt_length);
    // We never run SRTP without encryption or authentication (RFC 4568 section 6.3.2 to 6.3.4).
    if (line.unencrypted_srtp() || line.unencrypted_srtcp() || line.unauthenticated_srtp())
        return false;
    if (!line.parameters.kdr.empty()) {
        // The text is an exponent, not the rate: "5" is stored as 32, and the largest, "24", as
        // 16777216. Without the parameter the record keeps its default of 0.
        const auto kdr = parseDigits(line.parameters.kdr.view(), 2);
        if (!kdr || *kdr > 24)
            return false;
        copy.KeyDerivationRate = *kdr == 0 ? 0 : std::uint64_t{1} << *kdr;
    }
    if (!key.lifetime.empty()) {
        const auto lifetime = parseLifetime(key.lifetime.view());
        // One lifetime from the peer covers both SRTP and SRTCP, so the smaller of the two
        // defaults is the limit. On a fresh record that is 2^31: "2^31" passes and "2^32" drops
        // the line.
        if (!lifetime || *lifetime > std::min(copy.SrtpLifetime, copy.SrtcpLifetime))
            return false;
        copy.SrtpLifetime = *lifetime;
        copy.SrtcpLifetime = *lifetime;
    }
    // Either half of the MKI starts the check, and then both are needed: the parsers return
    // nothing for an empty text, so a value without a length, or a length without a value, drops
    // the line.
    if (!key.mki_value.empty() || !key.mki_length.empty()) {
        const auto value = parseUint64(key.mki_value.view());
        const auto length = parseDigits(key.mki_length.view(), 1);
        if (!value || !length || *length < 1 || *length > 8)
            return false;
        // A value wider than its length would be cut, and the packets would then carry an MKI that
        // the peer never sent.
        if (*length < 8 && (*value >> (8 * *length)) != 0)
            return false;
        // The highest byte goes first. Value 258 with length 2 is shifted by 8 for byte 0, giving
        // 1, and by 0 for byte 1, giving 2.
        copy.Mki.resize(static_cast<std::int32_t>(*length));
        for (std::int32_t i = 0; i < copy.Mki.size(); ++i)
            copy.Mki[i] = static_cast<unsigned char>(*value >> (8 * (copy.Mki.size() - 1 - i)));
    }
    return true;
}

} // namespace

bool isWellKnownStaticPayloadNumber(std::int32_t number) noexcept {
    // The range test runs first, so the table is asked only about 0 to 34.
    return number >= 0 && number < 35 && krel::sdp::is_static_payload_type(number);
}

krel::optional<std::int32_t> parsePayloadNumber(krel::string_ref text) noexcept {
    // "0" passes, but "00" and "08" do not, so each number has a single spelling. matchFormats
    // relies on this when it turns a payload number back into text to find the peer's format
    // parameters.
    if (text.size() > 1 && text[0] == '0')
        return {};
    const auto value = parseDigits(text, 3);
    if (!value || *value > 127)
        return {};
    return static_cast<std::int32_t>(*value);
}

CodecPreference codecIdentifiers(const Settings::CodecList& codecs) {
    CodecPreference out;
    // A null entry is skipped as well, because dynamic_cast of a null pointer yields null.
    // Duplicates stay in the list and do no harm, as preferenceRank takes the first.
    for (const auto& codec : codecs)
        if (const auto* audio = dynamic_cast<const Bridge::IAudioCodecInfo*>(codec.get()))
            out.push_back(krel::string(audio->payloadNumber()));
    return out;
}

const Bridge::IAudioCodecInfo* findCodecByName(const AudioCodecList& registry, krel::string_ref name) noexcept {
    return findAudioCodec(registry, name);
}

const Bridge::IAudioCodecInfo* findCodecForEncoding(const AudioCodecList& registry, krel::string_ref name,
                                                    const CodecPreference& preference) noexcept {
    const Bridge::IAudioCodecInfo* best = nullptr;
    std::int32_t bestRank = -1;
    for (const auto& codec : registry) {
        if (!codec)
            continue;
        const krel::string_ref encoding = codec->encodingName();
        // Past the prefix test a differing size means the encoding is longer, so the index is in
        // range. The slash test makes "opus" match "opus/48000" but keeps "opus/480" from matching
        // it, since the next character there is "0".
        if (!startsWithNocase(encoding, name) || (encoding.size() != name.size() && encoding[name.size()] != '/'))
            continue;
        const std::int32_t rank = preferenceRank(preference, codec->payloadNumber());
        // The strict comparison keeps the codec found earlier in the registry when two share an
        // identifier.
        if (rank >= 0 && (best == nullptr || rank < bestRank)) {
            best = codec.get();
            bestRank = rank;
        }
    }
    return best;
}

TheirFormats theirFormatNames(const AudioCodecList& registry, const krel::sdp::media_description& theirs,
                              const CodecPreference& preference) {
    // The flag records that an rtpmap entry has settled this number, even when the name stayed
    // empty. A further entry for the number is then ignored.
    struct Position {
        std::int32_t number;
        krel::string name;
        bool handled = false;
    };
    // Holds the numbers in the order of the "m=" line, while the loops below run backwards and
    // fill in names. The output order comes from here, not from the order of naming.
    krel::array<Position> kept;
    for (const krel::string& format : theirs.formats) {
        const auto number = parsePayloadNumber(format.view());
        if (!number)
            continue;
        // A number listed twice names one payload; a second place would only duplicate its name.
        if (std::none_of(kept.begin(), kept.end(), [&](const Position& p) { return p.number == *number; }))
            kept.push_back(Position{*number, {}});
    }
    // The pointer refers into the array, which must not grow while it is in use; all positions are
    // added before the first lookup.
    const auto positionOf = [&](std::int32_t number) -> Position* {
        for (Position& p : kept)
            if (p.number == number)
                return &p;
        return nullptr;
    };

    TheirFormats out;
    // From the last to the first, so that for a name given to several payloads the first one's number
    // stays in the map.
    const auto& rtpmaps = theirs.attributes.rtpmap;
    // If 96 and 97 carry the same name in that order, 97 is stored first and 96 then replaces it
    // in the map. Both positions still receive the name.
    for (std::int32_t i = rtpmaps.size() - 1; i >= 0; --i) {
        const auto& entry = rtpmaps.entry_at(i);
        const auto number = parsePayloadNumber(entry.first.view());
        // Static numbers are left unhandled here, so the second loop names them from our own codec
        // whatever the peer's rtpmap says.
        if (!number || isWellKnownStaticPayloadNumber(*number))
            continue;
        // An rtpmap entry for a number that the "m=" line does not list is dropped.
        Position* position = positionOf(*number);
        if (position == nullptr || position->handled)
            continue;
        position->handled = true;
        krel::string name(cutBeforeSecondSlash(entry.second.view()));
        if (name.empty())
            continue;
        // The codec receives the name by reference and may change it, so both the position and the
        // map have to take it after this call. The key text is passed along to identify the
        // payload's attributes.
        if (const auto* codec = findCodecForEncoding(registry, name.view(), preference))
            codec->commonCodecInfoQualifyEncodingName(name, theirs, entry.first.view());
        position->name = name;
        out.Payloads.set(std::move(name), *number);
    }
    // Static payloads have no usable rtpmap at this point, so their number is turned into text and
    // looked up as a codec identifier: 0 becomes "0". This loop also runs backwards, so the
    // earlier position wins a shared name.
    for (std::int32_t i = kept.size() - 1; i >= 0; --i) {
        Position& position = kept[i];
        if (position.handled || !isWellKnownStaticPayloadNumber(position.number))
            continue;
        const krel::string text = decimal(position.number);
        if (const auto* codec = findAudioCodecByPayloadNumber(registry, text.view())) {
            position.name = krel::string(codec->encodingName());
            out.Payloads.set(krel::string(codec->encodingName()), position.number);
        }
    }
    // A position without a name is an unknown format and drops out here; the rest keep the order
    // of the "m=" line.
    for (Position& position : kept)
        if (!position.name.empty())
            out.Names.push_back(std::move(position.name));
    return out;
}

FormatMatch matchFormats(const AudioCodecList& codecs, const CodecPreference& order,
                         const krel::sdp::media_description& theirs, bool honorTheirCodecList,
                         const Settings::DtmfRfc2833& dtmf, CodecOptions& streamOptions) {
    FormatMatch out;
    TheirFormats formats = theirFormatNames(codecs, theirs, order);
    // The first codec that the peer also lists becomes the one we send, and later ones only join
    // Selected. The order of the calls therefore decides the codec: with PCMU (0) before PCMA (8)
    // in our order and a peer listing "8 0", our order sends PCMU and the peer's order sends PCMA.
    const auto add = [&](const Bridge::IAudioCodecInfo& codec) {
        const std::int32_t* payload = formats.Payloads.find(codec.encodingName());
        if (payload == nullptr)
            return;
        // The stored name is our codec's own encoding name rather than the peer's spelling.
        select(out.Selected, *payload, codec.encodingName());
        if (!out.hasCodec()) {
            out.PayloadType = *payload;
            out.Name = krel::string(codec.encodingName());
        }
    };
    if (!honorTheirCodecList) {
        for (const krel::string& identifier : order)
            if (const auto* codec = findAudioCodecByPayloadNumber(codecs, identifier.view()))
                add(*codec);
    } else {
        // The registry can hold codecs that the order list leaves out, so on this path the rank
        // test is what keeps them from being selected. The other path walks the order list itself
        // and needs no such test.
        for (const krel::string& name : formats.Names) {
            const auto* codec = findAudioCodec(codecs, name.view());
            // Only the whole name counts here: findAudioCodec would also take a name with a channel
            // count, which the naming has already cut.
            if (codec != nullptr && krel::equals_nocase(codec->encodingName(), name.view()) &&
                preferenceRank(order, codec->payloadNumber()) >= 0)
                add(*codec);
        }
    }

    if (dtmf.Enabled) {
        for (const TelephoneEventPayload& row : telephoneEventPayloads) {
            if (dtmf.NegotiateOnly8kHzClockRate && row.ClockRate != 8000)
                continue;
            const std::int32_t* payload = formats.Payloads.find(krel::string_ref(row.EncodingName));
            if (payload == nullptr)
                continue;
            // Telephone events join Selected but leave PayloadType alone, so hasCodec stays false
            // when they are the only common formats. Their order is that of the rows in the table.
            out.TelephoneEvents.push_back(TelephoneEvent{row.ClockRate, *payload});
            select(out.Selected, *payload, row.EncodingName);
        }
    }

    // Without a common codec the stream options stay exactly as the caller passed them.
    if (out.hasCodec()) {
        if (!streamOptions.AudioEnforceOurPacketTime)
            if (const auto ptime = Codec::Private::parseWholeInt32(theirs.attributes.ptime.view()); ptime && *ptime > 0)
                streamOptions.AudioPacketTimeInMilliSeconds = *ptime;
        // Selected also holds telephone events, so a name without a codec is simply passed over.
        // The temporary number text lives until the end of the call expression, which keeps its
        // view valid for the codec.
        for (const SelectedFormat& format : out.Selected)
            if (const auto* codec = findAudioCodec(codecs, format.Name.view()))
                codec->commonCodecInfoReadFormatParameters(streamOptions, theirs, decimal(format.PayloadType).view());
    }
    // The map is moved out last, because the codec and telephone-event lookups above still read
    // it.
    out.Payloads = std::move(formats.Payloads);
    return out;
}

void writeAnswerFormats(const AudioCodecList& registry, krel::sdp::media_description& ours,
                        const Settings::Sdp& sdp, const CodecOptions& options, krel::string_ref chosenName,
                        const SelectedFormats& negotiated) {
    krel::array<std::int32_t> written;
    for (const SelectedFormat& entry : negotiated) {
        const bool telephoneEvent = isTelephoneEvent(entry.Name.view());
        // Telephone events pass whatever the chosen codec is. With
        // IncludeAllAcceptableCodecsInAnswers off, an audio codec passes only if its name equals
        // the chosen one.
        if (!sdp.IncludeAllAcceptableCodecsInAnswers && !telephoneEvent &&
            !krel::equals_nocase(entry.Name.view(), chosenName))
            continue;
        // The range test also drops an entry still at its default of -1. The number is recorded
        // only after passing, so an entry filtered out above does not block a later one with the
        // same number.
        if (entry.PayloadType < 0 || entry.PayloadType > 127 ||
            std::find(written.begin(), written.end(), entry.PayloadType) != written.end())
            continue;
        written.push_back(entry.PayloadType);
        const krel::string number = decimal(entry.PayloadType);
        ours.formats.push_back(number);
        if (entry.PayloadType == 34 || sdp.IncludeRtpmapForWellKnownCodecs ||
            !isWellKnownStaticPayloadNumber(entry.PayloadType)) {
            // Cutting first means a name that already has a channel count does not end up with
            // two: "opus/48000" and "opus/48000/2" both become "opus/48000/2".
            krel::string rtpmap(cutBeforeSecondSlash(entry.Name.view()));
            // RFC 7587 section 7: Opus is always announced with two channels.
            if (startsWithNocase(rtpmap.view(), "opus/"))
                rtpmap.append(krel::string_ref("/2"));
            ours.attributes.rtpmap.set(number, std::move(rtpmap));
        }
        if (telephoneEvent)
            ours.attributes.fmtp.set(number, krel::string("0-15"));
        // The codec writes last, when the number, its rtpmap and any telephone-event range are
        // already in the description.
        if (const auto* codec = findCodecByName(registry, entry.Name.view()))
            codec->commonCodecInfoWriteFormatParameters(ours, number.view(), options);
    }
    if (krel::equals_nocase(ours.media.view(), "audio")) {
        // An unknown or empty chosen name finds no codec, and the packet time from the options is
        // then written unadjusted.
        const auto* chosen = findCodecByName(registry, chosenName);
        const std::int32_t ptime = chosen != nullptr
                                       ? chosen->commonCodecInfoAdjustPacketTime(options.AudioPacketTimeInMilliSeconds)
                                       : options.AudioPacketTimeInMilliSeconds;
        ours.attributes.ptime = decimal(ptime);
    }
}

namespace {

bool activePort(krel::string_ref port) noexcept {
    // Five digits are enough for 65535, and the range test drops the rest, such as "70000". Port
    // 0, which marks a disabled stream in SDP, is refused, as is a port with a count such as
    // "49170/2".
    const auto value = parseDigits(port, 5);
    return value && *value >= 1 && *value <= 65535;
}

bool inTransports(TransportSet transports, krel::string_ref protocol) noexcept {
    return std::any_of(transports.begin(), transports.end(),
                       [&](krel::string_ref t) { return krel::equals_nocase(t, protocol); });
}

template <class Accept>
std::int32_t findSection(const krel::sdp::session_description& description, krel::string_ref media,
                         TransportSet transports, Accept accept) noexcept {
    // The extra condition runs last, on sections that already match by name, transport and port.
    // When nothing matches the result equals the media count, so callers must compare it with the
    // size before using it as an index.
    for (std::int32_t i = 0; i < description.media.size(); ++i) {
        const krel::sdp::media_description& m = description.media[i];
        if (krel::equals_nocase(m.media.view(), media) && inTransports(transports, m.protocol.view()) &&
            activePort(m.port.view()) && accept(m))
            return i;
    }
    return description.media.size();
}

} // namespace

std::int32_t findMediaDescription(const krel::sdp::session_description& description, krel::string_ref media,
                                  TransportSet transports) noexcept {
    return findSection(description, media, transports, [](const krel::sdp::media_description&) { return true; });
}

std::int32_t findTextMessageMedia(const krel::sdp::session_description& description,
                                  TransportSet transports) noexcept {
    return findSection(description, "message", transports,
                       [](const krel::sdp::media_description& m) { return m.attributes.file.transfer_id.empty(); });
}

CryptoList makeLocalSdesCryptos(const Settings::Srtp::Sdes& sdes, RandomBytes random) {
    if (random == nullptr)
        random = &fillSecure;
    CryptoList out;
    for (const Settings::AlgorithmChoice& choice : sdes.CipherSuites) {
        if (!choice.Enabled)
            continue;
        // Unknown names and the "none" suite add no record, since a record needs key and salt
        // lengths to fill.
        const auto suite = krel::srtp::suite_from_name(choice.Identifier.view());
        if (!suite || *suite == krel::srtp::crypto_suite::none)
            continue;
        // The choice writes back over "the" record of a suite, so a suite listed twice gets one.
        if (std::any_of(out.begin(), out.end(), [&](const CryptoRecord& r) { return r.Suite == *suite; }))
            continue;
        const krel::srtp::suite_parameters parameters = krel::srtp::parameters_of(*suite);
        CryptoRecord record;
        record.Suite = *suite;
        // Every bit of the key and salt comes from the generator: a key whose top bit is always set
        // would have one bit less of strength than its length says.
        record.OurMasterKey.resize(parameters.master_key_length);
        record.OurMasterSalt.resize(parameters.master_salt_length);
        // The key is drawn before the salt, so a source that yields a fixed sequence gives
        // reproducible records only while this order holds.
        random(record.OurMasterKey.mutable_view());
        random(record.OurMasterSalt.mutable_view());
        out.push_back(std::move(record));
    }
    // Tags are given after the loop because disabled, unknown and repeated entries add no record.
    // Three choices with the second disabled give "1" and "2".
    for (std::int32_t i = 0; i < out.size(); ++i)
        out[i].Tag = decimal(i + 1);
    return out;
}

krel::optional<CryptoRecord> chooseSdesCrypto(CryptoList& local, krel::sdp::media_description& ours,
                                              const krel::sdp::media_description& theirs) {
    // Once the call is over, a tag that is not empty marks the record chosen for this medium.
    // Clearing all of them first removes the mark of an earlier exchange, even if no line passes
    // this time.
    for (CryptoRecord& record : local)
        record.Tag = krel::string();
    // The peer's order decides: the first acceptable line wins, whatever position its suite has in
    // our list.
    for (const krel::sdp::crypto& line : theirs.attributes.crypto) {
        CryptoRecord* ourRecord = nullptr;
        for (CryptoRecord& record : local)
            if (krel::srtp::suite_name(record.Suite) == line.suite.view())
                ourRecord = &record;
        if (ourRecord == nullptr)
            continue;
        // The copy starts from our key and salt with the suite's own parameters, not from what an
        // earlier exchange wrote back: a re-offer without an MKI, KDR or lifetime must not inherit
        // the previous line's, or our packets would carry an MKI the peer no longer expects.
        CryptoRecord copy;
        copy.Suite = ourRecord->Suite;
        copy.OurMasterKey = ourRecord->OurMasterKey;
        copy.OurMasterSalt = ourRecord->OurMasterSalt;
        // A refused line costs only the temporary copy; the local record is written after
        // acceptance, so our list and answer keep nothing of it.
        if (!acceptCryptoLine(copy, line))
            continue;

        // Copying the peer's line carries over its tag, suite, lifetime, MKI and session
        // parameters, so only the fields that must differ are replaced below.
        krel::sdp::crypto answer = line;
        krel::string keyAndSalt;
        // Key then salt, the same layout that acceptCryptoLine splits on the way in.
        for (unsigned char b : copy.OurMasterKey)
            keyAndSalt.push_back(static_cast<char>(b));
        for (unsigned char b : copy.OurMasterSalt)
            keyAndSalt.push_back(static_cast<char>(b));
        answer.key_parameters[0].key_and_salt = std::move(keyAndSalt);
        // Their FEC key is theirs: echoed back it would announce their key material as ours.
        answer.parameters.fec_key.clear();
        ours.attributes.crypto.push_back(std::move(answer));

        copy.Tag = line.tag;
        *ourRecord = copy;
        return copy;
    }
    return {};
}

SdesNegotiation negotiateMediaSdes(const Settings::Srtp& srtp, bool securedProfile, CryptoList& local,
                                   krel::sdp::media_description& ours, const krel::sdp::media_description& theirs) {
    SdesNegotiation out;
    // Returning here leaves the local tags and our description untouched, unlike a run in which no
    // line passes, which still clears the tags.
    if (srtp.Sdes_.Mode == Settings::SecurityMode::Disabled || (!securedProfile && !srtp.EnableOpportunisticSrtp))
        return out;
    out.Choice = chooseSdesCrypto(local, ours, theirs);
    // Without a choice the mode separates the two outcomes: Required gives Refused, any other mode
    // that reaches this point gives Unkeyed. Acting on a refusal is left to the caller.
    out.Outcome = out.Choice.has_value() ? SdesOutcome::Chosen
                  : srtp.Sdes_.Mode == Settings::SecurityMode::Required ? SdesOutcome::Refused
                                                                        : SdesOutcome::Unkeyed;
    return out;
}

NetworkSrtp::KeyMaterial keyMaterialOf(const CryptoRecord& record) {
    NetworkSrtp::KeyMaterial out;
    // The profile is the numeric value of the suite enumerator, so renumbering that enumeration
    // would change what is handed over.
    out.profile = static_cast<std::int32_t>(record.Suite);
    out.localMasterKey = record.OurMasterKey;
    out.localMasterSalt = record.OurMasterSalt;
    out.remoteMasterKey = record.TheirMasterKey;
    out.remoteMasterSalt = record.TheirMasterSalt;
    out.mki = record.Mki;
    // The signed conversions lose nothing for a negotiated record: its lifetimes are at most 2^48
    // and its key derivation rate at most 2^24.
    out.srtpLifetime = static_cast<std::int64_t>(record.SrtpLifetime);
    out.srtcpLifetime = static_cast<std::int64_t>(record.SrtcpLifetime);
    out.keyDerivationRate = static_cast<std::int64_t>(record.KeyDerivationRate);
    return out;
}

krel::string describeCrypto(const CryptoRecord& record) {
    // The mask has eight characters whatever the key length, and shows just whether a key is
    // present. Both texts are literals, so the returned view stays valid after the lambda ends.
    const auto masked = [](const krel::array<unsigned char>& bytes) {
        return krel::string_ref(bytes.empty() ? "(none)" : "********");
    };
    krel::string out("tag=");
    out.append(record.Tag.view());
    out.append(krel::string_ref(" suite="));
    out.append(krel::srtp::suite_name(record.Suite));
    out.append(krel::string_ref(" key="));
    out.append(masked(record.OurMasterKey));
    out.append(krel::string_ref(" theirKey="));
    out.append(masked(record.TheirMasterKey));
    out.append(krel::string_ref(" mki="));
    // The MKI appears as its byte count, so 0 here means that packets carry none.
    out.append(decimal(record.Mki.size()).view());
    out.append(krel::string_ref(" bytes lifetime="));
    out.append(decimalUnsigned(record.SrtpLifetime).view());
    out.append(krel::string_ref("/"));
    out.append(decimalUnsigned(record.SrtcpLifetime).view());
    out.append(krel::string_ref(" kdr="));
    out.append(decimalUnsigned(record.KeyDerivationRate).view());
    return out;
}

} // namespace Rtp::Private::SessionFormats
