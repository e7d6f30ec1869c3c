#include "gui.softphone/shared/Conditions/Impl/ConditionsEvaluator.h"

#include <cstring>
#include <exception>

#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallRepository.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/RTC/ConferenceService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Conditions {

namespace Json = JsonReading;
using namespace Evaluator;

namespace {

// In tag order; the tag is the position.
const krel::string_ref typeNameTable[] = {
    "and",       "or",         "not",          "implication",       "prefKey",           "accountKey",
    "alwaysTrue", "alwaysFalse", "random",     "callState",         "callerDisplayName", "callerTransportUri",
    "callDirection", "groupSize", "isConferencingEnabled", "platform", "variable",      "version",
};
constexpr std::int32_t typeCount = static_cast<std::int32_t>(std::size(typeNameTable));

// Bytes over the shorter length, then the shorter first.
int compareNames(krel::string_ref a, krel::string_ref b) noexcept {
    const std::int32_t common = a.size() < b.size() ? a.size() : b.size();
    const int bytes = common == 0 ? 0 : std::memcmp(a.data(), b.data(), static_cast<std::size_t>(common));
    if (bytes != 0)
        return bytes;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct SortedTypes {
    std::int32_t byName[typeCount];
    SortedTypes() {
        for (std::int32_t i = 0; i < typeCount; ++i)
            byName[i] = i;
        // Insertion sort: eighteen names, once per process.
        for (std::int32_t i = 1; i < typeCount; ++i)
            for (std::int32_t j = i; j > 0 && compareNames(typeNameTable[byName[j]], typeNameTable[byName[j - 1]]) < 0;
                 --j)
                std::swap(byName[j], byName[j - 1]);
    }
};

const SortedTypes& sortedTypes() {
    static const SortedTypes table;
    return table;
}

using Once = bool (*)(const EvaluationContext&);
using OnBelt = krel::belts::belt<bool> (*)(const EvaluationContext&);
struct TypeEntry {
    Once once;
    OnBelt onBelt;
};
template <class C> constexpr TypeEntry entry() { return {&C::evaluateCondition, &C::evaluateConditionOnBelt}; }

constexpr TypeEntry typeEntries[typeCount] = {
    entry<AndCondition>(),
    entry<OrCondition>(),
    entry<NotCondition>(),
    entry<ImplicationCondition>(),
    entry<PrefKeyEqualsCondition>(),
    entry<AccountKeyEqualsCondition>(),
    entry<AlwaysTrueCondition>(),
    entry<AlwaysFalseCondition>(),
    entry<RandomCondition>(),
    entry<CallStateCondition>(),
    entry<CallerDisplayNameCondition>(),
    entry<CallerTransportUriCondition>(),
    entry<CallDirectionCondition>(),
    entry<GroupSizeCondition>(),
    entry<IsConferencingEnabledCondition>(),
    entry<PlatformCondition>(),
    entry<VariableCondition>(),
    entry<VersionCondition>(),
};

// The message and its context lines, innermost first ("loading key: ..."), without the origins and
// stack that the exception's full text carries.
krel::string errorText(const krel::exception& e) {
    krel::string out;
    e.message(out);
    for (const krel::string& note : e.context_texts()) {
        out.append(krel::string_ref("\n"));
        out.append(note.view());
    }
    return out;
}

// The node's "@" text, or none after the Error line.
krel::optional<krel::string> readType(const Object& condition) {
    try {
        return Json::required(condition, "@", Json::asString);
    } catch (const krel::json::parse_exception& e) {
        if (auto log = krel::incident::log_error(KREL_LOCATION)) {
            log.message("Error parsing condition type");
            log.add_field("error", errorText(e));
        }
        return {};
    }
}

void logUnknown(krel::string_ref type) {
    if (auto log = krel::incident::log_info(KREL_LOCATION))
        log.message("Unknown condition: %{}", type);
}

void logEvaluationError(const char* message, krel::string_ref type, krel::string_ref error) {
    if (auto log = krel::incident::log_error(KREL_LOCATION)) {
        log.message(message);
        log.add_field("conditionType", type);
        log.add_field("error", error);
    }
}

// Runs the type and turns anything it raises into false with one Error line.
template <class R, class F> krel::optional<R> guarded(const char* message, krel::string_ref type, F&& run) {
    try {
        return krel::optional<R>(run());
    } catch (const krel::exception& e) {
        logEvaluationError(message, type, errorText(e).view());
    } catch (const std::exception& e) {
        logEvaluationError(message, type, krel::string_ref(e.what()));
    } catch (...) {
        logEvaluationError(message, type, "Unknown exception");
    }
    return {};
}

constexpr char tooDeep[] = "Condition nested too deeply";

} // namespace

bool EvaluationContext::evaluateOperand(const Object& operand) const {
    return ConditionsEvaluator::evaluateCondition(operand, scope, services, depth + 1);
}

krel::belts::belt<bool> EvaluationContext::evaluateOperandOnBelt(const Object& operand) const {
    return ConditionsEvaluator::evaluateConditionOnBelt(operand, scope, services, depth + 1);
}

krel::optional<std::int32_t> ConditionsEvaluator::typeOf(krel::string_ref name) noexcept {
    const SortedTypes& sorted = sortedTypes();
    std::int32_t low = 0, high = typeCount;
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        const int order = compareNames(typeNameTable[sorted.byName[middle]], name);
        if (order == 0)
            return sorted.byName[middle];
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return {};
}

krel::array_const_ref<krel::string_ref> ConditionsEvaluator::typeNames() noexcept {
    return krel::array_const_ref<krel::string_ref>(typeNameTable);
}

bool ConditionsEvaluator::evaluateCondition(const Object& condition, const Scopes::ResolvedScope& scope,
                                            const Services& services, std::int32_t depth) {
    const krel::optional<krel::string> type = readType(condition);
    if (!type)
        return false;
    const krel::optional<std::int32_t> tag = typeOf(type->view());
    if (!tag) {
        logUnknown(type->view());
        return false;
    }
    constexpr char message[] = "Error evaluating condition";
    if (depth > maxDepth) {
        logEvaluationError(message, type->view(), tooDeep);
        return false;
    }
    const EvaluationContext context{condition, scope, services, depth, type->view()};
    return guarded<bool>(message, type->view(), [&] { return typeEntries[*tag].once(context); }).value_or(false);
}

krel::belts::belt<bool> ConditionsEvaluator::evaluateConditionOnBelt(const Object& condition,
                                                                     const Scopes::ResolvedScope& scope,
                                                                     const Services& services, std::int32_t depth) {
    const krel::optional<krel::string> type = readType(condition);
    if (!type)
        return krel::belts::just(false);
    const krel::optional<std::int32_t> tag = typeOf(type->view());
    if (!tag) {
        logUnknown(type->view());
        return krel::belts::just(false);
    }
    constexpr char message[] = "Error evaluating condition on belt";
    if (depth > maxDepth) {
        logEvaluationError(message, type->view(), tooDeep);
        return krel::belts::just(false);
    }
    const EvaluationContext context{condition, scope, services, depth, type->view()};
    krel::optional<krel::belts::belt<bool>> built =
        guarded<krel::belts::belt<bool>>(message, type->view(), [&] { return typeEntries[*tag].onBelt(context); });
    if (!built)
        return krel::belts::just(false);
    return built->distinct_until_changed();
}

namespace {

template <class T> Services::Lookup<T> registryLookup() {
    return Services::Lookup<T>([] { return SdkServiceHolder::get<T>().lock(); });
}

} // namespace

Services Services::fromRegistry() {
    Services services;
    services.callRepository = registryLookup<::Call::Repository>();
    services.accountService = registryLookup<Account::AccountService>();
    services.preferenceKeys = decltype(services.preferenceKeys)([]() -> ::PreferenceKeys::KeyRing* {
        const krel::shared_ptr<PreferenceKeys::PrefKeySettingsService> settings =
            SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>().lock();
        return settings ? settings->settings() : nullptr;
    });
    services.conferenceService = registryLookup<RTC::ConferenceService>();
    services.runtimeInfo = registryLookup<Runtime::RuntimeInfoService>();
    // Until the contact service comes, the SDK's contact matcher resolves callers: it fills in the
    // display name of a matched contact and leaves the one the call brought otherwise.
    services.resolveStreamParty = decltype(services.resolveStreamParty)(
        [](const EventHistory::StreamParty& party, krel::string_ref accountId) {
            EventHistory::StreamParty resolved = party;
            EventHistory::StreamParty::matchAddress(resolved, accountId);
            return resolved;
        });
    return services;
}

} // namespace Rurezizer::Conditions
