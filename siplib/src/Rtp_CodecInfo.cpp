#include "Rtp_CodecInfo.h"

#include <utility>

#include "Rtp_CodecInfo_p.h"
#include "Rtp_Codec_AmrWb.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Opus.h"
#include "Rtp_Settings_p.h"
#include "krel_convert.h"
#include "krel_integer_text.h"
#include "krel_mime.h"
#include "krel_number_text.h"
#include "krel_sdp.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace Codec::Private {

PeerFormat::PeerFormat(const krel::sdp::media_description& media, krel::string_ref payloadNumber)
    : _text(media.format_descriptor(payloadNumber)) {
    krel::mime::content_type type;
    if (_text.empty() || !type.parse(_text.view()))
        return;
    // The content-type reader lets a later parameter of a name replace an earlier one; the codecs
    // read the first, so the parameters are taken from the text itself. Views stay valid: _text is
    // not changed after this.
    const krel::string_ref text = _text.view();
    std::int32_t at = 0;
    while (at < text.size() && text[at] != ';')
        ++at;
    const krel::string_ref head = krel::trim_right(text.sub(0, at));
    std::int32_t slash = 0;
    while (slash < head.size() && head[slash] != '/')
        ++slash;
    _type = head.sub(0, slash);
    _subtype = head.sub(slash + 1);
    while (at < text.size()) {
        const std::int32_t start = ++at;
        while (at < text.size() && text[at] != ';')
            ++at;
        krel::name_value_ref pair;
        if (krel::parse_name_value(pair, text.sub(start, at - start), '=', true))
            _parameters.push_back(pair);
    }
}

bool PeerFormat::isAudio(krel::string_ref subtype) const noexcept {
    return krel::equals_nocase(_type, "audio") && krel::equals_nocase(_subtype, subtype);
}

krel::optional<krel::string_ref> PeerFormat::parameter(krel::string_ref name) const noexcept {
    for (const auto& p : _parameters)
        if (krel::equals_nocase(p.first, name))
            return p.second;
    return {};
}

bool PeerFormat::parameterIs(krel::string_ref name, krel::string_ref value) const noexcept {
    const krel::optional<krel::string_ref> found = parameter(name);
    return found.has_value() && *found == value;
}

krel::optional<std::int32_t> parseWholeInt32(krel::string_ref text) noexcept {
    std::int64_t value = 0;
    krel::string_ref rest;
    if (!krel::parse_decimal_integer(value, INT32_MIN, INT32_MAX, text, &rest) || !rest.empty())
        return {};
    return static_cast<std::int32_t>(value);
}

void setFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber, krel::string_ref fmtp) {
    media.attributes.fmtp.set(krel::string(payloadNumber), krel::string(fmtp));
}

} // namespace Codec::Private

namespace Bridge {

IAudioEncoder::~IAudioEncoder() = default;
IAudioDecoder::~IAudioDecoder() = default;

bool IAudioDecoder::audioDecoderDecode(std::span<std::int16_t>) {
    return false;
}

std::int32_t IAudioDecoder::audioDecoderFrameSizeFromNextOne(std::span<const std::uint8_t>) {
    return 0;
}

bool IAudioDecoder::audioDecoderDecodeLostPacketFromNextOne(std::span<std::int16_t>, std::span<const std::uint8_t>) {
    return false;
}

namespace {

const char* mediaKindName(MediaKind kind) noexcept {
    switch (kind) {
    case MediaKind::Unspecified:
        return "Unspecified";
    case MediaKind::Audio:
        return "Audio";
    case MediaKind::Video:
        return "Video";
    }
    return "!!!";
}

void setWide(krel::xml::tree& node, const char* name, krel::array_const_ref<char16_t> text) {
    krel::string utf8;
    krel::convert::append_utf16_as_utf8(utf8, text);
    Private::SettingsXml::setText(node, name, utf8.view());
}

} // namespace

void CodecDescription::writeXml(krel::xml::tree& codec) const {
    using namespace Private::SettingsXml;
    setText(codec, "Media", krel::string_ref(mediaKindName(Media)));
    setWide(codec, "DisplayName", DisplayName.view());
    setWide(codec, "DisplayNameShort", DisplayNameShort.view());
    setInt(codec, "BitsPerSecond", BitsPerSecond);
    setText(codec, "PayloadNumber", PayloadNumber.view());
    if (Media == MediaKind::Audio)
        setInt(append(codec, "AudioInfo"), "SampleRateInHertz", SampleRateInHertz);
    else if (Media == MediaKind::Video)
        append(codec, "VideoInfo");
}

std::int32_t clockRateOfEncodingName(krel::string_ref encodingName) noexcept {
    std::int32_t slash = 0;
    while (slash < encodingName.size() && encodingName[slash] != '/')
        ++slash;
    if (slash == encodingName.size())
        return 0;
    return Codec::Private::parseWholeInt32(encodingName.sub(slash + 1)).value_or(0);
}

IAudioCodecInfo::IAudioCodecInfo(const char16_t* displayName, const char16_t* shortDisplayName,
                                 const char* encodingName, const char* payloadNumber, std::int32_t bitsPerSecond,
                                 std::int32_t sampleRate)
    : _displayName(krel::array_const_ref<char16_t>(displayName)),
      _shortDisplayName(krel::array_const_ref<char16_t>(shortDisplayName)), _encodingName(encodingName),
      _payloadNumber(payloadNumber), _bitsPerSecond(bitsPerSecond),
      _clockRate(clockRateOfEncodingName(krel::string_ref(encodingName))), _sampleRate(sampleRate) {}

IAudioCodecInfo::~IAudioCodecInfo() = default;

CodecDescription IAudioCodecInfo::description() const {
    CodecDescription d;
    d.Media = MediaKind::Audio;
    d.DisplayName = krel::array<char16_t>(_displayName.view());
    d.DisplayNameShort = krel::array<char16_t>(_shortDisplayName.view());
    d.BitsPerSecond = _bitsPerSecond;
    d.PayloadNumber = krel::string(_payloadNumber.view());
    d.SampleRateInHertz = _sampleRate;
    return d;
}

void IAudioCodecInfo::writeXml(krel::xml::tree& codec) const {
    description().writeXml(codec);
}

void IAudioCodecInfo::commonCodecInfoWriteFormatParameters(krel::sdp::media_description&, krel::string_ref,
                                                           const MediaParameters&) const {}

void IAudioCodecInfo::commonCodecInfoReadFormatParameters(MediaParameters&, const krel::sdp::media_description&,
                                                          krel::string_ref) const {}

void IAudioCodecInfo::commonCodecInfoQualifyEncodingName(krel::string&, const krel::sdp::media_description&,
                                                         krel::string_ref) const {}

std::int32_t IAudioCodecInfo::commonCodecInfoAdjustPacketTime(std::int32_t milliseconds) const {
    return milliseconds;
}

krel::string IAudioCodecInfo::commonCodecInfoEncoderKey(const MediaParameters& parameters) const {
    krel::decimal_text digits;
    krel::append_int(digits, parameters.AudioPacketTimeInMilliSeconds);
    krel::string key(digits.view());
    key.push_back('/');
    key.push_back(parameters.AudioEnforceOurPacketTime ? '1' : '0');
    return key;
}

std::int32_t IAudioCodecInfo::audioCodecInfoSampleRate(const MediaParameters&) const {
    return _sampleRate;
}

} // namespace Bridge

namespace {

// The name and rate of an rtpmap text: a channel count after a second "/" is not part of the
// encoding name a codec list holds.
krel::string_ref nameAndRate(krel::string_ref rtpmap) noexcept {
    std::int32_t slashes = 0;
    for (std::int32_t i = 0; i < rtpmap.size(); ++i)
        if (rtpmap[i] == '/' && ++slashes == 2)
            return rtpmap.sub(0, i);
    return rtpmap;
}

} // namespace

const Bridge::IAudioCodecInfo* findAudioCodec(const AudioCodecList& codecs, krel::string_ref encodingName) noexcept {
    const krel::string_ref wanted = nameAndRate(encodingName);
    for (const auto& codec : codecs)
        if (codec && krel::equals_nocase(codec->encodingName(), wanted))
            return codec.get();
    return nullptr;
}

const Bridge::IAudioCodecInfo* findAudioCodecByPayloadNumber(const AudioCodecList& codecs,
                                                             krel::string_ref payloadNumber) noexcept {
    for (const auto& codec : codecs)
        if (codec && codec->payloadNumber() == payloadNumber)
            return codec.get();
    return nullptr;
}

krel::string audioEncoderKey(const AudioCodecList& codecs, krel::string_ref encodingName,
                             const MediaParameters& parameters) {
    krel::string key;
    for (char c : encodingName)
        key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (const Bridge::IAudioCodecInfo* codec = findAudioCodec(codecs, encodingName)) {
        key.push_back('/');
        key.append(codec->commonCodecInfoEncoderKey(parameters).view());
    }
    return key;
}

namespace Codec {

krel::shared_ptr<const Bridge::IAudioCodecInfo> createAudioCodecInfo(std::int32_t payloadNumber) {
    switch (payloadNumber) {
    case 0:
        return krel::make_shared<PCMU::Info>();
    case 3:
        return krel::make_shared<GSM::Info>();
    case 8:
        return krel::make_shared<PCMA::Info>();
    case 9:
        return krel::make_shared<G722::Info>();
    case 18:
        return krel::make_shared<G729a::Info>();
    case 102:
        return krel::make_shared<ILBCA::Info>();
    case 103:
        return krel::make_shared<Opus::Info>();
    case 107:
        return krel::make_shared<Amrwb::Info>();
    default:
        return {};
    }
}

AudioCodecList createAudioCodecList(std::span<const std::int32_t> payloadNumbers) {
    AudioCodecList list;
    for (std::int32_t number : payloadNumbers)
        if (auto codec = createAudioCodecInfo(number))
            list.push_back(std::move(codec));
    return list;
}

} // namespace Codec

} // namespace Rtp
