#pragma once

// Seeds of the SDK layer's fuzz targets: each target keeps a constant table of inputs and writes it,
// one file per entry, into $SIPLIB_FUZZ_SEED_DIR (the seed folder the smoke script names for every
// layer) when that is set, so the fuzzer starts from them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace libtessara_fuzz {

inline void write_seeds(const char* target, const std::vector<std::string>& seeds) {
    const char* dir = std::getenv("SIPLIB_FUZZ_SEED_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/" + target + "-seed-" + std::to_string(i);
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(seeds[i].data(), 1, seeds[i].size(), file);
            std::fclose(file);
        }
    }
}

// Stops the run at the first broken property, naming it.
#define LIBTESSARA_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);        \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (false)

} // namespace libtessara_fuzz
