/*
 * Runs the functions that the store defines, at the request of other code or of a smart link. A
 * request goes through scope resolution, lookup by id, the export check and the condition, and
 * then into a posted step, where dispatch picks the handler for the function's kind. An
 * EvaluationScope travels along this path with the resolved scope, the log context and the
 * continuation that takes the true or false result. Services are held weakly and locked at use, so
 * acquire_dependencies has to run before services_started, which makes the HTTP session and
 * subscribes to the function list and to smart links.
 */
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"

#include <cstdint>
#include <type_traits>

#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallRepository.h"
#include "shared/DialerService/DialerService.h"
#include "shared/Events/GenericBus.h"
#include "shared/H2/H2Session.h"
#include "shared/H2/SessionFactory.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Reset/ResetService.h"
#include "shared/SmartLink/SmartLinkService.h"
#include "shared/Templates/TemplateService.h"

namespace Rurezizer::Functions {

namespace {

using Definitions::FunctionRequest;
using Definitions::InvocationContext;

// The trace name of each kind, by the definition's index.
constexpr const char* traceNames[Definitions::Function::kindCount] = {
    "Log", "SetVariable", "SetTemplateVariable", "ExtractJsonValues", "DTMF", "HTTPLink", "Navigation",
    "WebRequest", "DialAction", "SendJaxterMessage", "SendJaxterSmsMessage", "CreateAndOpenJaxterChannel",
    "OpenJaxterChannel", "Delayed", "Sequence", "Sequence", "SequenceFirst", "SequenceFirst", "SequenceUntil",
    "SequenceUntil", "ParallelFunctions", "WithCallScope", "Notification", "SetPrefKey", "Hangup", "HangupOrReject",
    "Answer", "Reject", "Ignore", "ToggleMute", "ToggleHold", "ToggleRecord", "BlindTransfer", "AttendedTransfer",
    "RefreshContacts", "Logout"};

// Only the "service not found" case is absorbed, and it leaves the weak pointer as it was; another
// exception from resolve still reaches the caller.
template <class T> void resolveOptional(const krel::service_resolver* resolver, krel::weak_ptr<T>& into) {
    try {
        into = resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        // The actions that need it report false (see the header).
    }
}

} // namespace

// Stands outside the unnamed namespace, unlike the helper above, so that other sources which
// declare it can build the same log text.
krel::string describeFunctionRequest(const FunctionRequest& request) {
    krel::string out;
    FunctionRequest::format(out, request, {});
    return out;
}

// The instance has to be owned by a shared pointer: the subscriptions and posted steps reach it
// through weak_from_this(), which gives an empty reference for an object created in another way.
void FunctionsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<FunctionsServiceImpl, FunctionsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FunctionsServiceImpl>()); }));
}

// Each service is resolved on its own, so one that is absent does not keep those after it from
// being found.
void FunctionsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    resolveOptional(resolver, _store);
    resolveOptional(resolver, _conditions);
    resolveOptional(resolver, _scopes);
    resolveOptional(resolver, _calls);
    resolveOptional(resolver, _callControl);
    resolveOptional(resolver, _app);
    resolveOptional(resolver, _sessions);
    resolveOptional(resolver, _dialer);
    resolveOptional(resolver, _reset);
    resolveOptional(resolver, _accounts);
    resolveOptional(resolver, _bus);
    resolveOptional(resolver, _templates);
    resolveOptional(resolver, _guiKeys);
    resolveOptional(resolver, _prefSettings);
    resolveOptional(resolver, _smartLinks);
}

// A session handed in through setSession before the start is kept; one is created here only while
// none is set. Both subscriptions capture the service weakly, so they do not prolong its life and
// a late callback finds nothing to act on.
void FunctionsServiceImpl::services_started() {
    if (!_session) {
        if (const auto factory = _sessions.lock()) {
            H2::Options options;
            options.maxConnections = 10;
            options.keepAliveTimeout = 30'000'000;
            options.caching = true;
            options.timeLogging = true;
            options.cookies = true;
            options.addAcceptLanguage = true;
            options.addUserAgent = true;
            options.addDateHeader = true;
            options.sso = true;
            // A failure to create the session is logged and leaves _session empty, but the start
            // goes on: the subscriptions below are still made, so functions that need no HTTP can
            // run.
            try {
                _session = factory->createSession(options, krel::string());
            } catch (const krel::exception& e) {
                if (auto log = functionsLogScope.log_warning(KREL_LOCATION)) {
                    log.message("Failed to create HTTP session for functions");
                    log.add_field("exception", e.to_string());
                }
            }
        }
    }
    if (const auto store = _store.lock()) {
        add(store->getAllFunctionDefinitions().subscribe(
            [weak = weak_from_this()](const krel::array<Function>& functions) {
                // Each delivery replaces the whole list, so a definition the store has dropped is
                // no longer found by later invocations. An invocation that is already under way
                // works on the list it was given.
                if (const auto self = weak.lock())
                    self->_functions = functions;
            }));
    }
    if (const auto smartLinks = _smartLinks.lock()) {
        add(smartLinks->observeFunctionAction([weak = weak_from_this()](const SmartLink::FunctionAction& action) {
            if (const auto self = weak.lock())
                return self->handleFunctionAction(action);
            // Reached when the service is already gone; the answer lets the smart link side know
            // that nobody took the action.
            return SmartLink::DidHandleAction::NotHandled;
        }));
    }
}

// The link's parameters become a smart link scope, through which the function can be given the
// values from the link. The result says that the link was taken, not that the function succeeded:
// Handled is returned even if the id is unknown or the function's condition fails.
SmartLink::DidHandleAction FunctionsServiceImpl::handleFunctionAction(const SmartLink::FunctionAction& action) {
    Scopes::Types::SmartLinkScope smartLink;
    for (const SmartLink::FunctionAction::Parameter& parameter : action.parameters)
        smartLink.parameters.set(parameter.key, parameter.value);
    const Scopes::Scope scope{Scopes::Scope::Data(std::move(smartLink)), {}};
    // External makes the export check apply, so a link can start only functions marked as
    // exported. The empty Completion is permitted because the resolved-scope overload puts a
    // callable in its place.
    add(invokeFunction(scope, FunctionRequest{action.id}, InvocationContext::External(), Completion()));
    return SmartLink::DidHandleAction::Handled;
}

// Replaces whatever session is held. Passing null before the start lets services_started create
// one; passing null afterwards leaves the service without a session.
void FunctionsServiceImpl::setSession(krel::shared_ptr<H2::Session> session) {
    _session = std::move(session);
}

// Resolves the scope and passes the request to the overload below, which does the rest. The result
// stays empty both when the scopes service is gone and when it cannot resolve the scope, so the
// same Error line stands for either case.
krel::handle2 FunctionsServiceImpl::invokeFunction(const Scopes::Scope& scope, FunctionRequest request,
                                                   InvocationContext context, Completion completion) {
    krel::optional<Scopes::ResolvedScope> resolved;
    if (const auto scopes = _scopes.lock())
        resolved = scopes->resolveScope(scope);
    if (!resolved) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION)) {
            log.message("Failed to resolve scope for function invocation");
            log.add_field("request", describeFunctionRequest(request));
            krel::string text;
            Scopes::Scope::format(text, scope, {});
            log.add_field("scope", text);
            log.add_field("solution", krel::string_ref("Ignoring function invocation"));
        }
        // Leaves before the other overload is entered, so no FunctionInvoked event is posted for
        // such a request.
        return {};
    }
    return invokeFunction(*resolved, std::move(request), context, std::move(completion));
}

krel::handle2 FunctionsServiceImpl::invokeFunction(const Scopes::ResolvedScope& scope, FunctionRequest request,
                                                   InvocationContext context, Completion completion) {
    // The event goes out before the function is looked up or checked. It therefore records
    // requests, including those refused later, and its name is the requested id. The argument is
    // filled only if the scope yields an account id.
    if (const auto bus = _bus.lock()) {
        ::Events::Event::FunctionInvoked invoked;
        if (const auto scopes = _scopes.lock()) {
            if (krel::optional<krel::string> account = scopes->getAccountId(scope))
                invoked.argument = std::move(*account);
        }
        invoked.name = request.id;
        ::Events::SdkEvent event(std::move(invoked));
        bus->post(std::move(event));
    }
    if (!completion)
        completion = Completion([](bool) {});
    EvaluationScope evaluation;
    evaluation.scope = scope;
    evaluation.continuation = Continuation(std::move(completion));
    // The tag is built from the address of the id's text. It serves to group log lines and is not
    // a counter, so a later invocation can show the same value.
    krel::append_instance_tag(evaluation.logContext, "FunctionRequest",
                              reinterpret_cast<std::uintptr_t>(request.id.view().data()));
    // Locked once and carried in the scope, so that the stages which follow need not lock it
    // again. It can be null, and users of it have to check, as invokeSendJaxterMessage does.
    evaluation.scopes = _scopes.lock();
    return invokeFunctionInScope(std::move(evaluation), _functions, request, context);
}

// Checks in a fixed order that the function exists, may be called from this context and has its
// condition met, and then posts the step that runs it. The list comes in as a parameter instead of
// being read from _functions, so an update from the store cannot change it halfway through an
// invocation.
krel::handle2 FunctionsServiceImpl::invokeFunctionInScope(EvaluationScope scope, Functions functions,
                                                          const FunctionRequest& request, InvocationContext context) {
    // Written ahead of the checks, so this line alone does not show that the function ran; a
    // refusal follows it under the same log context.
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Invoking function");
        log.add_field("id", request.id.view());
        krel::string text;
        Scopes::ResolvedScope::format(text, scope.scope, {});
        log.add_field("scope", text);
        log.add_field("invocationContext", context.to_string());
    }
    const Function* found = nullptr;
    // The first match wins if two definitions share an id. The pointer refers into this parameter,
    // so the list must not be changed or moved before the definition has been copied from it.
    for (const Function& function : functions) {
        if (function.id.view() == request.id.view()) {
            found = &function;
            break;
        }
    }
    if (!found) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            krel::string message;
            krel::format(message, "Function not found: %{}", request.id.view());
            log.message(message);
            log.add_field("id", request.id.view());
        }
        return scope.continuation.complete(false);
    }
    // For a function whose exported flag is false, an External request from a smart link stops
    // here with false, while an Internal one from a slot button goes on to the condition.
    if (context != InvocationContext::Internal() && !found->exported) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Function is not exported for external invocation.");
            log.add_field("id", request.id.view());
            log.add_field("solution", krel::string_ref("Failing function invocation"));
        }
        return scope.continuation.complete(false);
    }
    // Starts as false so that a missing engine refuses the function. In that case the Error about
    // the engine is followed by the Info "Condition not met", so the Info line by itself does not
    // prove that the condition was evaluated.
    bool passes = false;
    if (const auto engine = _conditions.lock()) {
        passes = engine->evaluateCondition(Conditions::Condition(found->condition), scope.scope);
    } else if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
        log.message("ConditionEngine not available");
    }
    if (!passes) {
        if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
            log.message("Condition not met");
            log.add_field("id", request.id.view());
        }
        return scope.continuation.complete(false);
    }
    // The condition has been decided by now and is not evaluated again when the step runs. The
    // step refers weakly to both the service and the context, so a waiting step keeps neither
    // alive and dispatches nothing if either has gone.
    const krel::shared_ptr<AsyncContext> context2 = AsyncContext::create(scope.continuation);
    // Captures are initialised in the order written. The definition is copied from the list before
    // the list itself is moved, because found points into that list; swapping the two would read
    // through a pointer into a moved-from array.
    context2->post(makeStep([service = weak_from_this(), weakContext = krel::weak_ptr<AsyncContext>(context2),
                             scope = std::move(scope), function = *found,
                             functions = std::move(functions)]() mutable {
        const auto self = service.lock();
        const auto context = weakContext.lock();
        if (!self || !context)
            return;
        // The continuation goes back from the context to the scope, so that the handler which
        // dispatch picks is the one to complete it. The context's own is then reset, as a
        // moved-from object is not bound to be empty.
        scope.continuation = std::move(context->continuation);
        context->continuation = Continuation();
        // The caller already has the context's handle by the time this runs. Adding the handler's
        // handle to the same context ties the work started here to the one the caller holds.
        context->addHandle(self->dispatch(std::move(scope), function, functions));
    }));
    return context2->handle();
}

// Hands the parent's state over instead of copying it, so that only the derived scope can complete
// the continuation. The moved members of the parent that are reset get fresh values, and the
// parent must not be used to run or report anything afterwards. The kind ends up in the log
// context, which tells the lines of one step from those of another.
FunctionsServiceImpl::EvaluationScope FunctionsServiceImpl::deriveInvocationScope(EvaluationScope& parent,
                                                                                 krel::string_ref kind) {
    EvaluationScope derived;
    derived.scope = std::move(parent.scope);
    parent.scope = Scopes::ResolvedScope();
    derived.continuation = std::move(parent.continuation);
    parent.continuation = Continuation();
    derived.logContext = std::move(parent.logContext);
    parent.logContext = krel::string();
    derived.scopes = std::move(parent.scopes);
    krel::append_random_instance_tag(derived.logContext, derived.logContext, kind);
    return derived;
}

krel::handle2 FunctionsServiceImpl::dispatch(EvaluationScope parent, const Function& function,
                                             const Functions& functions) {
    // The index is the position of the held alternative, so traceNames must keep the order of the
    // definition's variant. For example, index 0 gives "Log", and 14 and 15 both give "Sequence".
    // A kind inserted in the middle needs its name at the same place, or the names after it shift;
    // a name left out at the end compiles and leaves a null pointer.
    const std::size_t index = function.definition.index();
    EvaluationScope scope = deriveInvocationScope(parent, krel::string_ref(traceNames[index]));
    return std::visit(
        [&](const auto& definition) -> krel::handle2 {
            using F = Function;
            using K = std::decay_t<decltype(definition)>;
            // The branch is chosen at compile time for each alternative. A kind that matches none
            // falls to the last else and goes to invokeCallControl with the whole variant, so a
            // new kind without its own branch still compiles but is treated as call control.
            if constexpr (std::is_same_v<K, F::Log>)
                return invokeLog(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::SetVariable>)
                return invokeSetVariable(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::SetTemplateVariable>)
                return invokeSetTemplateVariable(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::ExtractJsonValues>)
                return invokeExtractJsonValue(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::DTMF>)
                return invokeDTMF(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::HTTPLink>)
                return invokeHTTPLink(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::Navigation>)
                return invokeNavigation(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::WebRequest>)
                return invokeWebRequest(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::DialAction>)
                return invokeDialAction(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::SendJaxterMessage>)
                return invokeSendJaxterMessage(std::move(scope), "SendJaxterMessage", definition.recipient,
                                               definition.message);
            else if constexpr (std::is_same_v<K, F::SendJaxterSmsMessage>)
                return invokeSendJaxterMessage(std::move(scope), "SendJaxterSmsMessage", definition.recipient,
                                               definition.message);
            else if constexpr (std::is_same_v<K, F::CreateAndOpenJaxterChannel> ||
                               std::is_same_v<K, F::OpenJaxterChannel>) {
                // Both channel kinds share this branch, and the tag in the log context shows which
                // of them was asked for.
                if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
                    log.message("JaxterMessagingService not available");
                return scope.continuation.complete(false);
            } else if constexpr (std::is_same_v<K, F::Delayed>)
                return invokeDelayed(std::move(scope), functions, definition);
            else if constexpr (std::is_same_v<K, F::Sequence> || std::is_same_v<K, F::FunctionSequence>)
                return invokeSequence(std::move(scope), functions, definition.functions, SequenceKind::all);
            else if constexpr (std::is_same_v<K, F::SequenceFirst> || std::is_same_v<K, F::FirstFunctionOf>)
                return invokeSequence(std::move(scope), functions, definition.functions, SequenceKind::first);
            else if constexpr (std::is_same_v<K, F::SequenceUntil> || std::is_same_v<K, F::FunctionSequenceUntil>)
                return invokeSequence(std::move(scope), functions, definition.functions, SequenceKind::until);
            else if constexpr (std::is_same_v<K, F::ParallelFunctions>)
                return invokeParallelFunctions(std::move(scope), functions, definition);
            else if constexpr (std::is_same_v<K, F::WithCallScope>)
                return invokeWithCallScope(std::move(scope), functions, definition);
            else if constexpr (std::is_same_v<K, F::Notification>)
                return invokeNotification(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::SetPrefKey>)
                return invokeSetPrefKey(std::move(scope), definition);
            else if constexpr (std::is_same_v<K, F::RefreshContacts>)
                return invokeUnavailable(std::move(scope), "RefreshContacts", "ContactService");
            else if constexpr (std::is_same_v<K, F::Logout>)
                return invokeLogout(std::move(scope), definition);
            else
                return invokeCallControl(std::move(scope), function.definition);
        },
        function.definition);
}

// Writes what would be sent to the log and then completes with false. Placeholders are resolved
// inside the log blocks, so nothing is resolved for a level that is switched off.
krel::handle2 FunctionsServiceImpl::invokeSendJaxterMessage(EvaluationScope scope, krel::string_ref name,
                                                            const krel::string& recipient, const krel::string& message) {
    const auto resolved = [&](const krel::string& text, Placeholders::Request::MaskSecrets mask) {
        // Without the scopes service the text is returned as it was written, with its placeholders
        // still in place. No parameter encoding is applied, since the result is plain text and not
        // part of an address.
        return scope.scopes ? scope.scopes->resolvePlaceholders(scope.scope, text.view(),
                                                                Placeholders::ParameterEncoding::none(), mask)
                            : text;
    };
    // What is sent may carry secrets the placeholders put in: masked at Info, whole only at Debug.
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", name);
        log.add_field("recipient", resolved(recipient, Placeholders::Request::MaskSecrets::all()));
        log.add_field("message", resolved(message, Placeholders::Request::MaskSecrets::all()));
    }
    if (auto log = functionsLogScope.log_debug(KREL_LOCATION, scope.logContext)) {
        log.message("Jaxter message to send");
        log.add_field("recipient", resolved(recipient, Placeholders::Request::MaskSecrets::none()));
        log.add_field("message", resolved(message, Placeholders::Request::MaskSecrets::none()));
    }
    if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
        log.message("JaxterMessagingDirectSender not available");
    return scope.continuation.complete(false);
}

// Ends a kind that has no service behind it. The service name is used only for the message, and
// nothing is looked up: RefreshContacts, for instance, logs "ContactService not available" and
// completes with false.
krel::handle2 FunctionsServiceImpl::invokeUnavailable(EvaluationScope scope, krel::string_ref name,
                                                      krel::string_ref service) {
    if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
        krel::string message;
        krel::format(message, "%{} not available", service);
        log.message(message);
        log.add_field("name", name);
    }
    return scope.continuation.complete(false);
}

} // namespace Rurezizer::Functions
