/*
 * Matches the text of a preference key against the condition's pattern. Reading takes the key name
 * and the matcher from the node, keyOf finds the key in the key ring, and the matcher then tests
 * the key's current text or, on the belt, each text it reports.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_location.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

// "key" before the matcher, the matcher before the services: a doubly wrong node reports the first.
struct Reading {
    // Members are initialised in the order they are declared, so this one must stay above the
    // matcher to keep the order of errors.
    krel::string key;
    StringPatternMatcher matcher;
    explicit Reading(const Object& condition)
        : key(Json::required(condition, "key", Json::asString)), matcher(condition) {}
};

::PreferenceKeys::BasicKey& keyOf(const EvaluationContext& context, const krel::string& name) {
    ::PreferenceKeys::KeyRing* ring = context.services.preferenceKeys ? context.services.preferenceKeys() : nullptr;
    // An unset ring function and one that returns null end in the same error.
    if (ring == nullptr)
        krel::raise(krel::runtime_exception("SettingsService not available"), KREL_LOCATION);
    ::PreferenceKeys::BasicKey* key = ring->findKey(name.view());
    // An unknown key raises; it is not tested as an empty text, which a pattern might match.
    if (key == nullptr) {
        krel::string message;
        krel::format(message, "Key %{} not found", name);
        krel::raise(krel::runtime_exception(std::move(message)), KREL_LOCATION);
    }
    return *key;
}

} // namespace

bool PrefKeyEqualsCondition::evaluateCondition(const EvaluationContext& context) {
    const Reading read(context.condition);
    return read.matcher.matches(keyOf(context, read.key).getStringValue().view());
}

krel::belts::belt<bool> PrefKeyEqualsCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const Reading read(context.condition);
    // Only the matcher is copied into the belt, because the local reading ends with this call.
    return keyOf(context, read.key).getStringValueOnBelt().map(
        [matcher = read.matcher](const krel::string& text) { return matcher.matches(text.view()); });
}

} // namespace Rurezizer::Conditions::Evaluator
