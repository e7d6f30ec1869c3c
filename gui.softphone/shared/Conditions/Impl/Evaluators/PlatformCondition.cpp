/*
 * Tells whether the running platform is among those named in the "platform" text. readPlatforms
 * cuts the text at commas, trims each piece, looks up its bits in the table and joins them into
 * one set, which is then tested against the bit of the running platform. The text is parsed anew
 * at each evaluation.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "krel_location.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

struct Name {
    krel::string_ref text;
    // One bit for a single platform, several for a group name such as "Mobile".
    std::uint32_t bits;
};
const Name names[] = {
    {"Android", Platform::android},
    {"iOS", Platform::iOS},
    {"Windows", Platform::windows},
    {"Mac", Platform::mac},
    {"Linux", Platform::gnuLinux},
    {"Bsd", Platform::bsd},
    {"Mobile", Platform::android | Platform::iOS},
    {"Desktop", Platform::windows | Platform::mac | Platform::gnuLinux | Platform::bsd},
    {"Shared", Platform::android | Platform::iOS | Platform::windows | Platform::mac | Platform::gnuLinux |
                   Platform::bsd},
};

bool blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the same characters, so the text must outlive it. A piece of blanks only
// becomes empty.
krel::string_ref trimmed(krel::string_ref text) noexcept {
    std::int32_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return krel::string_ref(text.data() + begin, end - begin);
}

std::uint32_t bitsOf(krel::string_ref piece) {
    for (const Name& name : names)
        if (name.text == piece)
            return name.bits;
    // The whole text is rejected here, even when an earlier piece already named the running
    // platform.
    Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
}

// Every piece between commas must name a platform exactly; one that does not (an empty one included)
// makes the whole text invalid.
std::uint32_t readPlatforms(const Object& condition) {
    return Json::required(condition, "platform", [](const krel::json2::object& value) {
        const krel::string text = Json::asString(value);
        const krel::string_ref all = text.view();
        std::uint32_t set = 0;
        std::int32_t start = 0;
        // The loop runs one step past the last character, so that the end closes the final piece
        // as a comma would. For "iOS, Mac" the comma at 3 gives "iOS" and the end at 8 gives "
        // Mac", trimmed to "Mac". An empty text still yields one empty piece, which raises.
        for (std::int32_t i = 0; i <= all.size(); ++i) {
            if (i < all.size() && all[i] != ',')
                continue;
            set |= bitsOf(trimmed(krel::string_ref(all.data() + start, i - start)));
            start = i + 1;
        }
        return set;
    });
}

} // namespace

bool PlatformCondition::evaluateCondition(const EvaluationContext& context) {
    // One shared bit is enough: on iOS, "Mobile" and "iOS,Windows" both hold.
    return (readPlatforms(context.condition) & Platform::running) != 0;
}

krel::belts::belt<bool> PlatformCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    // The running platform cannot change, so one fixed value serves the whole belt.
    return fixed(evaluateCondition(context));
}

} // namespace Rurezizer::Conditions::Evaluator
