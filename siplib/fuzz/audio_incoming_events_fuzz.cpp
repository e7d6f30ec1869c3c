// libFuzzer target: telephone-event, stray and audio packets from a script (tests/audio_incoming_cases.h)
// into a hub session, cross-checked after every device read against a twin session that gets only the
// audio packets: the same samples and the same incoming codec, or the target fails.
#include "tests/audio_incoming_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("audio_incoming_events_fuzz", Rtp::test::incomingScripts());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = Rtp::test::runIncomingScript(data, size);
    if (!broken.empty())
        std::fprintf(stderr, "%s\n", broken.c_str());
    SIPLIB_FUZZ_CHECK(broken.empty());
    return 0;
}
