// What the script targets share: the limits every run gets, and the check that a run kept to them
// (a library loop that escaped the instruction count and the clock would be seen here, or as a
// libFuzzer time-out).
#pragma once

#include <chrono>
#include <cstdint>

#include "fuzz_support.h"
#include "shared/Lua/LuaContext.h"

namespace fuzz {

constexpr std::int64_t luaTimeLimitMs = 500;

inline Rurezizer::Lua::ScriptLimits luaLimits() {
    Rurezizer::Lua::ScriptLimits limits;
    limits.maxInstructions = 200'000;
    limits.maxMemoryBytes = 2u * 1024u * 1024u;
    limits.maxDurationMs = luaTimeLimitMs;
    return limits;
}

// What `run` returns, once it is checked to have ended within the time limit plus a margin.
template <class Run>
auto withinLuaTimeLimit(Run&& run) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    FUZZ_CHECK(elapsed.count() < luaTimeLimitMs + 2000);
    return result;
}

} // namespace fuzz
