#include "Desktop/VU/FramePaddedBuffer.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include <algorithm>
#include <cstring>

namespace Rurezizer::VU {

void FramePaddedBuffer::init(std::uint16_t frameSize, std::uint8_t granularity) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("FramePaddedBuffer::init");
        s.add_field("frameSize", static_cast<std::int32_t>(frameSize));
        s.add_field("bitsPerSample", static_cast<std::int32_t>(granularity));
    }
    mPosition = 0;
    mFrameSize = frameSize;
    mSize = 4u * static_cast<std::uint64_t>(frameSize);
    if (granularity != 0 && frameSize % granularity != 0)
        mSize += 4u * static_cast<std::uint64_t>(granularity - frameSize % granularity);
    // Without a granularity the size is still counted in samples that must be stored: a smaller
    // storage would have frames read past its end.
    if (_storage.size() < mSize)
        _storage.resize(mSize);
    std::fill(_storage.begin(), _storage.end(), std::int16_t{0});
}

void FramePaddedBuffer::addData(const std::int16_t* samples, std::uint64_t size) {
    if (samples == nullptr)
        krel::raise(krel::general_exception("FramePaddedBuffer::addData: data == nullptr"), KREL_LOCATION);
    if (size > mSize)
        krel::raise(krel::general_exception("FramePaddedBuffer::addData: size > mSize"), KREL_LOCATION);
    if (mPosition + size > mSize) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("FramePaddedBuffer::addData: mPosition + size > mSize");
            s.add_field("mPosition", mPosition);
            s.add_field("size", size);
            s.add_field("mSize", mSize);
        }
        consume(std::min(mPosition, mPosition + size - mSize));
    }
    std::memcpy(_storage.data() + mPosition, samples, static_cast<std::size_t>(size) * sizeof(std::int16_t));
    mPosition += size;
}

void FramePaddedBuffer::consumeFrame() noexcept {
    consume(mFrameSize);
}

void FramePaddedBuffer::consume(std::uint64_t count) noexcept {
    const std::uint64_t d = std::min(mPosition, count);
    if (d == 0)
        return;
    std::memmove(_storage.data(), _storage.data() + d, static_cast<std::size_t>(mPosition - d) * sizeof(std::int16_t));
    mPosition -= d;
}

void FramePaddedBuffer::logState(krel::string_ref label) const {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("FramePaddedBuffer info");
        s.add_field("label", label);
        s.add_field("mFrameSize", mFrameSize);
        s.add_field("mSize", mSize);
        s.add_field("mPosition", mPosition);
    }
}

} // namespace Rurezizer::VU
