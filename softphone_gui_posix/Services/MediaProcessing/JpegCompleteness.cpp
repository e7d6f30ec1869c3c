#include "Services/MediaProcessing/JpegCompleteness.h"

namespace Rurezizer::MediaProcessing {

bool looksLikeJpeg(const unsigned char* data, std::size_t size) noexcept {
    return size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

// ITU-T T.81 B.1.1: markers are 0xFF then a code; any number of 0xFF fill bytes may precede one.
// Inside entropy-coded data 0xFF 0x00 is a stuffed 0xFF and RSTn (0xD0-0xD7) carry no length.
bool isJpegComplete(const unsigned char* data, std::size_t size) noexcept {
    if (!looksLikeJpeg(data, size))
        return false;
    std::size_t i = 2;
    while (true) {
        if (i >= size || data[i] != 0xFF)
            return false;
        while (i < size && data[i] == 0xFF)
            ++i;
        if (i >= size)
            return false;
        const unsigned char code = data[i++];
        if (code == 0xD9)
            return true;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))
            continue;
        if (code == 0x00 || code == 0xD8)
            return false;
        if (size - i < 2)
            return false;
        const std::size_t length = (static_cast<std::size_t>(data[i]) << 8) | data[i + 1];
        if (length < 2 || size - i < length)
            return false;
        i += length;
        if (code != 0xDA)
            continue;
        // The scan's coded data, up to the marker that ends it.
        while (true) {
            if (size - i < 2)
                return false;
            if (data[i] == 0xFF) {
                const unsigned char next = data[i + 1];
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    i += 2;
                    continue;
                }
                if (next == 0xFF) {
                    ++i;
                    continue;
                }
                break;
            }
            ++i;
        }
    }
}

} // namespace Rurezizer::MediaProcessing
