// Debug-only check that an owner-only object is used from one thread at a time.
//
// An object that may only be touched on its owner thread holds a sequence_checker and asserts it
// at the top of each owner-only operation. The checker binds to the first thread that asserts it
// (or to the constructing thread with `bind_now`); an assertion from any other thread aborts with
// the caller's location. `detach()` unbinds it, for objects made on one thread and handed to
// another before first use. KREL_ASSERT_SEQUENCE is the entry-point form.
//
// Release builds (NDEBUG) carry no state and no code: the class is empty and every call is inline
// nothing, so owner-only fast paths pay nothing for the check.
#pragma once

#include <source_location>

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace krel {

#ifndef NDEBUG

class sequence_checker {
public:
    struct bind_now_t {};
    static constexpr bind_now_t bind_now{};

    sequence_checker() noexcept = default;
    explicit sequence_checker(bind_now_t) noexcept : _owner(std::this_thread::get_id()) {}

    // Copies start unbound: a copied object belongs to whoever uses it first.
    sequence_checker(const sequence_checker&) noexcept {}
    sequence_checker& operator=(const sequence_checker&) noexcept { return *this; }

    // True when the caller is the bound thread, binding the checker first if it is unbound.
    bool is_current() const noexcept {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        if (_owner.compare_exchange_strong(expected, self, std::memory_order_relaxed))
            return true;
        return expected == self;
    }

    void detach() noexcept { _owner.store(std::thread::id{}, std::memory_order_relaxed); }

    // Aborts, naming the caller, when used from a thread other than the bound one.
    void assert_current(std::source_location where = std::source_location::current()) const noexcept {
        if (!is_current())
            fail(where);
    }

private:
    [[noreturn]] static void fail(const std::source_location& where) noexcept;

    mutable std::atomic<std::thread::id> _owner{};
};

#else

class sequence_checker {
public:
    struct bind_now_t {};
    static constexpr bind_now_t bind_now{};

    sequence_checker() noexcept = default;
    explicit sequence_checker(bind_now_t) noexcept {}
    bool is_current() const noexcept { return true; }
    void detach() noexcept {}
    void assert_current(std::source_location = std::source_location::current()) const noexcept {}
};

#endif

} // namespace krel

// Asserts at an owner-only entry point that the caller is on the object's bound thread. Debug
// builds check and abort with the caller's location; NDEBUG builds expand to nothing (the checker
// is still named so a member used only here is not reported unused).
#ifndef NDEBUG
#define KREL_ASSERT_SEQUENCE(checker) (checker).assert_current()
#else
#define KREL_ASSERT_SEQUENCE(checker) static_cast<void>(sizeof(checker))
#endif
