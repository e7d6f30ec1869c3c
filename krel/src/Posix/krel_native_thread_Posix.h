// Starting operating-system threads with a stack size the library can rely on.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace krel::posix {

// The least stack any thread of the library gets, whatever RLIMIT_STACK says.
inline constexpr std::size_t minimum_thread_stack = 256 * 1024;

// Starts a joinable thread running fn(arg), with the process's default stack size or
// minimum_thread_stack, whichever is larger. Returns 0, or the error number when the thread could
// not be started (fn is then never called).
int start_thread(pthread_t& thread, void* (*fn)(void*), void* arg) noexcept;

} // namespace krel::posix
