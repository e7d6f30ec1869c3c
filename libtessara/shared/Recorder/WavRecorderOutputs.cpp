/*
 * Writes recordings as WAV files of 16-bit PCM or mu-law audio. The base constructor puts a
 * provisional header at the front of the file; each process call reads the source until nothing is
 * due and passes the bytes to writeData, which counts them; finish turns that count into the final
 * sizes. Both derived destructors stop the recording thread first, while the members that process
 * and finish use still exist.
 */
#include "shared/Recorder/WavRecorderOutputs.h"

#include <cstring>
#include <exception>

#include "codecs/g711/g711_mulaw.h"

namespace Rurezizer::Recorder {

namespace {

void put16(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// Low byte first on any machine: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char* at, std::uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

} // namespace

WavOutputBase::WavOutputBase(std::int32_t channels, std::int32_t sampleRate, std::int32_t formatTag,
                             std::int32_t bytesPerSample, std::unique_ptr<krel::serializer> fileWriter)
    : FileOutput(std::move(fileWriter)), _channels(channels == 2 ? 2 : 1), _blockAlign(_channels * bytesPerSample),
      _sampleRate(sampleRate) {
    unsigned char* h = _header.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 58 - 8 = 50 bytes of header plus the
    // data.
    put32(h + 4, placeholderDataSize + 50);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 18);
    put16(h + 20, static_cast<std::uint32_t>(formatTag));
    put16(h + 22, static_cast<std::uint32_t>(_channels));
    put32(h + 24, static_cast<std::uint32_t>(sampleRate));
    // Bytes per second: two PCM channels give 4 * 16000 = 64000, mono mu-law 1 * 8000 = 8000.
    put32(h + 28, static_cast<std::uint32_t>(_blockAlign * sampleRate));
    put16(h + 32, static_cast<std::uint32_t>(_blockAlign));
    put16(h + 34, static_cast<std::uint32_t>(8 * bytesPerSample));
    put16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    // Samples per channel, since one block align unit holds one sample of each channel.
    put32(h + 46, placeholderDataSize / static_cast<std::uint32_t>(_blockAlign));
    std::memcpy(h + 50, "data", 4);
    put32(h + 54, placeholderDataSize);
    (void)writeAll(h, headerSize);
}

WavOutputBase::~WavOutputBase() = default;

bool WavOutputBase::writeData(const void* bytes, std::int32_t count) {
    if (!writeAll(bytes, count))
        return false;
    // Only a write that went through whole is counted, so the header sizes leave out the part of a
    // short write that reached the file.
    _dataBytes += count;
    return true;
}

// Writes through the serializer directly, because writeAll refuses after a failure. This must be
// the last write: it leaves the position just after the header.
void WavOutputBase::finish() {
    krel::serializer* sink = fileWriter();
    if (!sink)
        return;
    try {
        krel::seekable* seekable = sink->as_seekable();
        if (!seekable)
            return;
        const auto data = static_cast<std::uint32_t>(_dataBytes);
        put32(_header.data() + 4, data + 50);
        put32(_header.data() + 46, data / static_cast<std::uint32_t>(_blockAlign));
        put32(_header.data() + 54, data);
        (void)seekable->seek_to(0);
        // Rewriting the header does not grow the file, so it succeeds after a full disk as well.
        const std::int32_t written = sink->write(krel::array_const_ref<unsigned char>(_header.data(), headerSize));
        if (written != headerSize)
            fail("rewriting the WAV header fell short");
    } catch (...) {
        failOnException();
    }
}

PCM16WAVOutput::PCM16WAVOutput(std::int32_t channels, std::unique_ptr<krel::serializer> fileWriter)
    : WavOutputBase(channels, 16000, 1, 2, std::move(fileWriter)) {}

PCM16WAVOutput::~PCM16WAVOutput() { stopBeforeDestruction(); }

std::uint32_t PCM16WAVOutput::process() {
    krel::deserializer* source = deserializer();
    if (!source)
        return 0xFFFFFFFFu;
    unsigned char buffer[2000];
    std::uint32_t consumed = 0;
    for (;;) {
        const std::int32_t got = source->read(krel::array_ref<unsigned char>(buffer, sizeof buffer));
        // A read stops at the end of a mixer block, so getting less than the buffer holds does not
        // mean the source is empty; only 0 ends the pass.
        if (got <= 0)
            break;
        consumed += static_cast<std::uint32_t>(got);
        if (!writeData(buffer, got & ~1))
            break;
    }
    std::memset(buffer, 0, sizeof buffer);
    return consumed;
}

ULawWAVOutput::ULawWAVOutput(std::int32_t channels, std::unique_ptr<krel::serializer> fileWriter)
    : WavOutputBase(channels, 8000, 7, 1, std::move(fileWriter)) {}

ULawWAVOutput::~ULawWAVOutput() { stopBeforeDestruction(); }

std::uint32_t ULawWAVOutput::process() {
    krel::deserializer* source = deserializer();
    if (!source)
        return 0xFFFFFFFFu;
    std::int16_t samples[1000];
    std::uint8_t codes[1000];
    std::uint32_t consumed = 0;
    for (;;) {
        const std::int32_t got =
            source->read(krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(samples), sizeof samples));
        if (got <= 0)
            break;
        // Counts bytes read, not written: a block of 160 samples adds 320 here and puts 160 codes
        // in the file.
        consumed += static_cast<std::uint32_t>(got);
        const std::int32_t count = got / 2;
        (void)Codecs::mulaw_encode_samples(samples, codes, count);
        if (!writeData(codes, count))
            break;
    }
    std::memset(samples, 0, sizeof samples);
    std::memset(codes, 0, sizeof codes);
    return consumed;
}

} // namespace Rurezizer::Recorder
