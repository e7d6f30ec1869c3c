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

std::uint32_t current_thread_id() noexcept {
    return static_cast<std::uint32_t>(::gettid());
}

} // namespace krel::posix
