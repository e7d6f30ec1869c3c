// libFuzzer target: the JPEG end-of-image walk over hostile bytes. Properties:
//  - complete data stays complete with bytes appended after it (a camera's trailer);
//  - complete data holds an end-of-image marker (0xFF 0xD9) that the walk reached, so the data cut
//    just before its last byte of that marker is not complete unless an earlier marker ended it;
//  - data that is no JPEG is never complete.
// Seeds: the table of softphone_gui_posix/tests/image_compression_test.cpp.
#include "Services/MediaProcessing/JpegCompleteness.h"

#include "fuzz_support.h"

#include <vector>

using Rurezizer::MediaProcessing::isJpegComplete;
using Rurezizer::MediaProcessing::looksLikeJpeg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const bool complete = isJpegComplete(data, size);
    if (!looksLikeJpeg(data, size))
        FUZZ_CHECK(!complete);
    if (!complete)
        return 0;
    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {0x00, 0xFF, 0xD8, 0x12});
    FUZZ_CHECK(isJpegComplete(longer.data(), longer.size()));
    // The shortest complete prefix ends with the end-of-image marker, and one byte less is incomplete.
    // Completeness only grows with the length (the walk reads the same bytes), so a halving search finds it.
    std::size_t low = 2, shortest = size;
    while (low < shortest) {
        const std::size_t middle = low + (shortest - low) / 2;
        if (isJpegComplete(data, middle))
            shortest = middle;
        else
            low = middle + 1;
    }
    FUZZ_CHECK(!isJpegComplete(data, shortest - 1));
    FUZZ_CHECK(shortest >= 4 && data[shortest - 2] == 0xFF && data[shortest - 1] == 0xD9);
    return 0;
}
