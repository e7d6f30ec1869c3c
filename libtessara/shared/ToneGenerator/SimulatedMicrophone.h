// A tone generator standing in for a microphone: a thread of its own takes the generator's samples at
// the pace a microphone delivers them, in blocks of about 20 ms, and hands them to a sink. A start may
// carry a time limit; when it passes, the SDK bus carries SimulatedMicrophoneTimeout (posted through
// the main loop, never published from the simulation thread).
//
// Always held by a shared pointer: the running thread keeps the object alive after its owner let go.
// The generator and the sink are called with the lock held, so the sink must not call back into the
// simulated microphone.
//
// Thread: start, stop and the sink assignment on the main thread; the simulation thread runs the
// generator and the sink.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "shared/ToneGenerator/ToneGenerator.h"

namespace ToneGenerator {

class SimulatedMicrophone : public std::enable_shared_from_this<SimulatedMicrophone> {
public:
    using Sink = krel::callback<void(const std::int16_t* samples, std::int32_t count)>;

    SimulatedMicrophone(float sampleRate, std::shared_ptr<Base> generator);
    ~SimulatedMicrophone();
    SimulatedMicrophone(const SimulatedMicrophone&) = delete;
    SimulatedMicrophone& operator=(const SimulatedMicrophone&) = delete;

    void setSink(Sink sink);
    // False unless idle (a stopped simulation is idle only once its thread has ended).
    bool startSimulation();
    // The limit is in microseconds of the monotonic clock from the start.
    bool startSimulationWithLimit(std::int32_t limitUs);
    // False unless running; the thread ends at its next tick.
    bool stopSimulation();
    bool isIdle() const;

private:
    enum State : std::int32_t { Running = 1, StopRequested = 2, Idle = 3 };

    bool start(std::int32_t limitUs);
    void simulationThread();
    static void onSimulationTimeout();

    std::int32_t _timeLimitUs = -1;
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> _mainLoop;
    std::shared_ptr<SimulatedMicrophone> _keepAlive;
    State _state = Idle;
    std::shared_ptr<Base> _generator;
    float _sampleRate;
    Sink _sink;
    mutable std::mutex _lock;
};

} // namespace ToneGenerator
