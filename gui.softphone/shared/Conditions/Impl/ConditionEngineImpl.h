// Rurezizer::Conditions::ConditionEngineImpl: the condition engine over the dispatcher
// (ConditionsEvaluator.h), whose error policy it keeps: whatever a condition says or raises, the
// caller gets false (a `just` belt of false) and one log line, never an exception.
//
// It depends on no service when the stage starts: the services the condition types need (the call
// repository and the conference service live in the ContextBound stage) are looked up at each
// evaluation, through Services::fromRegistry unless a test hands in its own.
//
// Registration: registerService, from the softphone GUI module's ContextFree stage.
// Thread: the main thread; no lock.
#pragma once

#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Conditions/Impl/ConditionsEvaluator.h"

namespace Rurezizer::Conditions {

class ConditionEngineImpl final : public ConditionEngine {
public:
    ConditionEngineImpl() : ConditionEngineImpl(Services::fromRegistry()) {}
    explicit ConditionEngineImpl(Services services) : _services(std::move(services)) {}

    static void registerService(krel::service_collection& bundle);

    // ConditionEngine
    krel::belts::belt<bool> evaluateConditionOnBelt(const Condition& condition,
                                                    const Scopes::ResolvedScope& scope) override;
    bool evaluateCondition(const Condition& condition, const Scopes::ResolvedScope& scope) override;

private:
    Services _services;
};

} // namespace Rurezizer::Conditions
