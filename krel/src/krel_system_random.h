// The operating system's random generator, for callers that need bytes straight from it (seeding,
// keys, version-4 identifiers).
//
// Every operation here may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krel::random {

namespace platform {

// Fills the range with random bytes from the system, retrying after interruptions and short reads.
// Blocks only until the system pool is initialised at boot. Throws krel::general_exception
// "getrandom()" on any other failure: the caller never proceeds with an unfilled buffer.
void fill(unsigned char* out, std::size_t size);

} // namespace platform

// There is no handle to open or close on this platform; the object exists so that holders of a
// source keep one for their lifetime.
class system_source {
public:
    system_source() noexcept = default;
    system_source(const system_source&) = delete;
    system_source& operator=(const system_source&) = delete;

    // Fills all `size` bytes, as platform::fill.
    void fill(unsigned char* out, std::uint32_t size);
};

} // namespace krel::random
