#include "shared/Recorder/RecorderController.h"

#include <algorithm>
#include <limits>

namespace Rurezizer::Recorder {

Output::~Output() = default;

Controller::Controller(bool multichannel, std::unique_ptr<Output> output)
    : _multichannel(multichannel), _output(std::move(output)) {}

Controller::~Controller() { stop(); }

bool Controller::start() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_state != State::Initial || !_output)
        return false;
    _state = State::Recording;
    return true;
}

bool Controller::pause() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_state != State::Recording)
        return false;
    _state = State::Paused;
    return true;
}

bool Controller::resume() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_state != State::Paused)
        return false;
    // What one channel got before the pause has no partner after it.
    _first.clear();
    _second.clear();
    _state = State::Recording;
    return true;
}

void Controller::stop() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_state == State::StoppedSuccess || _state == State::StoppedFailure)
        return;
    if (_state == State::Initial || !_output) {
        _state = State::StoppedSuccess;
        return;
    }
    _state = State::Stopping;
    // The channel that ran ahead is written against silence.
    const std::size_t longer = std::max(_first.size(), _second.size());
    _first.resize(longer, 0);
    _second.resize(longer, 0);
    drain();
    if (_state == State::Stopping)
        _state = _output->finish() ? State::StoppedSuccess : State::StoppedFailure;
}

Controller::State Controller::state() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

std::int32_t Controller::outputSampleRate() const { return _output ? _output->sampleRate() : 0; }

std::int64_t Controller::samplesWritten() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _written;
}

void Controller::writeFirstChannel(const AudioFormat& format, std::span<const std::int16_t> samples) {
    std::lock_guard<std::mutex> guard(_lock);
    append(_first, format, samples);
}

void Controller::writeSecondChannel(const AudioFormat& format, std::span<const std::int16_t> samples) {
    std::lock_guard<std::mutex> guard(_lock);
    append(_second, format, samples);
}

void Controller::append(std::vector<std::int16_t>& queue, const AudioFormat& format,
                        std::span<const std::int16_t> samples) {
    if (_state != State::Recording || format.channels != 1 || format.sampleRate != _output->sampleRate())
        return;
    // A channel whose partner has gone quiet must not grow without bound: past a second of lead its
    // oldest samples are written against silence.
    queue.insert(queue.end(), samples.begin(), samples.end());
    const std::size_t limit = static_cast<std::size_t>(std::max(_output->sampleRate(), 1));
    std::vector<std::int16_t>& other = &queue == &_first ? _second : _first;
    if (queue.size() > other.size() + limit)
        other.resize(queue.size() - limit, 0);
    drain();
}

void Controller::drain() {
    const std::size_t frames = std::min(_first.size(), _second.size());
    if (frames == 0)
        return;
    std::vector<std::int16_t> out;
    if (_multichannel) {
        out.resize(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = _first[i];
            out[2 * i + 1] = _second[i];
        }
    } else {
        out.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int32_t sum = std::int32_t(_first[i]) + std::int32_t(_second[i]);
            out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum, std::numeric_limits<std::int16_t>::min(),
                                                                         std::numeric_limits<std::int16_t>::max()));
        }
    }
    _first.erase(_first.begin(), _first.begin() + static_cast<std::ptrdiff_t>(frames));
    _second.erase(_second.begin(), _second.begin() + static_cast<std::ptrdiff_t>(frames));
    if (!_output->write(out, _multichannel ? 2 : 1)) {
        _state = State::StoppedFailure;
        _first.clear();
        _second.clear();
        return;
    }
    _written += static_cast<std::int64_t>(frames);
}

} // namespace Rurezizer::Recorder
