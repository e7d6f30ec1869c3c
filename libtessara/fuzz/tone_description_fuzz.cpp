// libFuzzer target: tone descriptions from account settings. The first byte picks the sample rate, the
// rest is the description. Properties:
//  - a text that fails the structure check builds nothing;
//  - a built tone plays the same whether generated or mixed into silence, block by block or around a
//    rate change, in bounded time (no empty period hangs);
//  - a tone that describes itself rebuilds from that description into a tone with the same
//    description and the same samples.
// Seeds: the tables of tone_description_test.cpp.
#include "shared/ToneGenerator/FactoryBase.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int32_t rates[] = {8000, 16000, 48000, 44100, 100, 0, -8000, 384000};

class Reader final : public ToneGenerator::FactoryBase {
public:
    std::unique_ptr<ToneGenerator::Base> createFileTone(std::int32_t sampleRate, std::string_view element) override {
        if (element.size() % 3 == 0)
            return nullptr;
        auto tone = std::make_unique<ToneGenerator::DTMF>(element.back(), 1000.0f, static_cast<float>(sampleRate));
        tone->durationMs = static_cast<std::int32_t>(element.size());
        return tone;
    }
};

std::vector<std::int16_t> play(ToneGenerator::Base& tone, bool mix, std::int32_t otherRate) {
    std::vector<std::int16_t> out(4096 + 1024, 0);
    std::int32_t done = 0;
    for (std::int32_t block : {160, 1, 0, 935, 3000}) {
        const std::int32_t n = mix ? tone.mixInto(out.data() + done, block) : tone.generate(out.data() + done, block);
        FUZZ_CHECK(n == block);
        done += block;
    }
    tone.setSampleRate(static_cast<float>(otherRate));
    const std::int32_t n = mix ? tone.mixInto(out.data() + done, 1024) : tone.generate(out.data() + done, 1024);
    FUZZ_CHECK(n == 1024);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const std::int32_t rate = rates[data[0] % std::size(rates)];
    const std::int32_t otherRate = rates[(data[0] >> 3) % std::size(rates)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Reader reader;
    auto tone = reader.createTone(text, rate);
    if (!ToneGenerator::isValidToneDescription(text)) {
        FUZZ_CHECK(!tone);
        return 0;
    }
    if (!tone)
        return 0;
    auto twin = reader.createTone(text, rate);
    FUZZ_CHECK(twin);
    const auto generated = play(*tone, false, otherRate);
    FUZZ_CHECK(play(*twin, true, otherRate) == generated);

    auto fresh = reader.createTone(text, rate);
    const auto description = ToneGenerator::describeTone(*fresh);
    if (!description)
        return 0;
    FUZZ_CHECK(ToneGenerator::isValidToneDescription(*description));
    auto rebuilt = reader.createTone(*description, rate);
    FUZZ_CHECK(rebuilt);
    FUZZ_CHECK(ToneGenerator::describeTone(*rebuilt) == description);
    FUZZ_CHECK(play(*rebuilt, false, otherRate) == generated);
    return 0;
}
