#include "shared/Recorder/RecorderController.h"

#include <algorithm>
#include <exception>

#include "krel_exception.h"

#include "shared/Recorder/RecorderLogScope.h"

namespace Rurezizer::Recorder {

namespace {

void logOperation(const char* name) {
    if (auto s = recorderLogScope.log_debug(KREL_LOCATION))
        s.message("%{}\n", name);
}

constexpr std::int32_t scratchSamples = 512;

} // namespace

const char* Controller::stateName(State state) noexcept {
    switch (state) {
    case State::Initial:
        return "Initial";
    case State::Recording:
        return "Recording";
    case State::Paused:
        return "Paused";
    case State::Stopping:
        return "Stopping";
    case State::StoppedSuccess:
        return "StoppedSuccess";
    case State::StoppedFailure:
        return "StoppedFailure";
    }
    return "!!INVALID!!";
}

Controller::Controller(Mixer::Mode mode, std::unique_ptr<Output> output)
    : _mixer(mode), _deserializer(_mixer), _output(std::move(output)),
      _outputRate(_output ? _output->format().sampleRate : 0) {
    _first.stream = _mixer.addStream();
    _second.stream = _mixer.addStream();
    if (_output) {
        _output->setDeserializer(&_deserializer);
        _output->setFailureHandler([this] { onOutputFailure(); });
        _output->prepare();
    }
}

Controller::~Controller() {
    // The output's thread reads the mixer and the deserializer, which go after it.
    if (_output) {
        _output->stop();
        _output.reset();
    }
}

void Controller::setState(State next) {
    const State previous = _state.exchange(next, std::memory_order_acq_rel);
    if (auto s = recorderLogScope.log_debug(KREL_LOCATION)) {
        s.message("%{} [%{}]->[%{}]\n", "Recorder::Controller::setState", stateName(previous), stateName(next));
        s.add_field("State", stateName(next));
    }
}

void Controller::onOutputFailure() {
    // Recording thread. A failure in the last pass after stop fails the recording as well: its file
    // lacks the end of the audio.
    for (State expected : {State::Recording, State::Paused, State::StoppedSuccess}) {
        State seen = expected;
        if (_state.compare_exchange_strong(seen, State::StoppedFailure, std::memory_order_acq_rel)) {
            if (auto s = recorderLogScope.log_error(KREL_LOCATION)) {
                s.message("%{} [%{}]->[%{}]\n", "Recorder::Controller::setState", stateName(expected),
                          stateName(State::StoppedFailure));
                s.add_field("State", stateName(State::StoppedFailure));
            }
            return;
        }
    }
}

bool Controller::start() {
    logOperation("Recorder::Controller::start");
    if (state() != State::Initial || !_output)
        return false;
    if (_output->failed()) {
        setState(State::StoppedFailure);
        return false;
    }
    setState(State::Recording);
    if (!_output->start()) {
        setState(State::StoppedFailure);
        return false;
    }
    return true;
}

bool Controller::pause() {
    logOperation("Recorder::Controller::pause");
    State expected = State::Recording;
    if (!_output || !_state.compare_exchange_strong(expected, State::Paused, std::memory_order_acq_rel))
        return false;
    if (auto s = recorderLogScope.log_debug(KREL_LOCATION)) {
        s.message("%{} [%{}]->[%{}]\n", "Recorder::Controller::setState", "Recording", "Paused");
        s.add_field("State", "Paused");
    }
    return true;
}

bool Controller::resume() {
    logOperation("Recorder::Controller::resume");
    State expected = State::Paused;
    if (!_output || !_state.compare_exchange_strong(expected, State::Recording, std::memory_order_acq_rel))
        return false;
    if (auto s = recorderLogScope.log_debug(KREL_LOCATION)) {
        s.message("%{} [%{}]->[%{}]\n", "Recorder::Controller::setState", "Paused", "Recording");
        s.add_field("State", "Recording");
    }
    return true;
}

void Controller::stop() {
    logOperation("Recorder::Controller::stop");
    _mixer.markEnd();
    if (!_output)
        return;
    const State now = state();
    if (now == State::Recording || now == State::Paused)
        setState(State::StoppedSuccess);
    else if (now != State::StoppedFailure)
        return;
    _output->stop();
    _output.reset();
}

double Controller::durationSeconds() const noexcept {
    return _outputRate > 0 ? static_cast<double>(producedSamples()) / _outputRate : 0.0;
}

std::int32_t Controller::monitorFirst(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count) {
    if (state() == State::Recording)
        feed(_first, sampleRate, samples, count);
    return 0;
}

std::int32_t Controller::monitorSecond(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count) {
    if (state() == State::Recording)
        feed(_second, sampleRate, samples, count);
    return 0;
}

void Controller::feed(Direction& direction, std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count) {
    if (!samples || count <= 0 || sampleRate <= 0 || _outputRate <= 0)
        return;
    const krel::dsp::resampling_ratio ratio = krel::dsp::make_resampling_ratio(_outputRate, sampleRate);
    if (!direction.converter || direction.converter->get_ratio() != ratio) {
        try {
            direction.converter.emplace(ratio);
        } catch (const krel::exception& e) {
            // A rate no cascade reaches (a prime factor above 7) would play at the wrong speed.
            direction.converter.reset();
            krel::string what;
            e.message(what);
            if (auto s = recorderLogScope.log_warning(KREL_LOCATION)) {
                s.message("Recorder::Controller::feed: no conversion from %{} Hz to %{} Hz", sampleRate, _outputRate);
                s.add_field("State", stateName(state()));
                s.add_field("What", what.view());
            }
            return;
        }
    }
    krel::dsp::sample_rate_converter& converter = *direction.converter;
    // Equal rates pass samples through unchanged: they go to the mixer without the scratch copy.
    if (converter.is_pass_through()) {
        _mixer.push(direction.stream, samples, count);
        return;
    }
    std::int16_t scratch[scratchSamples];
    std::int32_t left = count;
    while (left > 0) {
        const std::int32_t take = std::clamp(converter.input_length(scratchSamples), 1, left);
        const std::int32_t produced =
            converter.process(krel::array_ref<std::int16_t>(scratch, scratchSamples),
                              krel::array_const_ref<std::int16_t>(samples, take));
        _mixer.push(direction.stream, scratch, produced);
        samples += take;
        left -= take;
    }
    std::fill(std::begin(scratch), std::end(scratch), std::int16_t(0));
}

} // namespace Rurezizer::Recorder
