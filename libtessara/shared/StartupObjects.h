// Process-wide objects that exist from the start of the process, before main: the identifier of
// the main thread (written by the log service as "main_thread_id"). The service holder's lock is
// SdkServiceHolder's, constant-initialised; the current-context pointer is SoftphoneContext's.
//
// Nothing here depends on the order in which the units' static initialisers run.
//
// Thread: any.
#pragma once

#include <cstdint>

namespace Rurezizer {

// The kernel thread id of the thread that ran the static initialisers: the process's main thread.
std::uint32_t mainThreadId() noexcept;

} // namespace Rurezizer
