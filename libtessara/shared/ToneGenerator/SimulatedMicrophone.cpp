/*
 * Paces a generator against the monotonic clock: a detached thread wakes about every 20 ms, works
 * out how many samples have fallen due since a reference instant, renders them and passes them to
 * the sink. A start moves the state from Idle to Running and a stop moves it to StopRequested.
 * Once a thread runs, only that thread sets Idle again, so two never run for one object. The lock
 * covers the state, the sink and the keep-alive, and is held while a block is rendered and
 * delivered.
 */
#include "shared/ToneGenerator/SimulatedMicrophone.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "krel_message_loop.h"
#include "shared/Events/GenericBus.h"
#include "shared/SdkServiceHolder.h"

namespace ToneGenerator {

// The main loop is captured once, here. If none exists yet, the simulation still runs, but its
// timeout is not announced.
SimulatedMicrophone::SimulatedMicrophone(float sampleRate, std::shared_ptr<Base> generator)
    : _mainLoop(krel::message_loop::exists() ? krel::message_loop::owner_context() : nullptr),
      _generator(std::move(generator)), _sampleRate(sampleRate) {}

SimulatedMicrophone::~SimulatedMicrophone() = default;

void SimulatedMicrophone::setSink(Sink sink) {
    std::lock_guard guard(_lock);
    _sink = std::move(sink);
}

bool SimulatedMicrophone::startSimulation() {
    return start(-1);
}

bool SimulatedMicrophone::startSimulationWithLimit(std::int32_t limitUs) {
    return start(limitUs);
}

bool SimulatedMicrophone::start(std::int32_t limitUs) {
    std::lock_guard guard(_lock);
    if (_state != Idle)
        return false;
    _timeLimitUs = limitUs;
    // The keep-alive is in place before the thread can end and drop it.
    _keepAlive = shared_from_this();
    // Set after shared_from_this, which throws when no shared pointer owns the object, so that
    // such a failure leaves the state Idle.
    _state = Running;
    try {
        std::thread([this] { simulationThread(); }).detach();
    } catch (const std::system_error&) {
        _state = Idle;
        _keepAlive.reset();
        return false;
    }
    return true;
}

bool SimulatedMicrophone::stopSimulation() {
    std::lock_guard guard(_lock);
    if (_state != Running)
        return false;
    // Only a request, but the thread checks it under the lock before rendering, so no block
    // reaches the sink once this has returned.
    _state = StopRequested;
    return true;
}

bool SimulatedMicrophone::isIdle() const {
    std::lock_guard guard(_lock);
    return _state == Idle;
}

void SimulatedMicrophone::simulationThread() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point reference = Clock::now();
    std::int64_t produced = 0;
    std::int32_t limitUs;
    {
        std::lock_guard guard(_lock);
        limitUs = _timeLimitUs;
    }
    const bool limited = limitUs >= 0;
    // Fixed at the start: a later restart of the pace moves the reference, not the deadline. A
    // negative limit means none.
    const Clock::time_point deadline = reference + std::chrono::microseconds(limited ? limitUs : 0);
    // Whole samples per millisecond: a 44100 stream runs slightly slow, as a device clock would drift.
    const std::int64_t perMs = static_cast<std::int64_t>(_sampleRate / 1000);
    const std::int64_t oneSecond = static_cast<std::int64_t>(_sampleRate);
    std::vector<std::int16_t> buffer;
    bool timedOut = false;

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::int64_t elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reference).count();
        const std::int64_t due = elapsedMs * perMs;
        // Counting from the reference makes up for late wake-ups. At 48000, waking at 23 ms yields
        // 1104 samples, and waking next at 43 ms yields 960.
        const std::int64_t n = due - produced;
        // After a pause of more than a second the pace starts afresh instead of catching up in a burst.
        if (n <= 0 || n > oneSecond) {
            reference = Clock::now();
            produced = 0;
            continue;
        }
        if (buffer.size() < static_cast<std::size_t>(n))
            buffer.resize(static_cast<std::size_t>(n), 0);
        {
            std::lock_guard guard(_lock);
            // A missing generator or sink ends the run like a stop does, without a timeout event.
            if (_state != Running || !_generator || !_sink)
                break;
            const std::int32_t made = _generator->generate(buffer.data(), static_cast<std::int32_t>(n));
            // If nothing was made, `produced` stays put and the same samples are asked for again
            // at the next tick.
            if (made >= 1) {
                _sink(buffer.data(), made);
                produced = due;
            }
        }
        // Checked after delivery, so even a limit of 0 lets one block through when the first tick
        // has samples due.
        if (limited && Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
    }

    std::shared_ptr<SimulatedMicrophone> self;
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> mainLoop;
    {
        std::lock_guard guard(_lock);
        _state = Idle;
        // Moved out rather than reset, because dropping the last reference here would destroy the
        // mutex while the guard holds it. Sharing the locked step with Idle keeps this thread from
        // taking the keep-alive of a following start.
        self = std::move(_keepAlive);
        mainLoop = _mainLoop;
    }
    if (timedOut && mainLoop)
        mainLoop->post(krel::make_message([] { onSimulationTimeout(); }));
    // `self` goes last: the object may end here.
}

// Static, so the posted message needs no live object. If the bus is gone by then, the event is
// dropped.
void SimulatedMicrophone::onSimulationTimeout() {
    if (const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock())
        bus->post(Events::SdkEvent(Events::Event::SimulatedMicrophoneTimeout{}));
}

} // namespace ToneGenerator
