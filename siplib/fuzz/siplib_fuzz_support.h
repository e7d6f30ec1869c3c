#pragma once

// What the media layer's libFuzzer targets share: the check that turns a broken property into a crash
// libFuzzer records, naming the property.

#include <cstdio>

#define SIPLIB_FUZZ_CHECK(condition)                                                                       \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);        \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (false)
