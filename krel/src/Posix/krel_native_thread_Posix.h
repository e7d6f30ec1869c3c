// Starting operating-system threads with a stack size the library can rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace krel::posix {

// The least stack any thread of the library gets, whatever RLIMIT_STACK says.
inline constexpr std::size_t minimum_thread_stack = 256 * 1024;

// Starts a joinable thread running fn(arg), with the process's default stack size or
// minimum_thread_stack, whichever is larger. Returns 0, or the error number when the thread could
// not be started (fn is then never called).
int start_thread(pthread_t& thread, void* (*fn)(void*), void* arg) noexcept;

// Releases a started thread's resources when it ends (detach) or waits for it to end (join).
void detach_thread(pthread_t thread) noexcept;
void join_thread(pthread_t thread) noexcept;

// The kernel's id of the calling thread (what ps and /proc show), unique among live threads.
std::uint32_t current_thread_id() noexcept;

} // namespace krel::posix
