/*
 * Decides whether the library's own version lies between an optional minimum and maximum, both
 * inclusive. The bounds are read before the runtime service is asked, so a malformed bound raises
 * first. An unreadable version of our own is logged and makes the condition false instead of
 * raising.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Version.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

bool blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks are trimmed at the ends only; one between digits, a sign or an empty piece gives no
// value. Leading zeros are accepted, so " 007 " is 7.
krel::optional<std::uint16_t> component(krel::string_ref text) noexcept {
    std::int32_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    if (begin == end)
        return {};
    std::uint32_t value = 0;
    for (std::int32_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return {};
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Checked after each digit so that the 32-bit value cannot wrap: it is at most 65535
        // before a step and so at most 655359 after it.
        if (value > 65535)
            return {};
    }
    return static_cast<std::uint16_t>(value);
}

// A text that is not a version raises instead of counting as an absent bound, which would silently
// widen the accepted range.
krel::optional<Version> readBound(const Object& condition, krel::string_ref key) {
    return Json::optional(condition, key, [](const krel::json2::object& value) {
        const krel::string text = Json::asString(value);
        const krel::optional<Version> version = Version::parse(text.view());
        if (!version)
            Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
        return *version;
    });
}

} // namespace

krel::optional<Version> Version::parse(krel::string_ref text) noexcept {
    std::uint16_t parts[3] = {0, 0, 0};
    std::int32_t count = 0, start = 0;
    // Runs one step past the last character so that the end of the text closes a component just as
    // a dot does. "1.2" closes at i = 1 and i = 3 and gives 1.2.0.
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.')
            continue;
        // Refusing a fourth component here also keeps the write below inside the three elements of
        // parts.
        if (count == 3)
            return {};
        const krel::optional<std::uint16_t> part = component(krel::string_ref(text.data() + start, i - start));
        if (!part)
            return {};
        parts[count++] = *part;
        start = i + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

bool VersionCondition::evaluateCondition(const EvaluationContext& context) {
    const krel::optional<Version> minimum = readBound(context.condition, "minimum");
    const krel::optional<Version> maximum = readBound(context.condition, "maximum");
    const krel::shared_ptr<Runtime::RuntimeInfoService> runtime = context.services.runtimeInfo();
    if (!runtime)
        krel::raise(krel::runtime_exception("RuntimeInfoService not available"), KREL_LOCATION);
    const krel::string ours = runtime->getLibraryVersion();
    const krel::optional<Version> version = Version::parse(ours.view());
    if (!version) {
        if (auto log = krel::incident::log_error(KREL_LOCATION)) {
            log.message("Failed to parse our version string");
            log.add_field("versionString", ours.view());
        }
        return false;
    }
    // An absent bound does not restrict. With a maximum of "2.3", 2.3.0 passes and 2.3.1 fails,
    // because the missing patch counts as 0.
    return (!minimum || *version >= *minimum) && (!maximum || *version <= *maximum);
}

// Decided while the belt is built; the application's version does not change while it runs.
krel::belts::belt<bool> VersionCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    return fixed(evaluateCondition(context));
}

} // namespace Rurezizer::Conditions::Evaluator
