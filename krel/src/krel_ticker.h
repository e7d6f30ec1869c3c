// The shared ticker: beats on 100 ms ticks on the default message loop, shared by every component
// of a thread that needs coarse periodic work (retransmission checks, time-outs, keep-alives).
// Each subscriber is called once per elapsed period of its own; subscribers with the same period
// are spread over the ticks of that period, and a late beat (a busy loop) tells each subscriber how
// many of its periods have passed instead of calling it that many times. The beat is armed only for
// the next tick at which some subscriber is due: a ticker that is only held, or whose subscribers
// have long periods (keep-alives), does not wake an idle thread ten times a second.
//
// There is one ticker per thread, kept in the thread's registry of named objects under
// "krel::ticker" and alive while anything holds it (a subscription or a beat in progress).
// Thread: the default message loop's thread only: the ticker, its beat and its subscriptions (an
// entry must be dropped there too). Debug builds abort on a beat, or on a subscription's release,
// made on another thread.
#pragma once

#include "krel_callback.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_thread_objects.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace krel {

class ticker final : public hidden::thread_object {
public:
    class entry;

    // A hold on the calling thread's ticker, making it on first hold.
    using shared_hold = hidden::thread_object_ref<ticker>;

    // The tick length in milliseconds, for components that size their time-outs in ticks.
    static constexpr std::int32_t interval() noexcept { return 100; }

    // The registry key.
    static constexpr const char* key = "krel::ticker";

    // Takes a hold on the thread's ticker (making it, and with it its beat, when there is none) and
    // gives it back; the last release destroys the ticker and cancels its beat.
    static std::unique_ptr<shared_hold> acquire_shared();
    static void release_shared(std::unique_ptr<shared_hold> hold) noexcept;

    // Subscribes `fn` to be called once per `interval_ms` (rounded up to whole ticks; 0 or less is
    // one tick) with the number of its periods that passed since its last call. The returned entry
    // is the subscription: dropping the last reference to it unsubscribes at once. `fn` must not be
    // empty.
    static shared_ptr<entry> subscribe(const location& origin, callback<void(std::uint32_t)> fn,
                                       std::int32_t interval_ms);

    // The calling thread's ticker, or null when it has none.
    static ticker* current() noexcept;

    // Made through acquire_shared (or a subscription); public only for the registry's factory.
    ticker();
    ~ticker() override;

    // One beat: calls every subscriber whose ticks passed since the last beat, then arms the beat
    // for the next tick anyone is due at. Calling it again within the same tick calls nobody.
    void beat();

    // Subscriptions in the list, expired ones not yet removed included.
    std::size_t list_size() const noexcept { return _list.size(); }
    std::int32_t last_tick() const noexcept { return _last_tick; }

private:
    std::int64_t current_tick() const noexcept;
    // The first tick after `tick` at which a live subscriber is due; -1 when there is none.
    std::int64_t next_due_after(std::int64_t tick) const noexcept;
    void skip_quiet_ticks(std::int64_t now) noexcept;
    void arm();

    std::int64_t _start_counter;
    std::int64_t _armed_tick = -1; // the tick the pending beat is for; -1 when none is pending
    std::vector<weak_ptr<entry>> _list; // subscription order
    std::uint32_t _subscriptions = 0;
    std::int32_t _last_tick = 0;
    [[no_unique_address]] sequence_checker _owner{sequence_checker::bind_now};
    message::source _source; // last: destroying it first cancels the beat
};

// A subscription. Its owner holds the only strong reference.
class ticker::entry {
public:
    entry(const location& origin, callback<void(std::uint32_t)> fn, std::uint32_t phase, std::uint32_t period);

    const location origin;
    const std::uint32_t phase;  // in ticks
    const std::uint32_t period; // in ticks

private:
    friend class ticker;
    callback<void(std::uint32_t)> _fn;
    shared_hold _ticker; // keeps the thread's ticker while the subscription lives
};

} // namespace krel
