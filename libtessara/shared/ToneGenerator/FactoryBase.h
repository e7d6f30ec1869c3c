// Tone descriptions: short texts such as "periodic(sine(500ms,2000,400Hz),silence(500ms))" that name
// sequences ("periodic", "repeat"), sums ("compound"), sines, pauses ("silence") and sound files
// ("wav..."), turned into a tree of generators at a sample rate.
//
// The language, as read here:
//   periodic(e, ...)  a Periodic, ramp = rate / 64 samples, a segment per element; duration the sum
//   repeat(i, ...)    a Repeat with the same ramp; an item that reads as an integer sets the limit (the
//                     last one wins; none means unlimited)
//   compound(e, ...)  a Compound; duration the largest of its elements'
//   sine(d, level, f[, f ...])  a RecurentSine, or a Compound of one per frequency
//   silence(d)        a Silence
//   wav...            whatever createFileTone gives
// Durations are milliseconds: an optional sign and decimal digits, trailing text ignored ("500ms"),
// within the signed 32-bit range and at least 1. Levels and frequencies read as C-locale decimals
// (leading white space skipped, trailing text ignored, no number reads 0); a negative level is dBFS,
// 10^(level/20) × 32767, any other is linear. Amplitudes are clamped to 32767 and sums of durations
// saturate, so no description can overflow the sample arithmetic. Keywords are exact and
// case-sensitive, and no white space may stand between a keyword and its "(" nor before a keyword.
//
// Failures are not reported: a text that fails the structure check, or whose first top-level element
// builds nothing, gives null; an element that builds nothing is left out of its construct. A sequence
// left without segments (periodic(), or one whose elements all failed) is refused the same way, so
// "periodic()" gives null and "periodic(periodic(),sine(...))" the sine alone in its sequence.
//
// Thread: any; the factory holds no state.
#pragma once

#include "shared/ToneGenerator/ToneGenerator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ToneGenerator {

class FactoryBase {
public:
    virtual ~FactoryBase() = default;
    // A generator for one file element (the whole element text), or null.
    virtual std::unique_ptr<Base> createFileTone(std::int32_t sampleRate, std::string_view element) = 0;

    // The generator of the description's first top-level element, or null.
    std::unique_ptr<Base> createTone(std::string_view description, std::int32_t sampleRate);
};

// Limits of the structure check. Generators play their children recursively on the audio thread, so
// the nesting a provisioned text may ask for is bounded, and so is its length.
inline constexpr std::size_t maxToneNesting = 32;
inline constexpr std::size_t maxToneDescriptionLength = 16384;

// The bracket structure check: every "(" follows one of the keywords, brackets balance, at most
// maxToneNesting levels and maxToneDescriptionLength characters. The empty text is valid.
bool isValidToneDescription(std::string_view description);

// The tokens of a description: leaves ("sine(...)", "silence(...)", "wav(...)") whole, brackets, and
// plain words; "*" splits words and stands as a token of its own.
std::vector<std::string> tokenizeToneDescription(std::string_view description);

// A description that builds a generator equal to the one given (same structure, durations, levels,
// frequencies, limits), for the trees the parser builds; nothing for a tree holding a generator the
// language cannot name (a file tone, a DTMF pair) or a fade.
std::optional<std::string> describeTone(const Base& generator);

} // namespace ToneGenerator
