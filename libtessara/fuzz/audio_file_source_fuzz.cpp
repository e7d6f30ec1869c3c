// libFuzzer target: the audio file sources over arbitrary files. The first byte picks the reader (0 WAV,
// 1 CAF, 2 Ogg Opus, 3 MP3), the rest is the file.
// Properties:
//  - WAV and CAF: a source that is not looping delivers exactly length() bytes, the same bytes whatever
//    the read size, and after a seek the bytes from that position; u-law and IMA4 stages over it give
//    two bytes per code and 128 per whole 34-byte packet;
//  - Ogg Opus: two sources read with different sizes deliver the same samples and end at length();
//    a looping one returns from every read (no spin over undecodable packets);
//  - MP3: the Layer III stage gives the same PCM whatever the read size, and asking the duration in
//    the middle does not move the reading;
//  - a sample chain (adapter, stereo to mono, speed, reverse, rate) over a looping WAV never delivers
//    more than asked.
// Seeds: the fixtures and hand-made headers of audio_file_sources_test.cpp.
#include "shared/Audio/AudioFileSources.h"
#include "shared/Audio/DecodingStages.h"
#include "shared/Audio/OggOpusFileSource.h"
#include "shared/Audio/SampleStages.h"

#include "fuzz_support.h"

#include "krel_serializer.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Blob = krel::hidden::blob_deserializer<krel::array<unsigned char>>;

krel::deserializer2 streamOf(const std::uint8_t* data, std::size_t size) {
    krel::array<unsigned char> copy;
    copy.resize(static_cast<std::int32_t>(size));
    if (size > 0)
        std::memcpy(copy.data(), data, size);
    return krel::deserializer2::make<Blob>(std::move(copy));
}

Bytes drain(Player::DataFilter& stage, std::int32_t chunk, std::size_t limit = 4u << 20) {
    Bytes out;
    Bytes buffer(static_cast<std::size_t>(chunk));
    while (out.size() < limit) {
        const std::int32_t n = stage.read(buffer.data(), chunk);
        FUZZ_CHECK(n <= chunk);
        if (n <= 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

template <class Source> void checkPayloadSource(const std::uint8_t* data, std::size_t size) {
    Source a(streamOf(data, size), static_cast<std::int64_t>(size), false);
    if (!a.isValid()) {
        unsigned char b[8];
        FUZZ_CHECK(a.read(b, 8) == 0 && a.seek(3) == 0 && a.length() == 0);
        return;
    }
    const Bytes whole = drain(a, 61);
    FUZZ_CHECK(static_cast<std::int64_t>(whole.size()) == a.length());
    FUZZ_CHECK(a.position() == a.length());
    Source b(streamOf(data, size), static_cast<std::int64_t>(size), false);
    FUZZ_CHECK(drain(b, 4096) == whole);
    if (!whole.empty()) {
        const std::int32_t half = static_cast<std::int32_t>(whole.size() / 2);
        FUZZ_CHECK(b.seek(half) == half);
        const Bytes tail = drain(b, 100);
        FUZZ_CHECK(tail == Bytes(whole.begin() + half, whole.end()));
    }
    Source c(streamOf(data, size), static_cast<std::int64_t>(size), false);
    Player::ULawToLinear ulaw(&c);
    FUZZ_CHECK(drain(ulaw, 98).size() == whole.size() * 2);
    Source d(streamOf(data, size), static_cast<std::int64_t>(size), false);
    Player::IMA4ToLinear ima(&d);
    FUZZ_CHECK(drain(ima, 300).size() == whole.size() / 34 * 128);
}

void checkSampleChain(const std::uint8_t* data, std::size_t size) {
    Player::WAVFileSource source(streamOf(data, size), static_cast<std::int64_t>(size), true);
    if (!source.isValid() || source.length() < 4)
        return;
    Player::SampleFilterAdapter adapter(&source);
    Player::Stereo2Mono mono(&adapter);
    Player::Speed speed(&mono);
    Player::Reverse reverse(&speed);
    Player::SampleRateConverter converter(&reverse, Player::SampleRateConverter::packRatio(48000, 44100));
    std::int16_t buffer[700];
    for (int i = 0; i < 12; ++i) {
        speed.setFactor(1 + (data[i % size] % 4));
        reverse.setReversed((data[(i + 1) % size] & 1) != 0);
        const std::int32_t want = 1 + data[(i + 2) % size] % 700;
        const std::int32_t got = converter.read(buffer, want);
        FUZZ_CHECK(got >= 0 && got <= want);
        if (i == 6)
            converter.seek(data[i % size] * 37);
    }
}

void checkOgg(const std::uint8_t* data, std::size_t size) {
    Player::OggOpusFileSource a(streamOf(data, size), static_cast<std::int64_t>(size), false);
    if (!a.isValid()) {
        unsigned char b[8];
        FUZZ_CHECK(a.read(b, 8) == 0 && a.seek(100) == 0);
        return;
    }
    const Bytes first = drain(a, 7);
    FUZZ_CHECK(a.position() == a.length());
    Player::OggOpusFileSource b(streamOf(data, size), static_cast<std::int64_t>(size), false);
    FUZZ_CHECK(drain(b, 40000) == first);
    Player::OggOpusFileSource looping(streamOf(data, size), static_cast<std::int64_t>(size), true);
    unsigned char buffer[4096];
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(looping.read(buffer, sizeof buffer) <= static_cast<std::int32_t>(sizeof buffer));
    looping.seek(looping.length() / 2);
    FUZZ_CHECK(looping.read(buffer, sizeof buffer) <= static_cast<std::int32_t>(sizeof buffer));
}

void checkMp3(const std::uint8_t* data, std::size_t size) {
    Player::Mp3FileSource a(streamOf(data, size), static_cast<std::int64_t>(size), false);
    if (!a.isValid())
        return;
    FUZZ_CHECK(a.sampleRate() > 0 && a.channels() > 0 && a.bitrate() > 0);
    Player::Mp3ToLinear mp3a(&a);
    const Bytes whole = drain(mp3a, 1000);
    Player::Mp3FileSource b(streamOf(data, size), static_cast<std::int64_t>(size), false);
    Player::Mp3ToLinear mp3b(&b);
    Bytes start(2000);
    const std::int32_t n = mp3b.read(start.data(), 2000);
    start.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    (void)mp3b.duration();
    const Bytes rest = drain(mp3b, 4608);
    start.insert(start.end(), rest.begin(), rest.end());
    FUZZ_CHECK(start == whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 18)
        return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector) {
    case 0:
        checkPayloadSource<Player::WAVFileSource>(data, size);
        if (size > 0)
            checkSampleChain(data, size);
        break;
    case 1:
        checkPayloadSource<Player::CAFFileSource>(data, size);
        break;
    case 2:
        checkOgg(data, size);
        break;
    case 3:
        checkMp3(data, size);
        break;
    default:
        break;
    }
    return 0;
}
