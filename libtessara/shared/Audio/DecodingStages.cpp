/*
 * Turns coded audio bytes into 16-bit PCM bytes on demand: a read pulls coded bytes from the stage
 * below, decodes them and copies out what was asked for. The u-law stage keeps no samples between
 * reads. The IMA4 and Layer III stages decode a whole packet or frame into a buffer of their own
 * and deliver from it across reads, so their seeks must empty that buffer as well as move the
 * stage below. Positions and lengths are derived from those of the stage below, in 64 bits and
 * capped at 2^31 - 1.
 */
#include "DecodingStages.h"

#include "AudioFileSources.h"
#include "Mp3Decoder.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

// The stages copy samples out with memcpy in native byte order, which matches the chain's order
// only on such a machine.
static_assert(std::endian::native == std::endian::little, "the chain's PCM bytes are little-endian samples");

namespace Player {

// ---- u-law ----

namespace {

struct ULawTable {
    std::int16_t values[256];
    constexpr ULawTable() : values() {
        for (int code = 0; code < 256; ++code) {
            const int inverted = ~code & 0xFF;
            const int exponent = (inverted >> 4) & 7;
            const int mantissa = inverted & 15;
            // Codes are stored inverted: 0xFF gives 33 - 33 = 0, while 0x00 gives exponent 7 and
            // mantissa 15, so (63 << 7) - 33 = 8031, which is scaled to 32256 and then negated.
            const int magnitude = ((2 * mantissa + 33) << exponent) - 33; // 0 ... 8031, 14-bit units
            const int scaled = magnitude * 32767 / 8158;
            values[code] = static_cast<std::int16_t>((code & 0x80) != 0 ? scaled : -scaled);
        }
    }
};

constexpr ULawTable ulawTable;

} // namespace

std::int16_t ULawToLinear::expand(std::uint8_t code) noexcept {
    return ulawTable.values[code];
}

std::int32_t ULawToLinear::read(unsigned char* buffer, std::int32_t count) {
    // A single byte cannot hold a sample, so a count of 1 delivers nothing.
    if (count <= 1)
        return 0;
    const std::int32_t coded = count / 2;
    // The codes land in the upper half, so expanding from the front never overwrites a code not yet read.
    unsigned char* codes = buffer + (count - coded);
    std::int32_t got = _inner->read(codes, coded);
    // A negative result from below is not passed on; it looks like the end.
    if (got <= 0)
        return 0;
    got = std::min(got, coded);
    for (std::int32_t i = 0; i < got; ++i) {
        const std::int16_t sample = ulawTable.values[codes[i]];
        std::memcpy(buffer + 2 * i, &sample, 2);
    }
    return got * 2;
}

std::int32_t ULawToLinear::seek(std::int32_t position) {
    // Halving drops an odd byte, so the stage stays on a sample boundary: 101 asks for inner
    // position 50 and returns 100 if that is reached.
    return _inner->seek(position / 2) * 2;
}

std::int32_t ULawToLinear::position() {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(_inner->position()) * 2, INT32_MAX));
}

std::int32_t ULawToLinear::length() {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(_inner->length()) * 2, INT32_MAX));
}

DurationResult ULawToLinear::duration() {
    return _inner->duration();
}

// ---- IMA4 ----

namespace {

constexpr std::int16_t imaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole code; the two halves are equal because bit 3 is only the sign. Small
// magnitudes lower the step index by one, large ones raise it by up to 8.
constexpr std::int8_t imaIndexSteps[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

} // namespace

void IMA4ToLinear::decodePacket(const unsigned char (&packet)[packetBytes], std::int16_t (&samples)[packetSamples]) noexcept {
    const std::uint16_t header = static_cast<std::uint16_t>((packet[0] << 8) | packet[1]);
    std::int32_t predictor = static_cast<std::int16_t>(header & 0xFF80);
    // Seven bits can hold up to 127, but the step table ends at index 88.
    std::int32_t index = std::min(header & 0x7F, 88);
    for (std::int32_t i = 0; i < packetSamples; ++i) {
        const std::int32_t code = (packet[2 + i / 2] >> ((i & 1) * 4)) & 15;
        const std::int32_t step = imaSteps[index];
        // Sums truncated fractions of the step, one for each magnitude bit: with step 7, code 7
        // gives 0 + 7 + 3 + 1 = 11 and code 15 gives -11.
        std::int32_t difference = step >> 3;
        if (code & 4)
            difference += step;
        if (code & 2)
            difference += step >> 1;
        if (code & 1)
            difference += step >> 2;
        predictor += (code & 8) ? -difference : difference;
        // The predictor itself is clamped, not just the output, so the next difference starts from
        // the saturated value.
        predictor = std::clamp(predictor, -32768, 32767);
        samples[i] = static_cast<std::int16_t>(predictor);
        index = std::clamp(index + imaIndexSteps[code], 0, 88);
    }
}

// Gathers one packet over as many short reads as it takes. On false, _samples and _consumed are
// unchanged and the bytes of a partial packet are dropped.
bool IMA4ToLinear::nextPacket() {
    unsigned char packet[packetBytes];
    std::int32_t got = 0;
    while (got < packetBytes) {
        const std::int32_t n = _inner->read(packet + got, packetBytes - got);
        if (n <= 0)
            return false;
        got += n;
    }
    decodePacket(packet, _samples);
    _consumed = 0;
    return true;
}

std::int32_t IMA4ToLinear::read(unsigned char* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::int32_t copied = 0;
    for (;;) {
        // Zero at the start, after a seek and after the last sample; the copy is then skipped and
        // a packet fetched first.
        const std::int32_t leftBytes = (packetSamples - _consumed) * 2;
        const std::int32_t n = std::min(leftBytes, count - copied);
        if (n > 0) {
            std::memcpy(buffer + copied, reinterpret_cast<const unsigned char*>(_samples) + _consumed * 2,
                        static_cast<std::size_t>(n));
            copied += n;
            // An odd request leaves half a sample behind; it is dropped with the rest of that sample.
            _consumed += (n + 1) / 2;
        }
        // The count is tested first, so no packet is taken from below before its samples are
        // needed.
        if (copied >= count || !nextPacket())
            return copied;
    }
}

std::int32_t IMA4ToLinear::seek(std::int32_t position) {
    // A packet yields 128 PCM bytes: position 300 falls in packet 2, whose coded bytes start at
    // 68.
    const std::int32_t packet = (position < 0 ? 0 : position) / (packetSamples * 2);
    const std::int64_t target = std::int64_t(packet) * packetBytes;
    _inner->seek(static_cast<std::int32_t>(std::min<std::int64_t>(target, INT32_MAX)));
    _consumed = packetSamples;
    return this->position();
}

std::int32_t IMA4ToLinear::position() {
    // A fetched packet counts in full, even while its samples are still being delivered: one
    // packet read gives 34 x 128 / 34 = 128.
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(_inner->position()) * 128 / 34, INT32_MAX));
}

std::int32_t IMA4ToLinear::length() {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(_inner->length()) * 128 / 34, INT32_MAX));
}

// ---- MP3 ----

struct Mp3ToLinear::Context {
    Rurezizer::Mp3DecoderPtr decoder;
    unsigned char input[inputCapacity];
    // Room for the largest frame the decoder may write, which is exactly pcmCapacity bytes.
    std::int16_t pcm[Rurezizer::mp3_max_samples_per_frame];
};
// The largest frame is 2 granules x 576 samples x 2 channels x 2 bytes = 4608 bytes.
static_assert(Rurezizer::mp3_max_samples_per_frame * 2 == Mp3ToLinear::pcmCapacity);

Mp3ToLinear::Mp3ToLinear(Mp3FileSource* source) : _source(source), _context(std::make_unique<Context>()) {
    // Creation can yield null; decodeFrame then fails, and read returns -1.
    _context->decoder.reset(Rurezizer::mp3_decoder_create());
}

// Defined here because destroying the unique_ptr needs the complete Context.
Mp3ToLinear::~Mp3ToLinear() = default;

// Decodes the next frame into pcm and resets _available and _pcmOffset. The unread input is the
// _fill bytes from _readOffset. After a failure they stay buffered, so a later call goes on from
// there.
bool Mp3ToLinear::decodeFrame() {
    if (!_context->decoder)
        return false;
    Context& c = *_context;
    for (std::int32_t attempt = 0; attempt < maxAttempts; ++attempt) {
        // The threshold exceeds the largest frame a header can describe, 1441 bytes (320 kbit/s at
        // 32 kHz, padded), so a frame at the front of the buffer is complete unless the stream
        // ends.
        if (_fill < refillBelow) {
            if (_fill > 0 && _readOffset > 0)
                std::memmove(c.input, c.input + _readOffset, static_cast<std::size_t>(_fill));
            _readOffset = 0;
            const std::int32_t got = _source->read(c.input + _fill, inputCapacity - _fill);
            if (got < 0)
                return false;
            _fill += got;
            // Nothing buffered and nothing more to read: the stream has ended.
            if (_fill == 0)
                return false;
        }
        if (_fill > 0) {
            Rurezizer::mp3_frame_info info;
            const std::int32_t used =
                Rurezizer::mp3_decoder_decode(c.decoder.get(), c.input + _readOffset, _fill, c.pcm, &info);
            if (used > 0) {
                const std::int32_t consumed = std::min(used, _fill);
                _readOffset += consumed;
                _fill -= consumed;
                // A frame can be consumed without giving PCM, for instance when its side
                // information is invalid; the loop then tries the next one.
                if (info.pcmBytes > 0) {
                    _available = std::min(info.pcmBytes, pcmCapacity);
                    _pcmOffset = 0;
                    return true;
                }
            } else {
                // No complete frame was found. Small steps keep a frame that is cut off at the
                // buffer's end until a refill completes it.
                const std::int32_t skip = std::min(4, _fill);
                _readOffset += skip;
                _fill -= skip;
            }
        }
    }
    return false;
}

std::int32_t Mp3ToLinear::read(unsigned char* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::int32_t delivered = 0;
    for (;;) {
        const std::int32_t n = std::min(_available, count - delivered);
        if (n > 0) {
            std::memcpy(buffer + delivered, reinterpret_cast<const unsigned char*>(_context->pcm) + _pcmOffset,
                        static_cast<std::size_t>(n));
            delivered += n;
            _pcmOffset += n;
            _available -= n;
        }
        if (delivered >= count)
            return delivered;
        // Output already copied is returned as a short read; -1 is left for a call that delivered
        // nothing.
        if (!decodeFrame())
            return delivered > 0 ? delivered : -1;
    }
}

std::int32_t Mp3ToLinear::toPcmBytes(std::int64_t sourceBytes) const noexcept {
    const std::int64_t bitrate = _source->bitrate();
    if (bitrate <= 0 || sourceBytes <= 0)
        return 0;
    // An eighth of the sample count, as bytes are divided by bits per second; the 8 below makes up
    // for it. At 128000 bit/s, 44100 Hz and two channels, 16000 bytes give 11025, then 176400 PCM
    // bytes, one second.
    const std::int64_t frames = sourceBytes * _source->channels() * _source->sampleRate() / bitrate;
    return static_cast<std::int32_t>(std::min<std::int64_t>(frames * 8 * 2, INT32_MAX));
}

std::int32_t Mp3ToLinear::seek(std::int32_t position) {
    // Input and PCM left from the old place would otherwise be delivered after the jump.
    _readOffset = 0;
    _fill = 0;
    _available = 0;
    _pcmOffset = 0;
    const std::int64_t perSecond = std::int64_t(_source->channels()) * _source->sampleRate();
    if (perSecond > 0) {
        const std::int64_t p = position < 0 ? 0 : position;
        // The inverse of toPcmBytes: 176400 PCM bytes are 88200 samples, and 88200 x 128000 /
        // 88200 / 8 = byte 16000.
        const std::int64_t byte = ((p / 2) * _source->bitrate() / perSecond) / 8;
        _source->seek(static_cast<std::int32_t>(std::min<std::int64_t>(byte, INT32_MAX)));
    }
    return this->position();
}

std::int32_t Mp3ToLinear::position() {
    // The source stands past the input still buffered, so this runs ahead of what read has
    // delivered.
    return toPcmBytes(_source->position());
}

std::int32_t Mp3ToLinear::length() {
    return toPcmBytes(_source->length());
}

DurationResult Mp3ToLinear::duration() {
    return _source->duration();
}

} // namespace Player
