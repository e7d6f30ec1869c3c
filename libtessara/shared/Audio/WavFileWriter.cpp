#include "shared/Audio/WavFileWriter.h"

#include "krel_exception.h"
#include "krel_file.h"

#include <cstring>

namespace Rurezizer {

namespace {

namespace file = krel::filesystem2::file;

constexpr std::uint64_t headerSize = 44;
// One write call moves at most this much, well below the 2 GiB a single call can take.
constexpr std::uint64_t writeChunk = std::uint64_t{1} << 30;

void putLe(unsigned char* out, std::uint32_t value, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t clamp32(std::uint64_t value) noexcept {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// The writer state of one call: the open file and what has gone wrong so far.
struct Writer {
    file::file_handle handle;
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 16;
    std::uint64_t dataSize = 0;
    bool failed = false;

    bool writeBytes(const void* bytes, std::uint64_t size) {
        try {
            const auto* p = static_cast<const unsigned char*>(bytes);
            while (size > 0) {
                const std::uint64_t n = size < writeChunk ? size : writeChunk;
                file::write(handle, p, static_cast<std::int32_t>(n));
                p += n;
                size -= n;
            }
            return true;
        } catch (const krel::exception&) {
            failed = true;
            return false;
        }
    }

    void begin() {
        const std::uint32_t byteRate = sampleRate * channels * bitsPerSample / 8u;
        const auto blockAlign = static_cast<std::uint16_t>(channels * bitsPerSample / 8u);
        unsigned char h[headerSize];
        std::memcpy(h, "RIFF", 4);
        // The data chunk's own header is counted only once its size is known.
        putLe(h + 4, 28, 4);
        std::memcpy(h + 8, "WAVE", 4);
        std::memcpy(h + 12, "fmt ", 4);
        putLe(h + 16, 16, 4);
        putLe(h + 20, formatTag, 2);
        putLe(h + 22, channels, 2);
        putLe(h + 24, sampleRate, 4);
        putLe(h + 28, byteRate, 4);
        putLe(h + 32, blockAlign, 2);
        putLe(h + 34, bitsPerSample, 2);
        std::memcpy(h + 36, "data", 4);
        putLe(h + 40, 0, 4);
        writeBytes(h, sizeof h);
    }

    // The sample bytes the file holds after a data write, whether or not it ran to the end: a write
    // that failed part-way has still moved some bytes, and the sizes must describe those.
    std::uint64_t writeData(const void* bytes, std::uint64_t size) {
        if (writeBytes(bytes, size))
            return size;
        try {
            const std::int64_t end = file::position(handle);
            return end > static_cast<std::int64_t>(headerSize) ? static_cast<std::uint64_t>(end) - headerSize : 0;
        } catch (const krel::exception&) {
            return 0;
        }
    }

    void patch(std::int64_t offset, std::uint32_t value) {
        unsigned char b[4];
        putLe(b, value, 4);
        try {
            file::seek_to(handle, offset);
        } catch (const krel::exception&) {
            failed = true;
            return;
        }
        writeBytes(b, sizeof b);
    }

    void end() {
        if (dataSize % 2 != 0) {
            const unsigned char pad = 0;
            writeBytes(&pad, 1);
        }
        patch(4, clamp32(36 + dataSize + dataSize % 2));
        patch(static_cast<std::int64_t>(headerSize) - 4, clamp32(dataSize));
        if (file::close(handle) != file::close_status::closed)
            failed = true;
    }
};

std::int32_t writeWavFile(const char* path, const void* samples, std::int32_t sampleRate, std::uint64_t sampleCount,
                          std::int32_t channels, std::uint16_t formatTag, std::uint16_t bitsPerSample) {
    if (path == nullptr)
        return WavWriteResult::openFailed;
    Writer w;
    w.handle = file::open(krel::string_ref(path), file::create_always | file::access_write);
    if (!w.handle)
        return WavWriteResult::openFailed;
    w.formatTag = formatTag;
    w.channels = static_cast<std::uint16_t>(channels);
    w.sampleRate = static_cast<std::uint32_t>(sampleRate);
    w.bitsPerSample = bitsPerSample;
    w.begin();
    // A file without its whole header is no WAV file whatever follows it.
    const bool headerFailed = w.failed;

    // The caller's buffer holds sampleCount values; the count is theirs to get right.
    const std::uint64_t byteCount = sampleCount * (bitsPerSample / 8u);
    bool wroteNothing = true;
    if (byteCount != 0 && samples != nullptr) {
        w.dataSize = w.writeData(samples, byteCount);
        wroteNothing = w.dataSize == 0;
    }
    w.end();

    if (headerFailed)
        return WavWriteResult::writeError;
    if (wroteNothing)
        return WavWriteResult::noData;
    if (w.dataSize != byteCount || w.failed)
        return WavWriteResult::writeError;
    return WavWriteResult::success;
}

} // namespace

std::int32_t write_wav_file_pcm16(const char* path, const std::int16_t* samples, std::int32_t sampleRate,
                                  std::uint64_t sampleCount, std::int32_t channels) {
    return writeWavFile(path, samples, sampleRate, sampleCount, channels, 1, 16);
}

std::int32_t write_wav_file_float32(const char* path, const float* samples, std::int32_t sampleRate,
                                    std::uint64_t sampleCount, std::int32_t channels) {
    return writeWavFile(path, samples, sampleRate, sampleCount, channels, 3, 32);
}

} // namespace Rurezizer
