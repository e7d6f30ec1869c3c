#pragma once

// The format-level and SDES steps of the RTP session's offer/answer: naming the formats of a peer's
// media description, choosing the codec we send and the formats and telephone events in play,
// writing the formats of our answer, and the SDES crypto negotiation of one medium (RFC 4568) with
// the session's local crypto list. The session wraps these; they take every input as a parameter and
// return plain records, so that they can be driven without a session.
//
// The peer's description is hostile. Payload numbers are taken only as canonical decimal texts from
// 0 to 127, each number once (a repeated one in the "m=" line is ignored after its first place);
// rtpmap entries of well-known static numbers never rename them; a crypto line with an unknown suite,
// a tag that is not 1 to 9 digits, more or fewer than one key, key material of the wrong length, a
// lifetime, KDR or MKI out of range, or an MKI value that does not fit its length is refused and the
// next line tried. Nothing here fails loudly on peer input and nothing is logged: the key material
// never leaves these records except into our own a=crypto line and the SRTP key hand-over, and
// describeCrypto shows a record with its keys masked.
//
// Codecs are the media layer's audio codec descriptors (Rtp_CodecInfo.h). A codec's identifier is
// its default payload number text, the name the `Codecs` order lists use; codecIdentifiers turns the
// settings' codec list into that order.
//
// Plain functions over the caller's records: any thread, no shared state. The local crypto list is
// the one thing that draws randomness, from the secure generator unless the caller gives a source.

#include <cstdint>

#include "Rtp_CodecInfo.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_Settings.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_srtp_crypto_suites.h"
#include "krel_string.h"

namespace Rtp::Private::SessionFormats {

// Codec identifiers in order of preference.
using CodecPreference = krel::array<krel::string>;

// Format name ("PCMU/8000", "opus/48000") to the peer's payload number, names ordered and looked up
// ignoring ASCII case.
using PayloadMap = krel::array_map<krel::string, std::int32_t, krel::sdp::nocase_compare>;

// One negotiated format.
struct SelectedFormat {
    std::int32_t PayloadType = -1;
    krel::string Name;
    friend bool operator==(const SelectedFormat& a, const SelectedFormat& b) noexcept {
        return a.PayloadType == b.PayloadType && a.Name.view() == b.Name.view();
    }
};
// In order of selection; a payload type occurs at most once.
using SelectedFormats = krel::array<SelectedFormat>;

// One telephone-event payload (RFC 4733) of the peer.
struct TelephoneEvent {
    std::int32_t ClockRate = 0;
    std::int32_t PayloadType = -1;
    friend bool operator==(const TelephoneEvent&, const TelephoneEvent&) = default;
};

// The peer's formats: the names in the order of its "m=" line (unknown formats left out) and the
// name-to-payload map.
struct TheirFormats {
    krel::array<krel::string> Names;
    PayloadMap Payloads;
};

// The numbers of the static payload table: 0 and 3 to 18, 25, 26, 28 and 31 to 34.
bool isWellKnownStaticPayloadNumber(std::int32_t number) noexcept;
// A payload number of a peer: a decimal text from 0 to 127 without sign, blanks or leading zeros.
krel::optional<std::int32_t> parsePayloadNumber(krel::string_ref text) noexcept;

// The identifiers of the audio codecs of a settings codec list, in order; entries that are not
// audio codecs are skipped.
CodecPreference codecIdentifiers(const Settings::CodecList& codecs);

// The first codec whose encoding name equals `name` ignoring ASCII case (a channel count after a
// second "/" is ignored), or null.
const Bridge::IAudioCodecInfo* findCodecByName(const AudioCodecList& registry, krel::string_ref name) noexcept;
// Among the codecs whose encoding name is `name` ignoring case, or begins with it and continues with
// "/", the one whose identifier comes first in the preference; a codec not in it is never chosen.
// Null when none qualifies.
const Bridge::IAudioCodecInfo* findCodecForEncoding(const AudioCodecList& registry, krel::string_ref name,
                                                    const CodecPreference& preference) noexcept;

// Names the peer's formats. Dynamic payloads are named by their rtpmap ("opus/48000/2" gives
// "opus/48000") and, when a preferred codec of that encoding exists, as the codec qualifies them (a
// mode we cannot decode gets a name no codec has); static payloads by our codec of that number. A
// dynamic payload without rtpmap, a static one we have no codec for and malformed numbers are left out.
TheirFormats theirFormatNames(const AudioCodecList& registry, const krel::sdp::media_description& theirs,
                              const CodecPreference& preference);

// What the format matching of one medium chose.
struct FormatMatch {
    // The codec we send, or -1 and an empty name when no codec is common.
    std::int32_t PayloadType = -1;
    krel::string Name;
    SelectedFormats Selected;
    // Ascending clock rate, each once.
    krel::array<TelephoneEvent> TelephoneEvents;
    // The peer's whole map, the stream's negotiated payload map.
    PayloadMap Payloads;

    bool hasCodec() const noexcept { return PayloadType >= 0; }
};

// Matches the peer's medium against our codecs in the order list (ours, or the peer's order when
// `honorTheirCodecList`), adds the telephone events `dtmf` allows, and when a codec is chosen narrows
// `streamOptions`: the peer's ptime (unless AudioEnforceOurPacketTime) and every selected codec's
// reading of the peer's format parameters. Telephone events alone choose no codec.
FormatMatch matchFormats(const AudioCodecList& codecs, const CodecPreference& order,
                         const krel::sdp::media_description& theirs, bool honorTheirCodecList,
                         const Settings::DtmfRfc2833& dtmf, CodecOptions& streamOptions);

// Writes the formats of our answer into `ours`: per negotiated entry (only the chosen codec and
// telephone events unless IncludeAllAcceptableCodecsInAnswers) the payload number, its rtpmap (for a
// dynamic number, for 34, or for every number with IncludeRtpmapForWellKnownCodecs; Opus with "/2"),
// "0-15" as a telephone event's fmtp, and the codec's own attributes; then an audio description's
// ptime as the chosen codec announces AudioPacketTimeInMilliSeconds. Entries outside 0 to 127 or
// repeating a number already written are skipped.
void writeAnswerFormats(const AudioCodecList& registry, krel::sdp::media_description& ours,
                        const Settings::Sdp& sdp, const CodecOptions& options, krel::string_ref chosenName,
                        const SelectedFormats& negotiated);

// The transports a media description may use ("RTP/AVP", "RTP/SAVPF", ...), compared ignoring case.
using TransportSet = krel::array_const_ref<krel::string_ref>;

// The index of the first media description with that media name (ignoring case), a transport of the
// set and an active port (a decimal number from 1 to 65535 and nothing else); the number of media
// descriptions when there is none.
std::int32_t findMediaDescription(const krel::sdp::session_description& description, krel::string_ref media,
                                  TransportSet transports) noexcept;
// The same for the text-message section: a "message" description that is no file transfer (no
// file-transfer-id).
std::int32_t findTextMessageMedia(const krel::sdp::session_description& description,
                                  TransportSet transports) noexcept;

// One SDES crypto context: ours and, once negotiated, the peer's keys with the parameters of the line
// chosen. Keys and salts are arrays that wipe their bytes when freed.
struct CryptoRecord {
    krel::string Tag;
    krel::srtp::crypto_suite Suite = krel::srtp::crypto_suite::none;
    krel::array<unsigned char> OurMasterKey;
    krel::array<unsigned char> OurMasterSalt;
    krel::array<unsigned char> TheirMasterKey;
    krel::array<unsigned char> TheirMasterSalt;
    // 0 to 8 bytes, the MKI value big-endian in its negotiated length; empty: packets carry none.
    krel::array<unsigned char> Mki;
    std::uint64_t SrtpLifetime = std::uint64_t{1} << 48;
    std::uint64_t SrtcpLifetime = std::uint64_t{1} << 31;
    std::uint64_t KeyDerivationRate = 0; // 0: keys derived once
};
using CryptoList = krel::array<CryptoRecord>;

// Fills its range with random bytes.
using RandomBytes = void (*)(krel::array_ref<unsigned char> out);

// The session's local SDES list: a record per enabled entry of `sdes.CipherSuites` that names a known
// suite (ignoring case; a suite listed twice counts once), in list order, tagged "1", "2", ... without
// gaps, with a master key and salt of the suite's lengths filled wholly from `random` (the secure
// generator by default), lifetimes 2^48 and 2^31, no KDR and no MKI.
CryptoList makeLocalSdesCryptos(const Settings::Srtp::Sdes& sdes, RandomBytes random = nullptr);

// The SDES choice of one medium. Empties every local tag; takes the first of the peer's a=crypto lines
// that passes every check (see the file comment); adds our line to `ours` (their tag, suite, key
// parameters and session parameters with our key and salt in place of theirs, and without their
// FEC_KEY); writes the chosen
// record, which carries their tag, keys, lifetimes, KDR and MKI, back over the local record of its
// suite and returns it. Each choice starts from our key and salt with the suite's default lifetimes,
// no KDR and no MKI, whatever an earlier choice wrote back. Nothing when no line passes (`ours` and the list then unchanged but for the
// tags).
krel::optional<CryptoRecord> chooseSdesCrypto(CryptoList& local, krel::sdp::media_description& ours,
                                              const krel::sdp::media_description& theirs);

// How SDES ended for one medium.
enum class SdesOutcome : std::int32_t {
    NotRun = 0,  // mode Disabled, or a plain RTP/AVP profile without opportunistic SRTP
    Chosen = 1,  // Choice holds the record
    Unkeyed = 2, // no line passed and the mode is Best Effort: the medium goes on without SDES
    Refused = 3, // no line passed and the mode is Required: "No common cipher suites via SDES."
};
struct SdesNegotiation {
    SdesOutcome Outcome = SdesOutcome::NotRun;
    krel::optional<CryptoRecord> Choice;
};
// Runs chooseSdesCrypto when the direction's `Sdes` mode is not Disabled and the medium's profile is
// secure (`securedProfile`, RTP/SAVP[F]) or EnableOpportunisticSrtp is on.
SdesNegotiation negotiateMediaSdes(const Settings::Srtp& srtp, bool securedProfile, CryptoList& local,
                                   krel::sdp::media_description& ours, const krel::sdp::media_description& theirs);

// The SRTP key hand-over of a chosen record, the MKI in its negotiated length included.
NetworkSrtp::KeyMaterial keyMaterialOf(const CryptoRecord& record);

// "tag=1 suite=AES_CM_128_HMAC_SHA1_80 key=******** theirKey=******** mki=2 bytes lifetime=..." for
// the log: lengths and parameters, never key or salt bytes.
krel::string describeCrypto(const CryptoRecord& record);

} // namespace Rtp::Private::SessionFormats
