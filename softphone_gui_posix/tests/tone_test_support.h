// Hearing what a sink of a private sound server (pulse_test_support.h) plays: parec records its
// monitor as 16-bit mono at 48 kHz into memory from the moment it starts until it is stopped (by
// its process id), so that a test can start listening, make a sound, and judge what came.
#pragma once

#include "pulse_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tone_test {

constexpr double monitorRate = 48000;

class MonitorRecorder {
public:
    MonitorRecorder(const pulse_test::PrivatePulse& pulse, const std::string& sink) {
        const pulse_test::MonitorStream stream = pulse_test::startMonitor(pulse, sink, 10);
        if (stream.fd < 0)
            return;
        _pid = stream.pid;
        _out = stream.fd;
        _reader = std::thread([this] {
            char buffer[4096];
            std::string pending;
            for (;;) {
                const ssize_t n = ::read(_out, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::lock_guard<std::mutex> lock(_mutex);
                std::size_t used = 0;
                for (; used + 1 < pending.size(); used += 2) {
                    std::int16_t sample;
                    std::memcpy(&sample, pending.data() + used, 2);
                    _samples.push_back(sample);
                }
                pending.erase(0, used);
            }
        });
    }
    ~MonitorRecorder() { stop(); }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
        if (_reader.joinable())
            _reader.join();
        if (_out >= 0) {
            ::close(_out);
            _out = -1;
        }
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _samples.size();
    }
    std::vector<std::int16_t> samples(std::size_t from = 0) const {
        std::lock_guard<std::mutex> lock(_mutex);
        if (from >= _samples.size())
            return {};
        return std::vector<std::int16_t>(_samples.begin() + static_cast<std::ptrdiff_t>(from), _samples.end());
    }
    // The index of the first sample at least `level` (of full scale) loud, or -1.
    std::ptrdiff_t firstSound(double level = 0.01) const {
        std::lock_guard<std::mutex> lock(_mutex);
        const double threshold = level * 32768;
        for (std::size_t i = 0; i < _samples.size(); ++i)
            if (std::abs(double(_samples[i])) >= threshold)
                return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<std::int16_t> _samples;
};

struct Heard {
    double rms = 0; // of full scale
    double frequency = 0;
};

inline Heard judge(const std::vector<std::int16_t>& samples) {
    Heard heard;
    if (samples.empty())
        return heard;
    double sum = 0;
    for (const std::int16_t s : samples)
        sum += double(s) * double(s);
    heard.rms = std::sqrt(sum / double(samples.size())) / 32768.0;
    heard.frequency = pulse_test::toneFrequency(samples, monitorRate);
    return heard;
}

} // namespace tone_test
