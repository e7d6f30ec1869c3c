#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "krel_duration.h"
#include "krel_message.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

// The shared generator is used by the whole process; its lock is held for the draw only.
bool draw() {
    krel::random::uniform::shared_generator_state& shared = krel::random::uniform::shared_generator();
    const krel::scoped_lock held(shared.lock);
    return shared.value(1) == 1;
}

constexpr std::int32_t defaultIntervalMs = 1000;

} // namespace

bool RandomCondition::evaluateCondition(const EvaluationContext&) {
    return draw();
}

krel::belts::belt<bool> RandomCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const std::int32_t intervalMs =
        Json::optional(context.condition, "intervalMilliseconds", Json::asInt32).value_or(defaultIntervalMs);
    if (intervalMs <= 0)
        return krel::belts::just(draw());
    // No dispatcher: the ticks come from the main message loop's timers.
    const krel::shared_ptr<krel::message::dispatcher> mainLoop;
    return krel::belts::concat(krel::belts::just(-1),
                               krel::belts::interval<int>(krel::time::duration::from_milliseconds(intervalMs), mainLoop))
        .map([](int) { return draw(); });
}

} // namespace Rurezizer::Conditions::Evaluator
