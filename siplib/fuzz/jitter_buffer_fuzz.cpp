// libFuzzer target: the adaptive jitter buffer driven by a script of calls (tests/jitter_buffer_cases.h)
// whose packet numbers, timestamps, durations and sizes come from the input, as a hostile sender and a
// hostile stream would give them.
//
// Properties, after every call:
//  - the queue never holds more than the packet cap;
//  - packets play in strictly ascending sequence order, and each is reported Received as it plays;
//  - peek never shows a packet older than the last one played;
//  - the target delay stays between the minimum and the maximum.
#include "tests/jitter_buffer_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("jitter_buffer_fuzz", Rtp::test::jitterScripts());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = Rtp::test::runJitterScript(data, size);
    if (!broken.empty())
        std::fprintf(stderr, "%s\n", broken.c_str());
    SIPLIB_FUZZ_CHECK(broken.empty());
    return 0;
}
