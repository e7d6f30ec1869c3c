#include "Utils/CodecTypeDetector.h"

#include "krel_exception.h"
#include "krel_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

std::uint32_t le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}

std::uint32_t le32(const unsigned char* p) {
    return le16(p) | (le16(p + 2) << 16);
}

bool isFmt(const unsigned char* p) {
    return std::memcmp(p, "fmt ", 4) == 0;
}

std::optional<AdpcmType> fromTag(std::uint32_t tag) {
    if (tag == 2)
        return AdpcmType::MicrosoftAdpcm;
    if (tag == 17)
        return AdpcmType::ImaAdpcm;
    return std::nullopt;
}

std::optional<AdpcmType> scan(const unsigned char* data, std::int64_t n) {
    const std::int64_t last = std::max<std::int64_t>(0, std::min(n, CodecTypeDetector::scanRange) - 10);
    for (std::int64_t p = 0; p <= last; ++p)
        if (p + 10 <= n && isFmt(data + p))
            if (const std::optional<AdpcmType> found = fromTag(le16(data + p + 8)))
                return found;
    return std::nullopt;
}

} // namespace

std::optional<AdpcmType> CodecTypeDetector::detectFile(const krel::filesystem2::path& file) {
    namespace f = krel::filesystem2::file;
    try {
        auto handle = f::open(file, f::open_existing | f::access_read | f::share_read);
        if (!handle.valid())
            return std::nullopt;
        krel::array<unsigned char> buffer;
        unsigned char block[readBlock];
        for (;;) {
            const std::int32_t got = f::read(handle, block, readBlock);
            if (got > 0) {
                // Past the data limit the answer is no value anyway; reading on would only fill memory.
                if (std::int64_t(buffer.size()) + got > maximumData)
                    return std::nullopt;
                buffer.append(krel::array_const_ref<unsigned char>(block, got));
            }
            if (got < readBlock)
                break;
        }
        return detectData(buffer.view());
    } catch (const krel::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<AdpcmType> CodecTypeDetector::detectData(krel::array_const_ref<unsigned char> bytes) {
    const unsigned char* data = bytes.data();
    const std::int64_t n = bytes.size();
    if (n < minimumData || n > maximumData)
        return std::nullopt;
    const bool wave = std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
    if (wave && n < 20)
        return scan(data, n);
    std::int64_t b = wave ? 12 : 0;
    do {
        if (b + 4 <= n && isFmt(data + b)) {
            if (b + 10 > n)
                return std::nullopt;
            if (const std::optional<AdpcmType> found = fromTag(le16(data + b + 8)))
                return found;
            b += 1;
        } else if (!wave) {
            b += 1;
        } else {
            const std::uint32_t size = b + 8 <= n ? le32(data + b + 4) : 0;
            if (size > maximumChunk)
                return std::nullopt;
            b += 8 + std::int64_t(size) + std::int64_t(size % 2);
            if (b > n)
                return scan(data, n);
        }
    } while (b + 8 <= n);
    return scan(data, n);
}
