#include "Posix/krel_native_thread_Posix.h"

#include <algorithm>
#include <unistd.h>

namespace krel::posix {

int start_thread(pthread_t& thread, void* (*fn)(void*), void* arg) noexcept {
    pthread_attr_t attr;
    int rc = ::pthread_getattr_default_np(&attr);
    if (rc != 0) {
        rc = ::pthread_attr_init(&attr);
        if (rc != 0)
            return rc;
    }
    std::size_t stack = 0;
    if (::pthread_attr_getstacksize(&attr, &stack) != 0)
        stack = 0;
    // A small RLIMIT_STACK would otherwise give every thread a small stack too.
    rc = ::pthread_attr_setstacksize(&attr, std::max(stack, minimum_thread_stack));
    if (rc == 0)
        rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (rc == 0)
        rc = ::pthread_create(&thread, &attr, fn, arg);
    ::pthread_attr_destroy(&attr);
    return rc;
}

void detach_thread(pthread_t thread) noexcept {
    ::pthread_detach(thread);
}

void join_thread(pthread_t thread) noexcept {
    ::pthread_join(thread, nullptr);
}

namespace {

// Every log entry asks for its thread's id; a system call each time is most of a Debug line's cost
// beside the formatting. The cache is cleared in a forked child, whose only thread has a new id.
thread_local std::uint32_t cached_thread_id = 0;

void forget_thread_id_after_fork() noexcept {
    cached_thread_id = 0;
}

const bool fork_handler_installed = [] {
    ::pthread_atfork(nullptr, nullptr, forget_thread_id_after_fork);
    return true;
}();

} // namespace

std::uint32_t current_thread_id() noexcept {
    (void)fork_handler_installed;
    if (cached_thread_id == 0)
        cached_thread_id = static_cast<std::uint32_t>(::gettid());
    return cached_thread_id;
}

} // namespace krel::posix
