// The call-control functions: each finds its call or group through the scope (or, outside a call
// screen, through the call repository), hands the work to the call-control service or the call
// repository and reports that service's answer.
#include <type_traits>

#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_formatter.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DtmfProgram.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/DialerService/DialerService.h"

namespace Rurezizer::Functions {

namespace {

using Placeholders::ParameterEncoding;
using MaskSecrets = Placeholders::Request::MaskSecrets;

// Returns a pointer into the scope's own data, so it is good only while that scope lives and its
// data stays unchanged. Null means that the scope has no data or has data of another kind; the
// lookups below then turn to the call repository.
const Scopes::Types::CallScreenScope* callScreenOf(const FunctionsServiceImpl::EvaluationScope& scope) noexcept {
    const auto& data = scope.scope.scope.data;
    return data ? std::get_if<Scopes::Types::CallScreenScope>(&*data) : nullptr;
}

// Encoding and masking are chosen as the placeholders are resolved, so a caller that both uses and
// logs a text resolves it twice: once for the service and once with MaskSecrets::all() for the
// Info line.
krel::string resolve(const FunctionsServiceImpl::EvaluationScope& scope, krel::string_ref text,
                     ParameterEncoding encoding, MaskSecrets mask) {
    // Without a scopes service the text comes back as it was written, its placeholders still in
    // it.
    if (!scope.scopes)
        return krel::string(text);
    return scope.scopes->resolvePlaceholders(scope.scope, text, encoding, mask);
}

// Only writes the line, under the invocation's log context; the caller must still complete the
// continuation with false.
void logError(const FunctionsServiceImpl::EvaluationScope& scope, krel::string_ref message) {
    if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
        log.message(message);
}

void logGroupBinding(krel::string& out, const FunctionsServiceImpl::GroupBinding& binding) {
    krel::format(out, "GroupBinding{ .groupId = %{}, .callId = ", binding.groupId);
    // A group found through the repository has no call, so the text must cover both forms; the
    // closing brace is appended after either.
    if (binding.callId)
        EventHistory::CallObjectId::format(out, *binding.callId, {});
    else
        out.append(krel::string_ref("optional{nullptr}"));
    out.append(krel::string_ref(" }"));
}

} // namespace

// Tries three sources in order: the call screen's scope, the repository's active group, then the
// first listed group with a call that has not ended. Only the call screen can supply a callId, so
// callers must be ready for a binding without one. Empty means that no source gave a group or that
// the repository is gone.
krel::optional<FunctionsServiceImpl::GroupBinding> FunctionsServiceImpl::callGroupLookup(const EvaluationScope& scope) {
    // Answered before the repository is locked, so a function bound to a call screen gets its
    // group even when the repository is gone.
    if (const Scopes::Types::CallScreenScope* screen = callScreenOf(scope))
        return GroupBinding{screen->groupId, screen->callId};
    const auto calls = _calls.lock();
    if (!calls)
        return {};
    if (krel::optional<krel::string> active = calls->getActiveGroupId()) {
        if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
            krel::string message;
            krel::format(message, "Function not bound to call scope; using active group: %{}", *active);
            log.message(message);
        }
        // The id is moved out only here, after the log line above has read it.
        return GroupBinding{std::move(*active), {}};
    }
    for (const krel::string& group : calls->getAllGroupIds(false)) {
        for (const ::Call::Base* call : calls->getAllCallsInGroupConst(group)) {
            // Null entries and ended calls do not count. With group A holding one ended call and
            // group B holding an ended and a live one, the loop passes over A and returns B.
            if (!call || ::Call::isTerminalState(call->state()))
                continue;
            if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
                krel::string message;
                krel::format(message, "Function not bound to call scope; group: %{}", group);
                log.message(message);
            }
            // The live call only proves that the group is in use; its id is left out because the
            // group may hold others. currentCallLookup picks a call from such a binding only when
            // there is no choice to make.
            return GroupBinding{group, {}};
        }
    }
    return {};
}

// Finds the call for Answer, Reject and Ignore. Outside a call screen this is the first call in
// the repository's order that is in one of the incoming states, so with two calls ringing the one
// listed earlier is taken.
krel::optional<EventHistory::CallObjectId> FunctionsServiceImpl::incomingCallLookup(const EvaluationScope& scope) {
    // A call screen settles the answer even when it holds no call: the result is then empty, and
    // no other incoming call is searched for.
    if (const Scopes::Types::CallScreenScope* screen = callScreenOf(scope))
        return screen->callId;
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext))
        log.message("Function not bound to call scope; finding incoming call");
    const auto calls = _calls.lock();
    if (!calls)
        return {};
    for (const ::Call::Base* call : calls->getAllCallsConst(false)) {
        if (!call)
            continue;
        const ::Call::State::Type state = call->state();
        // IncomingIgnored belongs here so that a call that was ignored can still be found by a
        // later Answer or Reject.
        if (state == ::Call::State::IncomingTrying || state == ::Call::State::IncomingRinging ||
            state == ::Call::State::IncomingIgnored)
            return calls->getObjectId(*call);
    }
    return {};
}

// Finds the one call that a transfer acts on, building on callGroupLookup: the bound call if there
// is one, otherwise the sole call of the group.
krel::optional<EventHistory::CallObjectId> FunctionsServiceImpl::currentCallLookup(const EvaluationScope& scope) {
    krel::optional<GroupBinding> binding = callGroupLookup(scope);
    if (!binding)
        return {};
    if (binding->callId)
        return binding->callId;
    const auto calls = _calls.lock();
    if (!calls)
        return {};
    const ::Call::Repository::ConstCalls group = calls->getAllCallsInGroupConst(binding->groupId);
    // A group of two or more calls gives no result, since nothing here says which of them is
    // meant; the transfer then reports false instead of moving an arbitrary call.
    if (group.size() != 1 || !group[0])
        return {};
    return calls->getObjectId(*group[0]);
}

// Runs the call-control kinds. Every path completes the continuation before returning, with the
// service's own answer or with false when something needed is absent. The lambdas capture the
// scope, the definition and the service by reference, which holds only because they run within
// this call; deferred work would need its own copies.
krel::handle2 FunctionsServiceImpl::invokeCallControl(EvaluationScope scope, const Function::Definition& definition) {
    const auto control = _callControl.lock();
    const auto triggered = [&](krel::string_ref name) {
        if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
            log.message("Function triggered");
            log.add_field("name", name);
        }
    };
    // Checked ahead of the visit, so without the service only this error is logged and no
    // "Function triggered" line appears.
    if (!control) {
        logError(scope, "CallControlService not available");
        return scope.continuation.complete(false);
    }
    // For kinds that act on one incoming call. The trigger is logged before the lookup, so a
    // failed run shows both the function's name and "No call found"; act runs only with a call in
    // hand, and its result becomes the function's result.
    const auto onCall = [&](krel::string_ref name, auto&& act) -> krel::handle2 {
        triggered(name);
        const krel::optional<EventHistory::CallObjectId> call = incomingCallLookup(scope);
        if (!call) {
            logError(scope, "No call found");
            return scope.continuation.complete(false);
        }
        return scope.continuation.complete(act(*call));
    };
    // For kinds that act on a group. The binding is repacked as a CallScreenScope, the form the
    // service takes, so its callId is empty whenever the group came from the repository.
    const auto onGroup = [&](krel::string_ref name, auto&& act) -> krel::handle2 {
        triggered(name);
        const krel::optional<GroupBinding> binding = callGroupLookup(scope);
        if (!binding) {
            logError(scope, "No group found");
            return scope.continuation.complete(false);
        }
        return scope.continuation.complete(act(Scopes::Types::CallScreenScope{binding->groupId, binding->callId}));
    };
    // The branch is picked at compile time for each alternative of the definition. A kind without
    // a branch of its own still compiles and ends in the last one, which logs an error and reports
    // false, so a new call-control kind must be added here.
    return std::visit(
        [&](const auto& kind) -> krel::handle2 {
            using F = Function;
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, F::Answer>) {
                return onCall("Answer", [&](const auto& id) {
                    return control->answer(id, static_cast<std::int32_t>(kind.intent));
                });
            } else if constexpr (std::is_same_v<K, F::Reject>) {
                return onCall("Reject", [&](const auto& id) { return control->reject(id, kind.mode); });
            } else if constexpr (std::is_same_v<K, F::Ignore>) {
                return onCall("Ignore", [&](const auto& id) { return control->ignore(id); });
            } else if constexpr (std::is_same_v<K, F::Hangup>) {
                return onGroup("Hangup", [&](const auto& group) { return control->hangup(group); });
            } else if constexpr (std::is_same_v<K, F::HangupOrReject>) {
                return onGroup("HangupOrReject",
                               [&](const auto& group) { return control->hangupOrReject(group, kind.mode); });
            } else if constexpr (std::is_same_v<K, F::ToggleHold>) {
                return onGroup("ToggleHold", [&](const auto& group) { return control->toggleHold(group); });
            } else if constexpr (std::is_same_v<K, F::ToggleRecord>) {
                return onGroup("ToggleRecord", [&](const auto& group) { return control->toggleRecord(group); });
            } else if constexpr (std::is_same_v<K, F::ToggleMute>) {
                // Mute is asked for without a call or group, so no lookup is made and the absence
                // of calls does not stop it here.
                triggered("ToggleMute");
                return scope.continuation.complete(control->toggleMute());
            } else if constexpr (std::is_same_v<K, F::BlindTransfer>) {
                // This is the text handed to the service, with its secrets in place; it may go to
                // the Debug line below but not to the Info one.
                const krel::string uri =
                    resolve(scope, kind.uri.view(), ParameterEncoding::none(), MaskSecrets::none());
                if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
                    log.message("Function triggered");
                    log.add_field("name", krel::string_ref("BlindTransfer"));
                    log.add_field("uri", resolve(scope, kind.uri.view(), ParameterEncoding::none(), MaskSecrets::all()));
                }
                if (auto log = functionsLogScope.log_debug(KREL_LOCATION, scope.logContext)) {
                    log.message("Blind transfer target");
                    log.add_field("uri", uri);
                }
                // Uses currentCallLookup, not the incoming lookup: outside a call screen the
                // transfer needs a group with exactly one call, whatever that call's state.
                const krel::optional<EventHistory::CallObjectId> call = currentCallLookup(scope);
                if (!call) {
                    logError(scope, "No call found");
                    return scope.continuation.complete(false);
                }
                return scope.continuation.complete(control->blindTransfer(*call, uri));
            } else if constexpr (std::is_same_v<K, F::AttendedTransfer>) {
                const krel::string target =
                    resolve(scope, kind.targetCallId.view(), ParameterEncoding::none(), MaskSecrets::none());
                if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
                    log.message("Function triggered");
                    log.add_field("name", krel::string_ref("AttendedTransfer"));
                    log.add_field("targetCallId", target);
                }
                const krel::optional<EventHistory::CallObjectId> call = currentCallLookup(scope);
                if (!call) {
                    logError(scope, "No call found");
                    return scope.continuation.complete(false);
                }
                EventHistory::CallObjectId targetId;
                // The target must be the UUID of a call object. A resolved text such as "1234"
                // fails to parse and ends here with false, before the service is asked; targetId
                // is used only after a successful parse.
                if (!krel::uuid::parse(target.view(), targetId.id)) {
                    if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
                        log.message("Target call ID is not a call object ID");
                        log.add_field("targetCallId", target);
                    }
                    return scope.continuation.complete(false);
                }
                return scope.continuation.complete(control->attendedTransfer(*call, targetId));
            } else {
                logError(scope, "Unknown call-control function");
                return scope.continuation.complete(false);
            }
        },
        definition);
}

// Adds the resolved digits to the group's DTMF plan and sets its program going. The work is done
// on the repository, so the call-control service is not needed.
krel::handle2 FunctionsServiceImpl::invokeDTMF(EvaluationScope scope, const Function::DTMF& definition) {
    const krel::optional<GroupBinding> binding = callGroupLookup(scope);
    const auto calls = _calls.lock();
    // Both are tested because a call screen yields a binding even when the repository is gone.
    if (!binding || !calls) {
        logError(scope, "No group found");
        return scope.continuation.complete(false);
    }
    const krel::string sequence =
        resolve(scope, definition.dtmfSequence.view(), ParameterEncoding::none(), MaskSecrets::none());
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("DTMF"));
        log.add_field("sequence", sequence);
        krel::string group;
        logGroupBinding(group, *binding);
        log.add_field("group", group);
    }
    ::Call::Repository::DtmfProgram* program = calls->getDtmfProgram(binding->groupId);
    // The plan is set as a whole, so digits still waiting must be put in front of the new ones:
    // with "12" left and "34" requested, the new plan is "1234". Setting "34" alone would drop the
    // "12".
    if (program && !program->plan().empty()) {
        // Queued behind the digits still to play.
        krel::string plan(program->plan().view());
        plan.append(sequence.view());
        calls->setDtmfPlan(plan, binding->groupId);
    } else {
        calls->setDtmfPlan(sequence, binding->groupId);
    }
    // Fetched again because the earlier pointer may be null, or may no longer be the group's
    // program once the plan has been set.
    if (::Call::Repository::DtmfProgram* started = calls->getDtmfProgram(binding->groupId))
        started->startIfIdle();
    // True says that the plan was handed over, not that the digits have been played.
    return scope.continuation.complete(true);
}

// Dials the resolved address through the dialer service. An account and the dialer are both
// required, and a dial action, when the definition names one, must be a known one; otherwise the
// result is false and nothing is dialled.
krel::handle2 FunctionsServiceImpl::invokeDialAction(EvaluationScope scope, const Function::DialAction& definition) {
    const krel::string uri = resolve(scope, definition.uri.view(), ParameterEncoding::url(),
                                     MaskSecrets::decideAfterReplacement());
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("DialAction"));
        log.add_field("uri", resolve(scope, definition.uri.view(), ParameterEncoding::url(), MaskSecrets::all()));
        log.add_field("accountId", definition.accountId ? definition.accountId->view() : krel::string_ref("optional{nullptr}"));
        log.add_field("dialAction", definition.dialAction ? definition.dialAction->view() : krel::string_ref("optional{nullptr}"));
    }
    // The account is taken from the first source that has one: the definition, then the scope,
    // then the default account. A definition that names an account therefore wins over the account
    // of the call or screen it runs in.
    krel::optional<krel::string> account = definition.accountId;
    if (!account && scope.scopes)
        account = scope.scopes->getAccountId(scope.scope);
    if (!account) {
        if (const auto accounts = _accounts.lock()) {
            // The id is copied into a string, so it outlives the array that the account service
            // returned.
            if (krel::optional<krel::stable_array<char>> id = accounts->getAccountId(Account::DefaultAccountMarker{}))
                account = krel::string(id->view());
        }
    }
    if (!account) {
        logError(scope, "Account default not found");
        return scope.continuation.complete(false);
    }
    const auto dialer = _dialer.lock();
    if (!dialer) {
        logError(scope, "DialerService not available");
        return scope.continuation.complete(false);
    }
    // Without a dial action the call is placed with no action map at all, and the name check below
    // is skipped.
    if (!definition.dialAction)
        return scope.continuation.complete(dialer->call(uri.view(), account->view(), "Functions DialAction"));
    bool known = false;
    // The name comes from the definition as free text, so it is compared with the known ids first;
    // an unknown one is logged and refused instead of being passed to the dialer.
    for (std::string_view name : DialAction::Ids::all)
        known = known || definition.dialAction->view() == krel::string_ref(name);
    if (!known) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Unknown dial action");
            log.add_field("dialAction", *definition.dialAction);
        }
        return scope.continuation.complete(false);
    }
    DialAction::IdMap actions;
    // The dialer takes its actions as a map, while a definition names just one, so the map gets a
    // single entry and is then moved into the call.
    actions.set(krel::string(), DialAction::Id{krel::string(definition.dialAction->view())});
    return scope.continuation.complete(dialer->call(uri.view(), account->view(), "Functions DialAction", std::move(actions)));
}

} // namespace Rurezizer::Functions
