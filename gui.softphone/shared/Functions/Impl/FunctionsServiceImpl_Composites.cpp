// Sequences, parallel groups, delays and call-scope switches: functions that run other functions
// through invokeFunctionInScope with the context "Internal" and the list of the outermost request.
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_formatter.h"

namespace Rurezizer::Functions {

namespace {

using Definitions::FunctionRequest;
using Definitions::InvocationContext;

const char* triggeredName(int kind) {
    switch (kind) {
    case 0:
        return "Function Sequence";
    case 1:
        return "Sequence First";
    default:
        return "Sequence Until";
    }
}

void logTriggered(const FunctionsServiceImpl::EvaluationScope& scope, const char* name, std::int32_t count) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref(name));
        log.add_field("function count", count);
    }
}

// A step's scope: the same memory, log context and scopes service, with its own continuation.
FunctionsServiceImpl::EvaluationScope stepScope(const FunctionsServiceImpl::EvaluationScope& of,
                                                Continuation continuation, bool ownMemory) {
    FunctionsServiceImpl::EvaluationScope step;
    step.scope = ownMemory ? of.scope.copy() : of.scope;
    step.logContext = of.logContext;
    step.scopes = of.scopes;
    step.continuation = std::move(continuation);
    return step;
}

} // namespace

struct SequenceContext : krel::enable_shared_from_this<SequenceContext> {
    FunctionsServiceImpl::EvaluationScope evaluationScope;
    FunctionsServiceImpl::Functions functions;
    krel::array<FunctionRequest> functionIds;
    std::int32_t next = 0;
    int kind = 0; // 0 all, 1 first success, 2 until a failure

    void runNext(const krel::weak_ptr<FunctionsServiceImpl>& service, const krel::weak_ptr<AsyncContext>& context) {
        const auto self = service.lock();
        const auto owner = context.lock();
        if (!self || !owner)
            return;
        if (next >= functionIds.size()) {
            owner->complete(kind != 1);
            return;
        }
        auto stepDone = Continuation(krel::one_shot_callback<void(bool)>(
            [sequence = shared_from_this(), service, context](bool success) {
                const bool stop = (sequence->kind == 1 && success) || (sequence->kind == 2 && !success);
                if (stop) {
                    if (const auto owner = context.lock())
                        owner->complete(true);
                    return;
                }
                sequence->runNext(service, context);
            }));
        const FunctionRequest id = functionIds[next];
        ++next;
        owner->addHandle(self->invokeFunctionInScope(stepScope(evaluationScope, std::move(stepDone), false),
                                                     functions, id, InvocationContext::Internal()));
    }
};

krel::handle2 FunctionsServiceImpl::invokeSequence(EvaluationScope scope, Functions functions,
                                                   const krel::array<FunctionRequest>& ids, SequenceKind kind) {
    const int k = static_cast<int>(kind);
    logTriggered(scope, triggeredName(k), ids.size());
    const auto context = AsyncContext::create(scope.continuation);
    auto sequence = krel::make_shared<SequenceContext>();
    sequence->evaluationScope = std::move(scope);
    sequence->functions = std::move(functions);
    sequence->functionIds = ids;
    sequence->kind = k;
    context->post(makeStep([service = weak_from_this(), weakContext = krel::weak_ptr<AsyncContext>(context),
                            sequence]() { sequence->runNext(service, weakContext); }));
    return context->handle();
}

namespace {

struct ParallelContext {
    krel::array<bool> completed;
    krel::array<krel::handle2> handles;

    void releaseBranches() noexcept {
        while (!handles.empty()) {
            krel::handle2 last = std::move(handles[handles.size() - 1]);
            handles.erase_back(1);
            last.reset();
        }
    }
    bool allCompleted() const noexcept {
        for (bool done : completed)
            if (!done)
                return false;
        return true;
    }
};

} // namespace

krel::handle2 FunctionsServiceImpl::invokeParallelFunctions(EvaluationScope scope, Functions functions,
                                                            const Function::ParallelFunctions& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Parallel Functions"));
        log.add_field("await", definition.await.to_string());
        log.add_field("function count", definition.functions.size());
    }
    const auto context = AsyncContext::create(scope.continuation);
    const bool any = definition.await == Function::ParallelFunctions::Await::any();
    context->post(makeStep([service = weak_from_this(), weakContext = krel::weak_ptr<AsyncContext>(context),
                            scope = std::move(scope), functions = std::move(functions),
                            ids = definition.functions, any]() {
        const auto self = service.lock();
        const auto owner = weakContext.lock();
        if (!self || !owner)
            return;
        auto parallel = krel::make_shared<ParallelContext>();
        parallel->completed.resize(ids.size());
        for (std::int32_t i = 0; i < ids.size(); ++i) {
            auto branchDone = Continuation(krel::one_shot_callback<void(bool)>(
                [weakParallel = krel::weak_ptr<ParallelContext>(parallel), i, any, weakContext](bool success) {
                    const auto owner = weakContext.lock();
                    const auto state = weakParallel.lock();
                    if (!owner || !state)
                        return;
                    state->completed[i] = true;
                    if (success == any || state->allCompleted()) {
                        state->releaseBranches();
                        owner->complete(success);
                    }
                }));
            parallel->handles.push_back(self->invokeFunctionInScope(stepScope(scope, std::move(branchDone), true),
                                                                    functions, ids[i], InvocationContext::Internal()));
        }
        owner->addHandle(krel::handle2(parallel));
        if (ids.empty())
            owner->complete(!any);
    }));
    return context->handle();
}

krel::handle2 FunctionsServiceImpl::invokeDelayed(EvaluationScope scope, Functions functions,
                                                  const Function::Delayed& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Delayed"));
        krel::string delay;
        krel::format(delay, "%{}us", definition.delay);
        log.add_field("delay", delay);
        log.add_field("function id", definition.function.id.view());
    }
    if (definition.delay < 0) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Invalid delay");
            log.add_field("delay", definition.delay);
        }
        return scope.continuation.complete(false);
    }
    const auto context = AsyncContext::create(scope.continuation);
    // The step is copied for each chained timer, so the scope travels shared.
    auto carried = krel::make_shared<EvaluationScope>(std::move(scope));
    context->postDelayed(
        krel::callback<void()>([service = weak_from_this(), weakContext = krel::weak_ptr<AsyncContext>(context),
                                carried, functions, id = definition.function]() {
            const auto self = service.lock();
            const auto owner = weakContext.lock();
            if (!self || !owner)
                return;
            EvaluationScope run = std::move(*carried);
            run.continuation = std::move(owner->continuation);
            owner->continuation = Continuation();
            owner->addHandle(self->invokeFunctionInScope(std::move(run), functions, id, InvocationContext::Internal()));
        }),
        definition.delay);
    return context->handle();
}

krel::handle2 FunctionsServiceImpl::invokeWithCallScope(EvaluationScope scope, Functions functions,
                                                        const Function::WithCallScope& definition) {
    const auto scopes = _scopes.lock();
    krel::optional<Scopes::ResolvedScope> target;
    if (scopes && scope.scopes) {
        const auto resolve = [&](const krel::string& text) {
            return scope.scopes->resolvePlaceholders(scope.scope, text.view(), Placeholders::ParameterEncoding::none(),
                                                     Placeholders::Request::MaskSecrets::none());
        };
        if (definition.callId) {
            const krel::string callId = resolve(*definition.callId);
            krel::uuid uuid;
            if (krel::uuid::parse(callId.view(), uuid))
                target = scopes->getCallScreenScopeForCall(uuid);
            else
                target = scopes->getCallScreenScopeForCallAttribute(callId.view());
        } else if (definition.groupId) {
            target = scopes->getCallScreenScopeForGroup(resolve(*definition.groupId).view());
        }
        if (target && definition.callId && definition.groupId) {
            const auto* screen = target->scope.data ? std::get_if<Scopes::Types::CallScreenScope>(&*target->scope.data)
                                                    : nullptr;
            const krel::string groupId = resolve(*definition.groupId);
            if (screen && screen->groupId.view() != groupId.view()) {
                if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
                    log.message("No call group found for WithCallScope function matching both callId and groupId");
                return scope.continuation.complete(false);
            }
        }
    }
    if (!target) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("No call or call group found for WithCallScope function");
        return scope.continuation.complete(false);
    }
    EvaluationScope nested;
    nested.scope = std::move(*target);
    nested.logContext = scope.logContext;
    nested.continuation = std::move(scope.continuation);
    nested.scopes = scope.scopes;
    return invokeFunctionInScope(std::move(nested), std::move(functions), definition.function,
                                 InvocationContext::Internal());
}

} // namespace Rurezizer::Functions
