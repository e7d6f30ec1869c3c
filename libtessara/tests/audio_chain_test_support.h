#pragma once

// Helpers of the audio file chain's tests: fixtures made by outside tools in a private folder, byte
// streams over whole files, draining a stage, reading raw 16-bit references, and an in-memory sample
// stage with the file sources' seek rules.

#include "shared/Audio/AudioFilters.h"

#include "command_test_support.h"

#include "krel_array.h"
#include "krel_serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace Player {
// Failures show the duration as "ms/status".
inline void PrintTo(const DurationResult& d, std::ostream* os) {
    *os << d.milliseconds << " ms, status " << d.status;
}
} // namespace Player

namespace audio_test {

using Bytes = std::vector<unsigned char>;
using Samples = std::vector<std::int16_t>;
using BlobStream = krel::hidden::blob_deserializer<krel::array<unsigned char>>;

inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A seekable reader over a copy of the bytes, as a source takes it.
inline krel::deserializer2 streamOf(const Bytes& bytes) {
    krel::array<unsigned char> copy;
    copy.resize(static_cast<std::int32_t>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(copy.data(), bytes.data(), bytes.size());
    return krel::deserializer2::make<BlobStream>(std::move(copy));
}

// A folder for fixtures; tools run with the folder's paths quoted.
class Fixtures {
public:
    Fixtures() { EXPECT_TRUE(_folder.valid()); }
    std::string path(const std::string& name) const { return _folder.path(name); }
    // Runs the command; a tool that fails stops the test where it is called (ASSERT_NO_FATAL_FAILURE).
    void run(const std::string& command) const {
        const auto r = krel_test::run_command(command + " 2>&1");
        ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
    }
    Bytes bytes(const std::string& name) const { return bytesOf(krel_test::read_file(path(name))); }
    // A raw file of native 16-bit samples.
    Samples samples(const std::string& name) const {
        const std::string raw = krel_test::read_file(path(name));
        Samples out(raw.size() / 2);
        if (!out.empty())
            std::memcpy(out.data(), raw.data(), out.size() * 2);
        return out;
    }
    std::string q(const std::string& name) const { return krel_test::shell_quote(path(name)); }

private:
    krel_test::temp_folder _folder;
};

// Reads until the stage reports the end (0 or less), `chunk` bytes at a time, at most `limit` bytes.
inline Bytes drain(Player::DataFilter& stage, std::int32_t chunk, std::size_t limit = 64u << 20) {
    Bytes out;
    Bytes buffer(static_cast<std::size_t>(chunk));
    while (out.size() < limit) {
        const std::int32_t n = stage.read(buffer.data(), chunk);
        if (n <= 0)
            break;
        EXPECT_LE(n, chunk);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

inline Samples drain(Player::SampleFilter& stage, std::int32_t chunk, std::size_t limit = 32u << 20) {
    Samples out;
    Samples buffer(static_cast<std::size_t>(chunk));
    while (out.size() < limit) {
        const std::int32_t n = stage.read(buffer.data(), chunk);
        if (n <= 0)
            break;
        EXPECT_LE(n, chunk);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

inline Samples asSamples(const Bytes& bytes) {
    Samples out(bytes.size() / 2);
    if (!out.empty())
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The largest difference between the first `count` samples of a and b.
inline int maxDifference(const Samples& a, const Samples& b, std::size_t from = 0, std::size_t count = SIZE_MAX) {
    int worst = 0;
    const std::size_t end = std::min({a.size(), b.size(), count == SIZE_MAX ? SIZE_MAX : from + count});
    for (std::size_t i = from; i < end; ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Frequency from the rising zero crossings of a mono block, in Hz.
inline double frequencyOf(const Samples& s, double rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return double(crossings - 1) * rate / double(last - first);
}

inline double rmsOf(const Samples& s, std::size_t from = 0) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i)
        sum += double(s[i]) * s[i];
    return s.size() > from ? std::sqrt(sum / double(s.size() - from)) : 0;
}

// Samples in memory with a file source's seek rules (looping: modulo the length; otherwise clamped to
// 0 ... length - 1), counting the reads that reach it; `failWith` makes every read return that value.
class MemorySamples final : public Player::SampleFilter {
public:
    explicit MemorySamples(Samples samples, bool loop = false) : _samples(std::move(samples)), _loop(loop) {}

    std::int32_t read(std::int16_t* buffer, std::int32_t count) override {
        ++reads;
        if (failWith < 0)
            return failWith;
        if (count <= 0)
            return 0;
        const std::int32_t size = length();
        if (_position >= size) {
            if (!_loop || size == 0)
                return 0;
            _position = 0;
        }
        const std::int32_t n = std::min(count, size - _position);
        std::copy_n(_samples.begin() + _position, n, buffer);
        _position += n;
        return n;
    }
    std::int32_t seek(std::int32_t p) override {
        const std::int32_t size = length();
        if (size == 0)
            return 0;
        if (p < 0)
            p = _loop ? size - (-p % size) : 0;
        else if (p >= size)
            p = _loop ? p % size : size - 1;
        if (p == size)
            p = 0;
        _position = p;
        return p;
    }
    std::int32_t position() override { return _position; }
    std::int32_t length() override { return static_cast<std::int32_t>(_samples.size()); }
    std::int64_t duration() override { return 1234; }

    int reads = 0;
    std::int32_t failWith = 0;

private:
    Samples _samples;
    bool _loop;
    std::int32_t _position = 0;
};

} // namespace audio_test
