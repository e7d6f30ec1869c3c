// Whether a downloaded WAV file (a call recording, a voicemail) declares Microsoft ADPCM (format tag 2)
// or IMA ADPCM (tag 17) in its "fmt " chunk; no value for anything else.
//
// The data is taken as hostile: at least 12 and at most 100 MiB is examined; a RIFF/WAVE file is walked
// chunk by chunk (odd sizes padded), a declared chunk size above 50 MiB ends the look with no value,
// and a walk that runs off the end falls back to scanning the first MiB for "fmt ". Other data is
// scanned byte by byte. Numbers are little-endian. Nothing is logged.
//
// Thread: any; no state.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"

#include <cstdint>
#include <optional>

enum class AdpcmType : std::int32_t {
    MicrosoftAdpcm = 0,
    ImaAdpcm = 1,
};

class CodecTypeDetector {
public:
    static constexpr std::int64_t minimumData = 12;
    static constexpr std::int64_t maximumData = 104857600;
    static constexpr std::uint32_t maximumChunk = 52428800;
    static constexpr std::int64_t scanRange = 1048576;
    static constexpr std::int32_t readBlock = 65536;

    // The file's answer; no value when it cannot be read or is larger than the data limit.
    static std::optional<AdpcmType> detectFile(const krel::filesystem2::path& file);
    static std::optional<AdpcmType> detectData(krel::array_const_ref<unsigned char> data);
};
