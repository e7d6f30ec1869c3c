#include "AudioFileSources.h"

#include "Mp3Decoder.h"

#include "krel_exception.h"
#include "krel_optional.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace Player {

namespace {

std::uint32_t le32(const unsigned char* p) noexcept {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t be32(const unsigned char* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint64_t be64(const unsigned char* p) noexcept {
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}
// The 28-bit "synchsafe" integer of ID3v2: four 7-bit groups, most significant first.
std::int64_t synchsafe(const unsigned char* p) noexcept {
    return (std::int64_t(p[0] & 0x7F) << 21) | (std::int64_t(p[1] & 0x7F) << 14) | (std::int64_t(p[2] & 0x7F) << 7) |
           std::int64_t(p[3] & 0x7F);
}

} // namespace

// ---- PayloadFileSource ----

PayloadFileSource::PayloadFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop)
    : _reader(std::move(reader)), _totalSize(totalSize < 0 ? 0 : totalSize), _loop(loop) {
    if (_reader)
        _seekable = _reader.as_seekable();
}

std::int32_t PayloadFileSource::readSome(unsigned char* buffer, std::int32_t count) {
    if (!_reader || count <= 0)
        return 0;
    try {
        const std::int32_t n = _reader.read({buffer, count});
        return n < 0 ? 0 : std::min(n, count);
    } catch (const krel::exception&) {
        return 0;
    }
}

bool PayloadFileSource::readExact(unsigned char* buffer, std::int32_t count) {
    std::int32_t got = 0;
    while (got < count) {
        const std::int32_t n = readSome(buffer + got, count - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

bool PayloadFileSource::seekReader(std::int64_t offset) {
    if (_seekable == nullptr || offset < 0 || offset > _totalSize)
        return false;
    try {
        return _seekable->seek_to(offset) == offset;
    } catch (const krel::exception&) {
        return false;
    }
}

std::int64_t PayloadFileSource::readerOffset() {
    if (_seekable == nullptr)
        return -1;
    try {
        return _seekable->seek_by(0);
    } catch (const krel::exception&) {
        return -1;
    }
}

void PayloadFileSource::setPayload(std::int64_t start, std::int64_t declaredSize) {
    const std::int64_t available = std::max<std::int64_t>(0, _totalSize - start);
    // A negative size is a CAF data chunk left open by its writer: the data runs to the end.
    std::int64_t size = declaredSize < 0 ? available : std::min(declaredSize, available);
    size = std::min<std::int64_t>(size, INT32_MAX);
    _payloadStart = start;
    _payloadSize = static_cast<std::int32_t>(size);
    _position = 0;
    _valid = true;
}

std::int32_t PayloadFileSource::read(unsigned char* buffer, std::int32_t count) {
    if (count <= 0 || !_valid)
        return 0;
    if (_position >= _payloadSize) {
        if (!_loop || _payloadSize == 0)
            return 0;
        seek(0);
    }
    const std::int32_t n = std::min(count, _payloadSize - _position);
    const std::int32_t got = readSome(buffer, n);
    _position += got;
    return got;
}

std::int32_t PayloadFileSource::seek(std::int32_t position) {
    if (!_valid || _payloadSize == 0)
        return 0;
    std::int64_t p = position;
    const std::int64_t size = _payloadSize;
    if (p < 0)
        p = _loop ? size - (-p % size) : 0;
    else if (p >= size)
        p = _loop ? p % size : size - 1;
    // size - (-p mod size) is size itself when p is a multiple of size; that is the start again.
    if (p == size)
        p = 0;
    if (!seekReader(_payloadStart + p)) {
        // The reader's place is unknown after a failed move; the next read finds the payload's start.
        seekReader(_payloadStart);
        _position = 0;
        return 0;
    }
    _position = static_cast<std::int32_t>(p);
    return _position;
}

// ---- WAV ----

WAVFileSource::WAVFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop)
    : PayloadFileSource(std::move(reader), totalSize, loop) {
    unsigned char riff[12];
    if (!seekReader(0) || !readExact(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return;
    bool haveFormat = false;
    std::int64_t offset = 12;
    for (;;) {
        unsigned char header[8];
        if (!readExact(header, 8))
            return;
        const std::uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            // A format record shorter than its 16 fixed bytes would have us read the next chunk as
            // part of it.
            unsigned char fmt[16];
            if (size < 16 || !readExact(fmt, 16))
                return;
            _format.formatTag = le16(fmt);
            _format.channels = static_cast<std::int16_t>(le16(fmt + 2));
            _format.sampleRate = le32(fmt + 4);
            _format.byteRate = le32(fmt + 8);
            _format.blockAlign = le16(fmt + 12);
            _format.bitsPerSample = le16(fmt + 14);
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat)
                return;
            const std::int64_t dataOffset = offset + 8;
            if (dataOffset > UINT32_MAX)
                return;
            _format.dataOffset = static_cast<std::uint32_t>(dataOffset);
            _format.dataSize = size;
            if (seekReader(dataOffset))
                setPayload(dataOffset, size);
            return;
        }
        // RIFF pads chunks of odd size to an even length; writers that do (sox, ffmpeg) are the rule.
        const std::int64_t next = offset + 8 + std::int64_t(size) + (size & 1);
        if (next >= totalSize || !seekReader(next))
            return;
        offset = next;
    }
}

DurationResult WAVFileSource::duration() {
    if (!isValid() || _format.byteRate == 0)
        return {0, DurationResult::undetermined};
    // Whole seconds of the bytes that are really there (a header's declared size may exceed them).
    const std::uint32_t seconds = static_cast<std::uint32_t>(length()) / _format.byteRate;
    return {std::int64_t(seconds) * 1000, DurationResult::known};
}

// ---- CAF ----

bool CAFDescription::read(krel::deserializer& reader, krel::seekable& seekable, std::int64_t totalSize) {
    auto readExact = [&reader](unsigned char* buffer, std::int32_t count) {
        std::int32_t got = 0;
        while (got < count) {
            const std::int32_t n = reader.read({buffer + got, count - got});
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    };
    unsigned char header[8];
    if (!readExact(header, 8) || std::memcmp(header, "caff", 4) != 0)
        return false;
    bool haveDescription = false;
    std::int64_t offset = 8;
    for (;;) {
        unsigned char chunk[12];
        if (!readExact(chunk, 12))
            return false;
        const std::int64_t size = static_cast<std::int64_t>(be64(chunk + 4));
        if (std::memcmp(chunk, "desc", 4) == 0) {
            unsigned char d[32];
            if (size < 32 || !readExact(d, 32))
                return false;
            const std::uint64_t rateBits = be64(d);
            std::memcpy(&sampleRate, &rateBits, sizeof sampleRate);
            formatId = be32(d + 8);
            formatFlags = be32(d + 12);
            bytesPerPacket = be32(d + 16);
            framesPerPacket = be32(d + 20);
            channelsPerFrame = be32(d + 24);
            bitsPerChannel = be32(d + 28);
            haveDescription = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveDescription)
                return false;
            // The size counts the 4-byte edit count; -1 means "to the end of the file".
            if (size != -1 && size < 4)
                return false;
            dataOffset = offset + 16;
            dataSize = size == -1 ? -1 : size - 4;
            if (dataOffset > totalSize)
                return false;
            return seekable.seek_to(dataOffset) == dataOffset;
        }
        if (size < 0 || size > totalSize)
            return false;
        const std::int64_t next = offset + 12 + size;
        if (next >= totalSize || seekable.seek_to(next) != next)
            return false;
        offset = next;
    }
}

CAFFileSource::CAFFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop)
    : PayloadFileSource(std::move(reader), totalSize, loop) {
    if (rawReader() == nullptr || rawSeekable() == nullptr || !seekReader(0))
        return;
    bool ok = false;
    try {
        ok = _description.read(*rawReader(), *rawSeekable(), this->totalSize());
    } catch (const krel::exception&) {
        ok = false;
    }
    if (ok)
        setPayload(_description.dataOffset, _description.dataSize);
}

// ---- MP3 ----

Mp3FileSource::Mp3FileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop)
    : PayloadFileSource(std::move(reader), totalSize, loop) {
    unsigned char tag[10];
    if (!seekReader(0))
        return;
    std::int64_t start = 0;
    if (readExact(tag, 10) && std::memcmp(tag, "ID3", 3) == 0)
        start = synchsafe(tag + 6) + 10;
    if (start >= this->totalSize() || !seekReader(start))
        return;
    std::vector<unsigned char> probe(4096);
    const std::int32_t got = readSome(probe.data(), static_cast<std::int32_t>(probe.size()));
    Rurezizer::Mp3DecoderPtr decoder(Rurezizer::mp3_decoder_create());
    if (!decoder || got <= 0)
        return;
    std::vector<std::int16_t> pcm(Rurezizer::mp3_max_samples_per_frame);
    Rurezizer::mp3_frame_info info;
    const std::int32_t used = Rurezizer::mp3_decoder_decode(decoder.get(), probe.data(), got, pcm.data(), &info);
    if (used <= 0 || info.bitrate <= 0 || info.sampleRate <= 0 || info.channels <= 0)
        return;
    start += used - info.frameSize;
    _startOffset = start;
    _sampleRate = info.sampleRate;
    _channels = info.channels;
    _bitrate = info.bitrate;
    // The payload is what follows the first frame's header's start: a looping file wraps at the end of
    // the stream, where its reads stop.
    setPayload(start, this->totalSize() - start);
    if (!seekReader(start))
        return;
}

namespace {

// The decimal milliseconds of a TLEN frame's text (after its encoding byte); nothing when no digit
// leads it or the value would not fit.
krel::optional<std::int64_t> tlenMilliseconds(const unsigned char* text, std::int64_t size) {
    std::int64_t value = 0;
    std::int64_t digits = 0;
    for (std::int64_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (value > (INT64_MAX - 9) / 10)
            return nullptr;
        value = value * 10 + (text[i] - '0');
    }
    if (digits == 0)
        return nullptr;
    return value;
}

} // namespace

DurationResult Mp3FileSource::duration() {
    if (!isValid())
        return {0, DurationResult::undetermined};
    const std::int64_t remembered = readerOffset();
    DurationResult result{0, DurationResult::undetermined};
    unsigned char tag[10];
    if (remembered >= 0 && seekReader(0) && readExact(tag, 10)) {
        if (std::memcmp(tag, "ID3", 3) == 0) {
            // The frames lie inside the tag; reading it whole (it is bounded by the file and by 1 MiB,
            // far above any real TLEN position) keeps a frame from being cut between two windows.
            std::int64_t tagSize = std::min<std::int64_t>(synchsafe(tag + 6), totalSize() - 10);
            tagSize = std::clamp<std::int64_t>(tagSize, 0, 1 << 20);
            std::vector<unsigned char> body(static_cast<std::size_t>(tagSize));
            const std::int32_t got = tagSize > 0 ? readSome(body.data(), static_cast<std::int32_t>(tagSize)) : 0;
            std::int64_t at = 0;
            // An extended header (ID3v2.3: its own 4-byte size, then that many bytes) comes first.
            if ((tag[5] & 0x40) != 0 && got >= 4)
                at = 4 + std::int64_t(be32(body.data()));
            while (at >= 0 && at + 10 <= got) {
                const unsigned char* frame = body.data() + at;
                if (frame[0] == 0)
                    break; // padding
                // ID3v2.4 stores frame sizes synchsafe, v2.3 as plain 32 bits; TLEN texts are short, so
                // both readings agree for it.
                const std::int64_t size = tag[3] >= 4 ? synchsafe(frame + 4) : std::int64_t(be32(frame + 4));
                if (size < 0 || at + 10 + size > got)
                    break;
                if (std::memcmp(frame, "TLEN", 4) == 0 && size >= 1) {
                    if (auto ms = tlenMilliseconds(frame + 11, size - 1)) {
                        result = {*ms, DurationResult::known};
                        break;
                    }
                }
                at += 10 + size;
            }
        }
        if (result.status != DurationResult::known)
            result = {totalSize() * 8000 / _bitrate, DurationResult::known};
    }
    if (remembered >= 0)
        seekReader(remembered);
    return result;
}

} // namespace Player
