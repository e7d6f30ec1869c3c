// Decides when the voice unit reopens its audio devices. Every reason for a reset (a new audio mode,
// a device change, a settings change) asks for one of three kinds; the manager runs the reset at
// once, postpones it, or lets a reset already scheduled serve, keeps a growing back-off between
// resets (250 ms more for each reset that follows the previous back-off within 250 ms, up to
// 1250 ms), retries a failed reset after 1000 ms and, on the seventh failure in a row, gives up and
// calls the give-up callback.
//
// Kinds and their limits (w = milliseconds left of the back-off):
//   Settle  (0): waits for a scheduled reset due within 750 ms, else schedules max(250, min(w, 750)).
//   Prompt  (1): runs at once when the back-off is over; else waits for a reset due within 250 ms,
//                else schedules min(w, 250).
//   Delayed (2): waits for a reset due within 1000 ms, else schedules 1000.
//
// Time: the monotonic clock (krel::time, so a krel::time::fake_clock drives it in tests); a step of
// the wall clock neither holds resets off nor lets them through early. Scheduled resets run as
// delayed messages of the default message loop.
//
// Errors: none leave the manager. A reset callback that throws counts as a failed reset (logged).
//
// Thread: the main thread (the default loop's owner) only; a prompt reset runs inside reset().
// Destroying the manager cancels a scheduled reset.
#pragma once

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"

#include <cstdint>

namespace Rurezizer::VU {

class ResetManager {
public:
    enum Kind : std::int32_t { Settle = 0, Prompt = 1, Delayed = 2 };

    // Consecutive failures after which the next one gives up instead of retrying.
    static constexpr std::int32_t retryLimit = 5;

    // `reset` answers whether the devices reopened; `onResetFailed` may be empty.
    ResetManager(krel::callback<bool()> reset, krel::callback<void()> onResetFailed);
    ~ResetManager();
    ResetManager(const ResetManager&) = delete;
    ResetManager& operator=(const ResetManager&) = delete;

    // Asks for a reset of the kind; a value outside the three is taken as Settle.
    void reset(std::int32_t kind);

    // What the manager holds, for diagnostics and tests.
    bool pending() const noexcept { return _pending; }
    // Milliseconds until the scheduled reset (0 when none or overdue).
    std::uint32_t msUntilScheduled() const noexcept;
    // Milliseconds until the back-off ends (0 when it has).
    std::uint32_t msUntilResetAllowed() const noexcept;
    std::int32_t attempts() const noexcept { return _attempts; }
    std::int32_t backoffMs() const noexcept { return _backoffMs; }

private:
    void reschedule(std::int32_t kind);
    void resetInternal();
    bool runResetCallback();
    void cancelPending();

    static double now() noexcept;
    static std::uint32_t msUntil(double t) noexcept;

    krel::callback<bool()> _reset;
    krel::callback<void()> _onResetFailed;
    double _noResetBefore; // seconds on the monotonic clock
    double _scheduledAt = 0;
    std::int32_t _attempts = 0;
    std::int32_t _backoffMs = 0;
    bool _pending = false;
    krel::sequence_checker _sequence;
    // Last: destroying it first cancels a scheduled reset before the callbacks go.
    krel::message::source _timer;
};

} // namespace Rurezizer::VU
