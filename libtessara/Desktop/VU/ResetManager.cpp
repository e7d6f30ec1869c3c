#include "Desktop/VU/ResetManager.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_time.h"

#include <algorithm>
#include <cmath>

namespace Rurezizer::VU {

namespace {

// Kinds outside the table are a caller's slip; a settle reset is the mildest answer to it.
std::int32_t knownKind(std::int32_t kind) noexcept {
    return kind == ResetManager::Prompt || kind == ResetManager::Delayed ? kind : ResetManager::Settle;
}

std::uint32_t waitLimitMs(std::int32_t kind) noexcept {
    switch (kind) {
    case ResetManager::Prompt:
        return 250;
    case ResetManager::Delayed:
        return 1000;
    default:
        return 750;
    }
}

std::uint32_t rescheduleDelayMs(std::int32_t kind, std::uint32_t w) noexcept {
    switch (kind) {
    case ResetManager::Prompt:
        return std::min<std::uint32_t>(w, 250);
    case ResetManager::Delayed:
        return 1000;
    default:
        return std::max<std::uint32_t>(250, std::min<std::uint32_t>(w, 750));
    }
}

krel::string milliseconds(std::uint32_t ms) {
    krel::string text;
    krel::format(text, "%{} ms", ms);
    return text;
}

} // namespace

ResetManager::ResetManager(krel::callback<bool()> reset, krel::callback<void()> onResetFailed)
    : _reset(std::move(reset)), _onResetFailed(std::move(onResetFailed)), _noResetBefore(now()) {}

ResetManager::~ResetManager() {
    _timer.cancel_all();
}

double ResetManager::now() noexcept {
    return static_cast<double>(krel::time::performance_counter()) /
           static_cast<double>(krel::time::performance_frequency);
}

std::uint32_t ResetManager::msUntil(double t) noexcept {
    const double left = t - now();
    if (!(left > 0))
        return 0;
    // Whole microseconds first: a back-off of 250 ms taken 100 ms later is 150 ms, not the 149.99...
    // that the binary fractions of the clock would truncate to.
    const double us = std::round(left * 1e6);
    const double ms = std::floor(us / 1000);
    return ms >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(ms);
}

std::uint32_t ResetManager::msUntilScheduled() const noexcept {
    return _pending ? msUntil(_scheduledAt) : 0;
}

std::uint32_t ResetManager::msUntilResetAllowed() const noexcept {
    return msUntil(_noResetBefore);
}

void ResetManager::cancelPending() {
    _timer.cancel_all();
    _pending = false;
    _scheduledAt = 0;
}

void ResetManager::reset(std::int32_t kind) {
    KREL_ASSERT_SEQUENCE(_sequence);
    kind = knownKind(kind);
    const std::uint32_t w = msUntil(_noResetBefore);
    if (kind == Prompt && w == 0) {
        resetInternal();
        return;
    }
    if (_pending) {
        const std::uint32_t c = msUntil(_scheduledAt);
        if (waitLimitMs(kind) >= c) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("VoiceUnit_Desktop::ResetManager::reset");
                s.add_field("Waiting for scheduled reset in", milliseconds(c));
                s.add_field("State", krel::string_ref("scheduled"));
            }
            return;
        }
    }
    reschedule(kind);
}

void ResetManager::reschedule(std::int32_t kind) {
    cancelPending();
    const std::uint32_t delay = rescheduleDelayMs(kind, msUntil(_noResetBefore));
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Desktop::ResetManager::reschedule");
        s.add_field("Delaying reset by", milliseconds(delay));
        s.add_field("State", krel::string_ref("scheduled"));
    }
    _scheduledAt = now() + delay / 1000.0;
    _timer.post_delayed(krel::make_message([this] { resetInternal(); }), static_cast<std::int32_t>(delay));
    _pending = true;
}

bool ResetManager::runResetCallback() {
    // The reset reopens devices through the platform; whatever it throws must not escape into the
    // message loop or a caller of changeMode, and a reset that threw did not reopen anything.
    try {
        return _reset ? _reset() : false;
    } catch (const krel::exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            krel::string text;
            e.message(text);
            s.message("VoiceUnit_Desktop::ResetManager::resetInternal - reset raised");
            s.add_field("Error", text);
            s.add_field("State", krel::string_ref("failed"));
        }
    } catch (const std::exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::ResetManager::resetInternal - reset raised");
            s.add_field("Error", krel::string_ref(e.what()));
            s.add_field("State", krel::string_ref("failed"));
        }
    } catch (...) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::ResetManager::resetInternal - reset raised");
            s.add_field("State", krel::string_ref("failed"));
        }
    }
    return false;
}

void ResetManager::resetInternal() {
    cancelPending();
    if (runResetCallback()) {
        _attempts = 0;
    } else if (_attempts > retryLimit) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message(
                "VoiceUnit_Desktop::ResetManager::resetInternal - reset failed too many times, giving up");
            s.add_field("Reset attempts", _attempts);
            s.add_field("State", krel::string_ref("given up"));
        }
        if (_onResetFailed) {
            try {
                _onResetFailed();
            } catch (...) {
                if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                    s.message("VoiceUnit_Desktop::ResetManager::resetInternal - give-up callback raised");
                    s.add_field("State", krel::string_ref("given up"));
                }
            }
        }
    } else {
        ++_attempts;
        reschedule(Delayed);
    }

    const double t = now();
    if (t > _noResetBefore + 0.25)
        _backoffMs = 0;
    _backoffMs = std::min(_backoffMs + 250, 1250);
    _noResetBefore = t + _backoffMs / 1000.0;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Desktop::ResetManager::resetInternal");
        s.add_field("No reset recommended for", milliseconds(msUntil(_noResetBefore)));
        s.add_field("State", krel::string_ref(_pending ? "scheduled" : "idle"));
    }
}

} // namespace Rurezizer::VU
