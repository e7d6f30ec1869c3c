/*
 * Audio is pulled from the top: a stage's read works out how many samples it needs from the stage
 * below, fetches them, transforms them and returns how many it produced. Stages that need more
 * input than the caller's buffer can hold read into a scratch of their own; capRequest must limit
 * the count before growScratch sizes that scratch. Seeks are translated on the way down and the
 * position reached is translated back up, except in Speed and Reverse, which keep the inner
 * stage's units. The playing position stays with the inner stage, so a seek made directly on that
 * stage also moves the ones above it.
 */
#include "SampleStages.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace Player {

namespace {

// Zeroes the old contents before the storage is replaced or released: the samples are a call's or a
// user's audio.
void growScratch(std::vector<std::int16_t>& scratch, std::int64_t size) {
    // The scratch never shrinks, so after a shorter read its tail still holds older samples;
    // callers must use only the part just filled.
    if (static_cast<std::int64_t>(scratch.size()) >= size)
        return;
    // Allocating before touching the old buffer leaves the scratch intact if the allocation
    // throws. After the swap, the zeroed old storage is freed on return.
    std::vector<std::int16_t> grown(static_cast<std::size_t>(size), 0);
    std::fill(scratch.begin(), scratch.end(), std::int16_t(0));
    scratch.swap(grown);
}

void wipe(std::vector<std::int16_t>& scratch) noexcept {
    std::fill(scratch.begin(), scratch.end(), std::int16_t(0));
}

// The largest request a stage that reads `factor` inner samples per output sample serves in one
// read: the inner count stays within 32 bits and the scratch within 64 MiB.
std::int32_t capRequest(std::int32_t count, std::int32_t factor) noexcept {
    constexpr std::int64_t maxInner = 32 * 1024 * 1024;
    // With factor 6, for example, a request is cut to 33,554,432 / 6 = 5,592,405 samples. The
    // factor must be positive.
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, maxInner / factor));
}

// Keeps doubled positions in range: 1,500,000,000 * 2 becomes 2,147,483,647 instead of wrapping to
// a negative position.
std::int32_t clamp32(std::int64_t v) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

// ---- SampleFilterAdapter ----

std::int32_t SampleFilterAdapter::read(std::int16_t* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    count = capRequest(count, 2);
    // The caller's buffer takes the bytes directly, since count samples occupy exactly count * 2
    // bytes.
    const std::int32_t got = _inner->read(reinterpret_cast<unsigned char*>(buffer), count * 2);
    // Negative results leave before the halving, because -1 / 2 is 0 and would look like an empty
    // read.
    if (got < 0)
        return got;
    return std::min(got, count * 2) / 2;
}

std::int32_t SampleFilterAdapter::seek(std::int32_t position) {
    return _inner->seek(clamp32(std::int64_t(position) * 2)) / 2;
}

std::int32_t SampleFilterAdapter::position() {
    return _inner->position() / 2;
}

std::int32_t SampleFilterAdapter::length() {
    return _inner->length() / 2;
}

std::int64_t SampleFilterAdapter::duration() {
    const DurationResult d = _inner->duration();
    // Callers cannot tell an unknown duration from a true zero.
    return d.status == DurationResult::known ? d.milliseconds : 0;
}

// ---- Stereo2Mono ----

Stereo2Mono::~Stereo2Mono() {
    wipe(_scratch);
}

std::int32_t Stereo2Mono::read(std::int16_t* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    count = capRequest(count, 2);
    growScratch(_scratch, std::int64_t(count) * 2);
    const std::int32_t got = _inner->read(_scratch.data(), count * 2);
    if (got < 0)
        return got;
    // Only whole pairs count, and a result larger than the request is cut to what the scratch
    // holds.
    const std::int32_t pairs = std::min(got, count * 2) / 2;
    for (std::int32_t i = 0; i < pairs; ++i) {
        // Added in 32 bits so the clamp sees the true sum: 20,000 + 20,000 gives 40,000, stored as
        // 32,767.
        const std::int32_t sum = std::int32_t(_scratch[2 * i]) + _scratch[2 * i + 1];
        buffer[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    return pairs;
}

std::int32_t Stereo2Mono::seek(std::int32_t position) {
    return _inner->seek(clamp32(std::int64_t(position) * 2)) / 2;
}

std::int32_t Stereo2Mono::position() {
    return _inner->position() / 2;
}

std::int32_t Stereo2Mono::length() {
    return _inner->length() / 2;
}

std::int64_t Stereo2Mono::duration() {
    return _inner->duration();
}

// ---- Speed ----

Speed::~Speed() {
    wipe(_scratch);
}

void Speed::setFactor(std::int32_t factor) noexcept {
    _factor = std::clamp(factor, 0, maxFactor);
}

std::int32_t Speed::read(std::int16_t* buffer, std::int32_t count) {
    // Factor 0 returns before the inner stage is read, so its position stays put.
    if (count <= 0 || _factor == 0)
        return 0;
    if (_factor == 1)
        return _inner->read(buffer, count);
    const std::int32_t k = _factor;
    count = capRequest(count, k);
    growScratch(_scratch, std::int64_t(count) * k);
    const std::int32_t got = _inner->read(_scratch.data(), count * k);
    if (got < 0)
        return got;
    const std::int32_t samples = std::min(got, count * k);
    std::int32_t out = 0;
    for (std::int32_t start = 0; start < samples; start += k) {
        // The last group may be short and is averaged over its own size: 7 samples at factor 3
        // form groups of 3, 3 and 1, giving 3 outputs.
        const std::int32_t size = std::min(k, samples - start);
        std::int32_t sum = 0;
        for (std::int32_t j = 0; j < size; ++j)
            sum += _scratch[static_cast<std::size_t>(start + j)];
        buffer[out++] = static_cast<std::int16_t>(sum / size);
    }
    return out;
}

std::int32_t Speed::seek(std::int32_t position) {
    return _inner->seek(position);
}

std::int32_t Speed::position() {
    return _inner->position();
}

std::int32_t Speed::length() {
    return _inner->length();
}

std::int64_t Speed::duration() {
    return _inner->duration();
}

// ---- Reverse ----

std::int32_t Reverse::read(std::int16_t* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    if (!_reversed)
        return _inner->read(buffer, count);
    // From position 1,000, a read of 300 seeks to 700, takes samples 700 to 999 and returns them
    // last first. The subtraction is done in 64 bits so it cannot overflow.
    const std::int32_t start = clamp32(std::int64_t(_inner->position()) - count);
    const std::int32_t landed = _inner->seek(start);
    // A looping source that wrapped to its end delivers only up to the end in one read; reading on
    // (it starts again from the beginning) gives the whole span before the old position, so stepping
    // back across the loop's seam loses no samples and makes no short read.
    std::int32_t got = 0;
    while (got < count) {
        const std::int32_t n = _inner->read(buffer + got, count - got);
        // A failure is reported only when nothing has been collected; after that, the samples
        // already read are delivered.
        if (n < 0 && got == 0)
            return n;
        if (n <= 0)
            break;
        got += std::min(n, count - got);
    }
    // Reading moved the inner stage forward again; going back to where the seek landed lets the
    // next read continue further back.
    _inner->seek(landed);
    std::reverse(buffer, buffer + got);
    return got;
}

std::int32_t Reverse::seek(std::int32_t position) {
    return _inner->seek(position);
}

std::int32_t Reverse::position() {
    return _inner->position();
}

std::int32_t Reverse::length() {
    return _inner->length();
}

std::int64_t Reverse::duration() {
    return _inner->duration();
}

// ---- SampleRateConverter ----

std::uint64_t SampleRateConverter::packRatio(std::int32_t outputRate, std::int32_t inputRate) noexcept {
    const krel::dsp::resampling_ratio r = krel::dsp::make_resampling_ratio(outputRate, inputRate);
    // For 48,000 from 44,100 the halves are 160 and 147. The unsigned 32-bit casts stop a negative
    // input factor from spreading its sign into the upper half.
    return (std::uint64_t(static_cast<std::uint32_t>(r.output)) << 32) | static_cast<std::uint32_t>(r.input);
}

namespace {

krel::dsp::resampling_ratio unpack(std::uint64_t ratio) noexcept {
    krel::dsp::resampling_ratio r;
    r.output = static_cast<std::int32_t>(static_cast<std::uint32_t>(ratio >> 32));
    r.input = static_cast<std::int32_t>(static_cast<std::uint32_t>(ratio));
    return r;
}

} // namespace

SampleRateConverter::SampleRateConverter(SampleFilter* inner, std::uint64_t ratio)
    : _inner(inner), _converter(unpack(ratio)) {}

SampleRateConverter::~SampleRateConverter() {
    wipe(_scratch);
}

std::int32_t SampleRateConverter::read(std::int16_t* buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    const krel::dsp::resampling_ratio r = _converter.get_ratio();
    // The cap uses input samples per output sample, rounded up: a 6 to 1 reduction gives 6, while
    // 147 inputs for 160 outputs gives 1.
    count = capRequest(count, std::max(1, (r.input + r.output - 1) / r.output));
    const std::int32_t needed = _converter.input_length(count);
    // At least one element keeps data() pointing at real storage even when no input is needed.
    growScratch(_scratch, std::max(needed, 1));
    std::int32_t got = 0;
    if (needed > 0) {
        got = _inner->read(_scratch.data(), needed);
        if (got < 0)
            return got;
        got = std::min(got, needed);
    }
    // Only the samples actually read are passed on, so a short read never feeds stale scratch
    // contents to the converter. With no input the converter is still run.
    return _converter.process(krel::array_ref<std::int16_t>(buffer, count),
                              krel::array_const_ref<std::int16_t>(_scratch.data(), got));
}

std::int32_t SampleRateConverter::seek(std::int32_t position) {
    // Clears what the converter carries from the old position, so it cannot mix into the sound at
    // the new one.
    _converter.reset();
    const std::int32_t input = _converter.initial_input_length(position < 0 ? 0 : position);
    const std::int32_t reached = _inner->seek(input);
    return _converter.initial_output_length(reached);
}

std::int32_t SampleRateConverter::position() {
    // Derived from the inner position on each call; no separate output counter is kept.
    return _converter.initial_output_length(_inner->position());
}

std::int32_t SampleRateConverter::length() {
    return _converter.initial_output_length(_inner->length());
}

std::int64_t SampleRateConverter::duration() {
    return _inner->duration();
}

} // namespace Player
