/*
 * Passes the media stack's pulls to one owned generator, turning each span into the pointer and
 * 32-bit count that generators take. Reading and mixing advance the same generator, so samples
 * taken by one are not replayed to the other. Generators have no locks of their own, so the mutex
 * here is what keeps a rate change from landing in the middle of a block.
 */
#include "shared/ToneGenerator/IndependentAudioSourceAdapter.h"

#include <algorithm>
#include <limits>

namespace ToneGenerator {

namespace {

// Caps the length at 2^31 - 1: a plain cast of a larger size could go negative, and generators
// produce nothing for a negative count.
std::int32_t blockCount(std::span<std::int16_t> block) noexcept {
    return static_cast<std::int32_t>(
        std::min<std::size_t>(block.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

} // namespace

IndependentAudioSourceAdapter::IndependentAudioSourceAdapter(std::unique_ptr<Base> generator)
    : _generator(std::move(generator)) {}

IndependentAudioSourceAdapter::~IndependentAudioSourceAdapter() {
    // A read still running on the audio thread finishes before the generator goes.
    std::lock_guard<std::mutex> hold(_lock);
    // Left to member destruction, the generator would go only after the guard had released the
    // lock.
    _generator.reset();
}

std::int32_t IndependentAudioSourceAdapter::independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t> block,
                                                                           std::int32_t minimumCount, std::uint64_t) {
    std::lock_guard<std::mutex> hold(_lock);
    const std::int32_t count = blockCount(block);
    if (_generator)
        return _generator->generate(block.data(), count);
    // A request of 480 against a block of 320 gives 320 zeros; a negative request gives none.
    const std::int32_t zeros = std::clamp(minimumCount, 0, count);
    std::fill(block.begin(), block.begin() + zeros, std::int16_t{0});
    return zeros;
}

void IndependentAudioSourceAdapter::independentAudioDataSourceReset() {
    std::lock_guard<std::mutex> hold(_lock);
}

void IndependentAudioSourceAdapter::independentAudioDataSourceSetBandwidth(std::int32_t bandwidth) {
    std::lock_guard<std::mutex> hold(_lock);
    // The sine generators divide by the rate, so zero must not get through.
    if (_generator && bandwidth > 0)
        _generator->setSampleRate(static_cast<float>(bandwidth));
}

std::int32_t IndependentAudioSourceAdapter::mix(std::span<std::int16_t> block) {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_generator)
        return 0;
    const std::int32_t count = blockCount(block);
    _generator->mixInto(block.data(), count);
    return count;
}

} // namespace ToneGenerator
