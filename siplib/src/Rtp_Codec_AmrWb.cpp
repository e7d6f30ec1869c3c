#include "Rtp_Codec_AmrWb.h"

#include <algorithm>

#include "Rtp_CodecInfo_p.h"
#include "codecs/amrwb/amrwb_core.h"
#include "codecs/amrwb/amrwb_frame.h"
#include "krel_sdp.h"

namespace Rtp::Codec::Amrwb {

namespace {

// We always send 23.85 kbit/s.
constexpr std::int16_t sendMode = 8;
constexpr std::int32_t maximumPacketTime = 200;

std::int32_t speechBytes(std::uint8_t header) noexcept {
    return (Codecs::amrwbFrameBits(header) + 7) / 8;
}

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) noexcept : _bytes(bytes) {}
    std::size_t remaining() const noexcept { return _bytes.size() * 8 - _position; }
    std::uint32_t read(std::int32_t count) noexcept {
        std::uint32_t value = 0;
        for (std::int32_t i = 0; i < count; ++i, ++_position)
            value = (value << 1) | ((_bytes[_position / 8] >> (7 - _position % 8)) & 1u);
        return value;
    }

private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _position = 0;
};

class BitWriter {
public:
    explicit BitWriter(std::span<std::uint8_t> bytes) noexcept : _bytes(bytes) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    }
    void write(std::uint32_t value, std::int32_t count) noexcept {
        for (std::int32_t i = count - 1; i >= 0; --i, ++_position)
            if ((value >> i) & 1u)
                _bytes[_position / 8] = static_cast<std::uint8_t>(_bytes[_position / 8] | (0x80u >> (_position % 8)));
    }
    std::size_t bytesWritten() const noexcept { return (_position + 7) / 8; }

private:
    std::span<std::uint8_t> _bytes;
    std::size_t _position = 0;
};

// The 6-bit entries (octet-aligned: the whole bytes) of the table of contents, up to and including
// the first with its F bit clear. 0 when the table runs off the end or has more than 10 entries.
template <class Reader> std::int32_t readTableOfContents(Reader&& next, std::array<std::uint8_t, maximumFramesPerPacket>& toc) {
    for (std::int32_t count = 0; count < maximumFramesPerPacket; ++count) {
        std::int32_t entry = next();
        if (entry < 0)
            return 0;
        toc[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(entry);
        if ((entry & 0x80) == 0)
            return count + 1;
    }
    return 0;
}

std::int32_t tableOfContents(std::span<const std::uint8_t> payload, bool octetAligned,
                             std::array<std::uint8_t, maximumFramesPerPacket>& toc, std::size_t& speechStart) noexcept {
    if (octetAligned) {
        if (payload.size() < 2)
            return 0;
        std::size_t at = 1;
        const std::int32_t count = readTableOfContents(
            [&]() -> std::int32_t { return at < payload.size() ? payload[at++] : -1; }, toc);
        speechStart = at * 8;
        return count;
    }
    BitReader reader(payload);
    if (reader.remaining() < 4)
        return 0;
    reader.read(4);
    std::size_t used = 4;
    // Entries are held as storage-form headers with F in bit 7: F FT Q shifted into bits 7..2.
    const std::int32_t count = readTableOfContents(
        [&]() -> std::int32_t {
            if (reader.remaining() < 6)
                return -1;
            used += 6;
            return static_cast<std::int32_t>(reader.read(6) << 2);
        },
        toc);
    speechStart = used;
    return count;
}

} // namespace

std::int32_t StorageFrame::size() const noexcept {
    return 1 + speechBytes(bytes[0]);
}

std::int32_t countFrames(std::span<const std::uint8_t> payload, bool octetAligned) noexcept {
    std::array<std::uint8_t, maximumFramesPerPacket> toc{};
    std::size_t speechStart = 0;
    return tableOfContents(payload, octetAligned, toc, speechStart);
}

std::int32_t unpackPayload(std::span<const std::uint8_t> payload, bool octetAligned, Payload& out) noexcept {
    out.frameCount = 0;
    std::array<std::uint8_t, maximumFramesPerPacket> toc{};
    std::size_t speechStart = 0;
    const std::int32_t count = tableOfContents(payload, octetAligned, toc, speechStart);
    if (count == 0)
        return 0;
    out.codecModeRequest = static_cast<std::uint8_t>(payload[0] >> 4);
    BitReader reader(payload);
    reader.read(static_cast<std::int32_t>(speechStart));
    for (std::int32_t i = 0; i < count; ++i) {
        StorageFrame& frame = out.frames[static_cast<std::size_t>(i)];
        frame.bytes.fill(0);
        const std::uint8_t header = static_cast<std::uint8_t>(toc[static_cast<std::size_t>(i)] & 0x7F);
        frame.bytes[0] = header;
        const std::int32_t bits = Codecs::amrwbFrameBits(header);
        // Octet-aligned frames take whole bytes, padding included.
        const std::int32_t taken = octetAligned ? speechBytes(header) * 8 : bits;
        if (bits > maximumFrameBits || reader.remaining() < static_cast<std::size_t>(taken))
            break;
        for (std::int32_t b = 0; b < taken; ++b)
            if (reader.read(1))
                frame.bytes[static_cast<std::size_t>(1 + b / 8)] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
        out.frameCount = i + 1;
    }
    return count;
}

std::int32_t packPayload(const Payload& payload, bool octetAligned, std::span<std::uint8_t> out) noexcept {
    const std::int32_t n = payload.frameCount;
    if (n < 1 || n > maximumFramesPerPacket)
        return 0;
    std::size_t bits = octetAligned ? 8 + 8 * static_cast<std::size_t>(n) : 4 + 6 * static_cast<std::size_t>(n);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t header = payload.frames[static_cast<std::size_t>(i)].bytes[0];
        bits += octetAligned ? 8 * static_cast<std::size_t>(speechBytes(header))
                             : static_cast<std::size_t>(Codecs::amrwbFrameBits(header));
    }
    const std::size_t length = (bits + 7) / 8;
    if (length > out.size())
        return 0;
    BitWriter writer(out.first(length));
    writer.write(payload.codecModeRequest & 0x0Fu, 4);
    if (octetAligned)
        writer.write(0, 4);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t header = payload.frames[static_cast<std::size_t>(i)].bytes[0];
        const std::uint32_t follows = i + 1 < n ? 1u : 0u;
        if (octetAligned)
            writer.write((follows << 7) | (header & 0x7Fu), 8);
        else
            writer.write((follows << 5) | ((header >> 2) & 0x1Fu), 6);
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const StorageFrame& frame = payload.frames[static_cast<std::size_t>(i)];
        const std::int32_t frameBits = octetAligned ? speechBytes(frame.bytes[0]) * 8 : Codecs::amrwbFrameBits(frame.bytes[0]);
        for (std::int32_t b = 0; b < frameBits; ++b)
            writer.write((frame.bytes[static_cast<std::size_t>(1 + b / 8)] >> (7 - b % 8)) & 1u, 1);
    }
    return static_cast<std::int32_t>(length);
}

class Encoder final : public Bridge::IAudioEncoder {
public:
    Encoder(std::int32_t frames, bool octetAligned)
        : IAudioEncoder(frames * frameSamples, frames * 70 + 1), _frames(frames), _octetAligned(octetAligned) {}

    // The copy starts a new core state.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<Encoder>(_frames, _octetAligned);
    }

    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!_core.valid() || pcm.size() < static_cast<std::size_t>(frameSize()) ||
            payload.size() < static_cast<std::size_t>(maximumPayloadSize()))
            return 0;
        _work.codecModeRequest = 15;
        _work.frameCount = _frames;
        for (std::int32_t f = 0; f < _frames; ++f) {
            // The core clears the two low bits of its input in place.
            std::array<std::int16_t, Codecs::amrwb_frame_samples> samples;
            std::copy_n(pcm.data() + f * frameSamples, frameSamples, samples.data());
            StorageFrame& frame = _work.frames[static_cast<std::size_t>(f)];
            frame.bytes.fill(0);
            _core.encode(std::span<std::uint8_t, Codecs::amrwb_max_frame_bytes>(frame.bytes.data(),
                                                                                Codecs::amrwb_max_frame_bytes),
                         samples, sendMode, 0);
        }
        return packPayload(_work, _octetAligned, payload.first(static_cast<std::size_t>(maximumPayloadSize())));
    }

private:
    std::int32_t _frames;
    bool _octetAligned;
    Codecs::AmrwbEncoderCore _core;
    Payload _work;
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    explicit Decoder(bool octetAligned) : _octetAligned(octetAligned) {}

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        if (!_core.valid())
            return 0;
        return countFrames(payload, _octetAligned) * frameSamples;
    }

    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        for (std::size_t at = 0; at + frameSamples <= pcm.size(); at += frameSamples)
            _core.decode(pcm.subspan(at).first<Codecs::amrwb_frame_samples>(), {},
                         static_cast<int>(Codecs::amrwb_indication::lost));
        return true;
    }

    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        if (!_core.valid())
            return 0;
        const std::int32_t entries = unpackPayload(payload, _octetAligned, _scratch);
        const std::int32_t n = entries * frameSamples;
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        std::int32_t decoded = 0;
        for (; decoded < _scratch.frameCount; ++decoded) {
            StorageFrame& frame = _scratch.frames[static_cast<std::size_t>(decoded)];
            const std::int32_t size = frame.size();
            const int consumed =
                _core.decode(pcm.subspan(static_cast<std::size_t>(decoded * frameSamples)).first<Codecs::amrwb_frame_samples>(),
                             std::span<std::uint8_t>(frame.bytes.data(), static_cast<std::size_t>(size)),
                             static_cast<int>(Codecs::amrwb_indication::good));
            if (consumed != size)
                break;
        }
        // Samples of frames that could not be decoded are silence rather than what the buffer held.
        std::fill(pcm.begin() + decoded * frameSamples, pcm.begin() + n, std::int16_t{0});
        return n;
    }

private:
    Codecs::AmrwbDecoderCore _core;
    bool _octetAligned;
    Payload _scratch;
};

CommonInfo::CommonInfo() : IAudioCodecInfo(u"AMR-WB (G.722.2)", u"AMR-WB", "AMR-WB/16000", "107", 47700, 16000) {}

void CommonInfo::commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media,
                                                      krel::string_ref payloadNumber,
                                                      const MediaParameters& parameters) const {
    Private::setFormatParameters(media, payloadNumber,
                                 parameters.AmrwbOctetAlign ? "octet-align=1;max-red=0" : "octet-align=0;max-red=0");
}

void CommonInfo::commonCodecInfoReadFormatParameters(MediaParameters& parameters,
                                                     const krel::sdp::media_description& media,
                                                     krel::string_ref payloadNumber) const {
    const Private::PeerFormat format(media, payloadNumber);
    if (!format.isAudio("AMR-WB"))
        return;
    // The peer's form is adopted, not combined with ours: both directions use one form.
    parameters.AmrwbOctetAlign = format.parameterIs("octet-align", "1");
}

void CommonInfo::commonCodecInfoQualifyEncodingName(krel::string& name, const krel::sdp::media_description& media,
                                                    krel::string_ref payloadNumber) const {
    const Private::PeerFormat format(media, payloadNumber);
    if (format.isAudio("AMR-WB")) {
        const auto differs = [&](const char* parameter, const char* supported) {
            const auto value = format.parameter(parameter);
            return value.has_value() && *value != krel::string_ref(supported);
        };
        if (differs("mode-set", "0,1,2,3,4,5,6,7,8") || differs("crc", "0") || differs("robust-sorting", "0") ||
            format.parameter("interleaving").has_value()) {
            name.append(krel::string_ref("/Unsupported"));
            return;
        }
    }
    name = krel::string(encodingName());
}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    const std::int32_t packetTime = std::min(parameters.AudioPacketTimeInMilliSeconds, maximumPacketTime);
    return std::make_unique<Encoder>(std::max(1, packetTime / 20), parameters.AmrwbOctetAlign);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters& parameters) const {
    return std::make_unique<Decoder>(parameters.AmrwbOctetAlign);
}

} // namespace Rtp::Codec::Amrwb
