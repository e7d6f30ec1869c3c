#include "shared/StartupObjects.h"

#include "krel_thread.h"

#include <atomic>

namespace Rurezizer {

namespace {

constinit std::atomic<std::uint32_t> recordedMainThread{0};

// Runs with this unit's static initialisers, on the thread that starts the process.
const bool mainThreadRecorded = [] {
    recordedMainThread.store(krel::thread::current_id(), std::memory_order_release);
    return true;
}();

} // namespace

std::uint32_t mainThreadId() noexcept {
    const std::uint32_t recorded = recordedMainThread.load(std::memory_order_acquire);
    // Read before this unit's initialiser ran: that can only be another unit's initialiser, which
    // runs on the very thread being asked for.
    return recorded != 0 ? recorded : krel::thread::current_id();
}

} // namespace Rurezizer
