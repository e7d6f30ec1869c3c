// libFuzzer target: ADPCM detection over hostile bytes. Properties:
//  - an answer names a "fmt " chunk whose tag (2 or 17) is really in the data;
//  - the same bytes in a file give the same answer.
// Seeds: the tables of softphone_gui_posix/tests/codec_type_detector_test.cpp.
#include "Utils/CodecTypeDetector.h"

#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool holds(const std::uint8_t* data, std::size_t size, std::uint32_t tag) {
    for (std::size_t p = 0; p + 10 <= size; ++p)
        if (std::memcmp(data + p, "fmt ", 4) == 0 && std::uint32_t(data[p + 8] | (data[p + 9] << 8)) == tag)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::optional<AdpcmType> found = CodecTypeDetector::detectData(fuzz::bytes(data, size));
    if (found)
        FUZZ_CHECK(holds(data, size, *found == AdpcmType::MicrosoftAdpcm ? 2 : 17));

    char name[] = "/tmp/codec_type_detector_fuzz.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written)
        FUZZ_CHECK(CodecTypeDetector::detectFile(krel::filesystem2::path(krel::string_ref(name))) == found);
    ::unlink(name);
    return 0;
}
