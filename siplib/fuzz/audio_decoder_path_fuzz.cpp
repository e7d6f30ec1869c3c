// libFuzzer target: the audio decoder path driven by a script (tests/audio_decoder_cases.h) whose
// packet numbers, timestamps, sources and payload bytes, read sizes and resets come from the input,
// through G.711, G.722 and Opus decoders, checking after every step that reads write what they must and
// no more, that the runs stay bounded and that the published statistics follow the playing run.
#include "tests/audio_decoder_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("audio_decoder_path_fuzz", Rtp::test::decoderScripts());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = Rtp::test::runDecoderScript(data, size);
    if (!broken.empty())
        std::fprintf(stderr, "%s\n", broken.c_str());
    SIPLIB_FUZZ_CHECK(broken.empty());
    return 0;
}
