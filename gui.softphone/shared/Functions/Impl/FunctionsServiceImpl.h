// The functions service (FunctionsService.h) over the function store, the condition engine, the
// scopes service and the services the actions drive (calls, the application's interface, the web).
//
// An invocation: "Invoking function" (Info); the first function of the store's current list with
// the id, else Error "Function not found: ID"; a request that is not "Internal" for a function that
// is not exported, Error "Function is not exported for external invocation."; the condition,
// evaluated once, else Info "Condition not met"; then the action runs from a message of the main
// loop. The list is copied when the request is made: later store updates do not change what it runs.
//
// Log lines go under "Functions" (beneath "Rurezizer") with the invocation's log context as their
// correlation: "FunctionRequest[TAG]" followed by one KIND[TAG] per function entered. Texts that may
// hold secrets (a resolved recipient, message, transfer target or address) are logged at Info as
// resolved with every secret masked; the texts as used only at Debug.
//
// Mended against the design it follows: a Delayed with a negative delay reports false ("Invalid
// delay"), and one past the loop's 32-bit millisecond timers is reached by chained timers; a "link"
// opens only addresses whose scheme the application's interface may open ("Refusing to open link"
// otherwise, false). A web request does not follow redirects: it succeeds on a 2xx of the address the
// definition names, as its save rules expect.
//
// Registration: ContextBound, by the softphone GUI module's registrar, under FunctionsService.
// Dependencies (weak; a missing one makes the actions that need it report false, logged):
// StoreService, ConditionEngine, ScopesService, Call::Repository, Call::CallControlService,
// AppInterfaces::AppInterfaceService, H2::SessionFactory, DialerService, Reset::ResetService,
// Account::AccountService, Templates::TemplateService, the GUI shared keys and the preference-key
// settings (a preference changes only when "functionsEditableKeys" names it), the SDK's event bus (each request with a resolved scope is published as
// Events::Event::FunctionInvoked {the scope's account id, the function id}), and the SDK's
// smart-link service, whose function links run their function (handleFunctionAction).
//
// Thread: the main thread.
#pragma once

#include <cstdint>

#include "gui.softphone/shared/Functions/Definitions/Function.h"
#include "gui.softphone/shared/Functions/FunctionsService.h"
#include "gui.softphone/shared/Functions/Impl/AsyncContext.h"
#include "krel_array.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/Events/Events.h"

namespace Call {
class Repository;
}
namespace Rurezizer::Call {
class CallControlService;
}
namespace Rurezizer::AppInterfaces {
class AppInterfaceService;
}
namespace Rurezizer::H2 {
class Session;
class SessionFactory;
} // namespace Rurezizer::H2
namespace Rurezizer {
class DialerService;
}
namespace Rurezizer::Reset {
class ResetService;
}
namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::Templates {
class TemplateService;
}
namespace Rurezizer::PreferenceKeys {
class GuiSharedKeys;
class PrefKeySettingsService;
template <class K> class PreferenceKeysService;
} // namespace Rurezizer::PreferenceKeys
namespace Rurezizer::Conditions {
class ConditionEngine;
}
namespace Rurezizer::Scopes {
class ScopesService;
}
namespace Rurezizer::SmartLink {
class SmartLinkService;
struct FunctionAction;
enum class DidHandleAction : std::int32_t;
} // namespace Rurezizer::SmartLink

namespace Events {
template <class E> class GenericBus;
}

namespace Rurezizer::Functions {

class StoreService;

class FunctionsServiceImpl final : public FunctionsService,
                                   public krel::enable_handle2_disposer,
                                   public krel::enable_shared_from_this<FunctionsServiceImpl> {
public:
    using Function = Definitions::Function;
    using Functions = krel::array<Function>;

    struct EvaluationScope {
        Scopes::ResolvedScope scope;
        Continuation continuation;
        krel::string logContext;
        krel::shared_ptr<Scopes::ScopesService> scopes;
    };

    // A call group and, when bound, one of its calls.
    struct GroupBinding {
        krel::string groupId;
        krel::optional<EventHistory::CallObjectId> callId;
    };

    static void registerService(krel::service_collection& bundle);

    // FunctionsService
    krel::handle2 invokeFunction(const Scopes::ResolvedScope& scope, Definitions::FunctionRequest request,
                                 Definitions::InvocationContext context, Completion completion) override;
    krel::handle2 invokeFunction(const Scopes::Scope& scope, Definitions::FunctionRequest request,
                                 Definitions::InvocationContext context, Completion completion) override;

    // The common path; composites call it with their snapshot of the list and "Internal".
    krel::handle2 invokeFunctionInScope(EvaluationScope scope, Functions functions,
                                        const Definitions::FunctionRequest& request,
                                        Definitions::InvocationContext context);

    // The web requests' session, in place of the one made from the session factory (tests, and a
    // program without a network service).
    void setSession(krel::shared_ptr<H2::Session> session);

    // The scope handed to one action: the parent's members moved in, KIND[TAG] appended to the log
    // context, the memory refreshed.
    static EvaluationScope deriveInvocationScope(EvaluationScope& parent, krel::string_ref kind);

    // A function link's function, run as an "External" request in a smart-link scope of the link's
    // arguments (a name given again takes its later value). The invocation is kept until this
    // service ends, which cancels what of it is still pending; the action is always taken as
    // handled, whether the function turns out to exist or to run.
    SmartLink::DidHandleAction handleFunctionAction(const SmartLink::FunctionAction& action);

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::handle2 dispatch(EvaluationScope scope, const Function& function, const Functions& functions);

    // Composites.
    enum class SequenceKind { all, first, until };
    krel::handle2 invokeSequence(EvaluationScope scope, Functions functions,
                                 const krel::array<Definitions::FunctionRequest>& ids, SequenceKind kind);
    krel::handle2 invokeParallelFunctions(EvaluationScope scope, Functions functions,
                                          const Function::ParallelFunctions& definition);
    krel::handle2 invokeDelayed(EvaluationScope scope, Functions functions, const Function::Delayed& definition);
    krel::handle2 invokeWithCallScope(EvaluationScope scope, Functions functions,
                                      const Function::WithCallScope& definition);

    // Calls.
    krel::optional<GroupBinding> callGroupLookup(const EvaluationScope& scope);
    krel::optional<EventHistory::CallObjectId> incomingCallLookup(const EvaluationScope& scope);
    krel::optional<EventHistory::CallObjectId> currentCallLookup(const EvaluationScope& scope);
    krel::handle2 invokeCallControl(EvaluationScope scope, const Function::Definition& definition);
    krel::handle2 invokeDTMF(EvaluationScope scope, const Function::DTMF& definition);
    krel::handle2 invokeDialAction(EvaluationScope scope, const Function::DialAction& definition);

    // Data.
    krel::handle2 invokeLog(EvaluationScope scope, const Function::Log& definition);
    krel::handle2 invokeSetVariable(EvaluationScope scope, const Function::SetVariable& definition);
    krel::handle2 invokeExtractJsonValue(EvaluationScope scope, const Function::ExtractJsonValues& definition);
    krel::handle2 invokeSetTemplateVariable(EvaluationScope scope, const Function::SetTemplateVariable& definition);
    krel::handle2 invokeSetPrefKey(EvaluationScope scope, const Function::SetPrefKey& definition);

    // Web and application.
    krel::handle2 invokeWebRequest(EvaluationScope scope, const Function::WebRequest& definition);
    krel::handle2 invokeHTTPLink(EvaluationScope scope, const Function::HTTPLink& definition);
    krel::handle2 invokeNavigation(EvaluationScope scope, const Function::Navigation& definition);
    krel::handle2 invokeNotification(EvaluationScope scope, const Function::Notification& definition);
    krel::handle2 invokeLogout(EvaluationScope scope, const Function::Logout& definition);
    // Messaging: the inert direct sender of this build sends nothing.
    krel::handle2 invokeSendJaxterMessage(EvaluationScope scope, krel::string_ref name, const krel::string& recipient,
                                          const krel::string& message);
    // The kinds whose services this program does not have yet: false, with their log lines.
    krel::handle2 invokeUnavailable(EvaluationScope scope, krel::string_ref name, krel::string_ref service);

    krel::weak_ptr<StoreService> _store;
    krel::weak_ptr<Conditions::ConditionEngine> _conditions;
    krel::weak_ptr<Scopes::ScopesService> _scopes;
    krel::weak_ptr<::Call::Repository> _calls;
    krel::weak_ptr<Call::CallControlService> _callControl;
    krel::weak_ptr<AppInterfaces::AppInterfaceService> _app;
    krel::weak_ptr<H2::SessionFactory> _sessions;
    krel::weak_ptr<DialerService> _dialer;
    krel::weak_ptr<Reset::ResetService> _reset;
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<::Events::GenericBus<::Events::SdkEvent>> _bus;
    krel::weak_ptr<Templates::TemplateService> _templates;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::GuiSharedKeys>> _guiKeys;
    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _prefSettings;
    krel::weak_ptr<SmartLink::SmartLinkService> _smartLinks;

    Functions _functions;
    krel::shared_ptr<H2::Session> _session;
    krel::message::source _messages;
};

// Text forms of the log lines.
krel::string describeFunctionRequest(const Definitions::FunctionRequest& request);

} // namespace Rurezizer::Functions
