#include "gui.softphone/shared/Functions/Impl/CallButtonServiceImpl.h"

#include <variant>

#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/FunctionsService.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"

namespace Rurezizer::Functions::UI {

namespace {

using Definitions::FunctionRequest;
using Definitions::InvocationContext;
using DefinitionButton = Definitions::Button;
using Interaction = DefinitionButton::Interaction;
using Definitions = krel::array<DefinitionButton>;
using SlotBelt = krel::belts::belt<krel::optional<Button>>;

template <class T> void resolveOptional(const krel::service_resolver* resolver, krel::weak_ptr<T>& into) {
    try {
        into = resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        // What needs it logs its absence when used.
    }
}

krel::string scopeText(const Scopes::ResolvedScope& scope) {
    krel::string text;
    Scopes::ResolvedScope::format(text, scope, {});
    return text;
}

krel::string scopeText(const Scopes::Scope& scope) {
    krel::string text;
    Scopes::Scope::format(text, scope, {});
    return text;
}

const krel::optional<FunctionRequest>* requestOf(const DefinitionButton& definition, Interaction interaction) {
    const krel::optional<FunctionRequest>* found = definition.interactions.find(interaction);
    return found && *found ? found : nullptr;
}

struct InteractionDescriptor {
    krel::string buttonId;
    Interaction interaction;
    krel::json2::dictionary condition;
};

krel::callback<void()> interactionCallback(const Scopes::Scope& scope, InteractionDescriptor descriptor,
                                           FunctionRequest request,
                                           const CallButtonServiceImpl::ExecutionContext& context) {
    return krel::callback<void()>([scope, descriptor = std::move(descriptor), request = std::move(request),
                                   context]() {
        const auto engine = context.conditionEngine.lock();
        const auto functions = context.functions.lock();
        const auto scopes = context.scopes.lock();
        const auto handles = context.handles.lock();
        if (!engine || !functions || !scopes || !handles) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION)) {
                log.message("Required services not available");
                log.add_field("buttonId", descriptor.buttonId);
                log.add_field("interaction", descriptor.interaction.to_string());
            }
            return;
        }
        if (!scopes->isScopeValid(scope)) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION)) {
                log.message("Scope is not valid");
                log.add_field("buttonId", descriptor.buttonId);
                log.add_field("interaction", descriptor.interaction.to_string());
                log.add_field("scope", scopeText(scope));
            }
            return;
        }
        const krel::optional<Scopes::ResolvedScope> resolved = scopes->resolveScope(scope);
        if (!resolved)
            return;
        const bool passes = engine->evaluateCondition(Conditions::Condition(descriptor.condition), *resolved);
        if (auto log = functionsLogScope.log_info(KREL_LOCATION)) {
            log.message("Button interaction condition evaluated");
            log.add_field("buttonId", descriptor.buttonId);
            log.add_field("interaction", descriptor.interaction.to_string());
            log.add_field("passesCondition", krel::string_ref(passes ? "1" : "0"));
        }
        if (!passes)
            return;
        const std::int64_t id = handles->next++;
        // The entry goes when the invocation reports: the list holds only what still runs.
        krel::handle2 invocation = functions->invokeFunction(
            *resolved, request, InvocationContext::Internal(),
            FunctionsService::Completion([weak = krel::weak_ptr<CallButtonServiceImpl::PressHandles>(handles), id](bool) {
                if (const auto alive = weak.lock())
                    alive->pending.erase(id);
            }));
        if (invocation)
            handles->pending.set(id, std::move(invocation));
    });
}

Button buttonOf(const DefinitionButton& definition, const Scopes::Scope& scope,
                const CallButtonServiceImpl::ExecutionContext& context) {
    Button button;
    button.style = definition.style;
    if (const auto* press = requestOf(definition, Interaction::press()))
        button.onPress = interactionCallback(scope, {definition.id, Interaction::press(), definition.condition},
                                             **press, context);
    if (const auto* longPress = requestOf(definition, Interaction::longPress()))
        button.onLongPress = interactionCallback(
            scope, {definition.id, Interaction::longPress(), definition.condition}, **longPress, context);
    return button;
}

SlotBelt evaluateButtonCondition(const krel::json2::dictionary& condition, const Scopes::ResolvedScope& scope,
                                 Button button, const krel::weak_ptr<Conditions::ConditionEngine>& weakEngine) {
    const auto engine = weakEngine.lock();
    if (!engine) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION))
            log.message("ConditionEngine not available");
        return krel::belts::just(krel::optional<Button>());
    }
    return engine->evaluateConditionOnBelt(Conditions::Condition(condition), scope)
        .map([button = std::move(button)](bool holds) { return holds ? krel::optional<Button>(button) : krel::optional<Button>(); });
}

SlotBelt handleMatchingButtons(const krel::array<SlotBelt>& candidates) {
    if (candidates.empty())
        return krel::belts::just(krel::optional<Button>());
    if (candidates.size() == 1)
        return candidates[0];
    return krel::belts::combine_latest(candidates, [](const krel::array<krel::optional<Button>>& values) {
        for (const krel::optional<Button>& value : values)
            if (value)
                return value;
        return krel::optional<Button>();
    });
}

template <class Location, class Slot>
SlotBelt buttonOnBeltForSlot(const Scopes::ResolvedScope& scope, Slot slot,
                             const krel::belts::belt<Definitions>& definitions,
                             const CallButtonServiceImpl::ExecutionContext& context) {
    return krel::belts::switch_on_next(definitions.map([scope, slot, context](const Definitions& all) -> SlotBelt {
        const auto scopes = context.scopes.lock();
        if (!scopes) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION))
                log.message("ScopeUtilsService not available");
            return krel::belts::just(krel::optional<Button>());
        }
        if (!scopes->isScopeValid(scope)) {
            if (auto log = functionsLogScope.log_warning(KREL_LOCATION)) {
                log.message("Scope is not valid");
                log.add_field("scope", scopeText(scope));
            }
            return krel::belts::just(krel::optional<Button>());
        }
        krel::array<SlotBelt> candidates;
        for (const DefinitionButton& definition : all) {
            const Location* location = std::get_if<Location>(&definition.location);
            if (!location || !(location->slot == slot))
                continue;
            if (!requestOf(definition, Interaction::press()) && !requestOf(definition, Interaction::longPress())) {
                if (auto log = functionsLogScope.log_warning(KREL_LOCATION)) {
                    log.message("Button has no interaction");
                    log.add_field("buttonId", definition.id);
                    log.add_field("slot", slot.to_string());
                }
                continue;
            }
            candidates.push_back(evaluateButtonCondition(definition.condition, scope,
                                                         buttonOf(definition, scope.scope, context),
                                                         context.conditionEngine));
        }
        return handleMatchingButtons(candidates);
    }));
}

// The location type a definition's location stands for (the alternative's index).
DefinitionButton::LocationType locationTypeOf(const DefinitionButton& definition) {
    return DefinitionButton::LocationType(static_cast<std::int32_t>(definition.location.index()));
}

} // namespace

bool ScopedExportedButton::same(const ScopedExportedButton& a, const ScopedExportedButton& b) {
    // Compared member by member, the style by its JSON form.
    const BoundExportedButton& x = a.button;
    const BoundExportedButton& y = b.button;
    if (x.id.view() != y.id.view() || x.location.index() != y.location.index())
        return false;
    if (x.interactions.size() != y.interactions.size())
        return false;
    for (std::int32_t i = 0; i < x.interactions.size(); ++i)
        if (x.interactions[i].value() != y.interactions[i].value())
            return false;
    const auto json = [](const BoundExportedButton& button) {
        krel::json2::object value;
        button.toJson(value);
        krel::string text;
        krel::json2::format_value(text, value, {});
        return text;
    };
    return json(x).view() == json(y).view();
}

void CallButtonServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CallButtonServiceImpl, CallButtonService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CallButtonServiceImpl>()); }));
}

CallButtonServiceImpl::CallButtonServiceImpl() : _handles(krel::make_shared<PressHandles>()) {}

CallButtonServiceImpl::~CallButtonServiceImpl() {
    // Whatever presses still run is cancelled with the service, the last first.
    krel::shared_ptr<PressHandles> handles = std::move(_handles);
    while (handles && !handles->pending.empty()) {
        krel::handle2 last = std::move(handles->pending.entry_at(handles->pending.size() - 1).second);
        handles->pending.erase_at(handles->pending.size() - 1);
        last.reset();
    }
}

void CallButtonServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    resolveOptional(resolver, _store);
    resolveOptional(resolver, _conditionEngine);
    resolveOptional(resolver, _functions);
    resolveOptional(resolver, _scopes);
}

CallButtonServiceImpl::ExecutionContext CallButtonServiceImpl::executionContext() const {
    return ExecutionContext{_functions, _conditionEngine, _scopes, krel::weak_ptr<PressHandles>(_handles)};
}

template <class Location, class Slot>
SlotButtons<Slot> CallButtonServiceImpl::buttonsFor(const krel::optional<Scopes::ResolvedScope>& scope,
                                                    std::int32_t slotCount) {
    SlotButtons<Slot> buttons;
    const auto store = _store.lock();
    if (!scope || !store) {
        if (!store) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION))
                log.message("StoreService not available");
        }
        for (std::int32_t i = 0; i < slotCount; ++i)
            buttons.set(Slot(i), krel::belts::just(krel::optional<Button>()));
        return buttons;
    }
    const krel::belts::belt<Definitions> definitions = store->getAllButtonDefinitions();
    const ExecutionContext context = executionContext();
    for (std::int32_t i = 0; i < slotCount; ++i)
        buttons.set(Slot(i), buttonOnBeltForSlot<Location>(*scope, Slot(i), definitions, context));
    return buttons;
}

namespace {
krel::optional<Scopes::ResolvedScope> resolveWith(const krel::weak_ptr<Scopes::ScopesService>& weak,
                                                   Scopes::Scope::Data data) {
    const auto scopes = weak.lock();
    if (!scopes)
        return {};
    return scopes->resolveScope(Scopes::Scope{std::move(data), {}});
}
} // namespace

SlotButtons<CallButtonService::CallScreenSlot>
CallButtonServiceImpl::getCallScreenButtons(const Scopes::Types::CallScreenScope& scope) {
    krel::optional<Scopes::ResolvedScope> resolved = resolveWith(_scopes, Scopes::Scope::Data(scope));
    if (!resolved)
        krel::raise(krel::runtime_exception("Failed to resolve scope for CallScreen buttons"), KREL_LOCATION);
    return buttonsFor<DefinitionButton::CallScreenLocation, CallScreenSlot>(resolved, 6);
}

SlotButtons<CallButtonService::KeypadSlot> CallButtonServiceImpl::getKeypadButtons() {
    krel::optional<Scopes::ResolvedScope> resolved =
        resolveWith(_scopes, Scopes::Scope::Data(Scopes::Types::KeypadScope{}));
    if (!resolved)
        krel::raise(krel::runtime_exception("Failed to resolve scope for Keypad buttons"), KREL_LOCATION);
    return buttonsFor<DefinitionButton::KeypadLocation, KeypadSlot>(resolved, 3);
}

SlotButtons<CallButtonService::HomeBarSlot>
CallButtonServiceImpl::getHomeBarButtons(const krel::optional<Scopes::Text>& tabId) {
    return buttonsFor<DefinitionButton::HomeBarLocation, HomeBarSlot>(
        resolveWith(_scopes, Scopes::Scope::Data(Scopes::Types::HomeScreenScope{tabId})), 2);
}

SlotButtons<CallButtonService::AccountDetailsSlot>
CallButtonServiceImpl::getAccountDetailsButtons(const krel::optional<Scopes::Text>& tabId) {
    return buttonsFor<DefinitionButton::AccountDetailsLocation, AccountDetailsSlot>(
        resolveWith(_scopes, Scopes::Scope::Data(Scopes::Types::HomeScreenScope{tabId})), 5);
}

krel::belts::belt<krel::array<ScopedExportedButton>>
CallButtonServiceImpl::getExportedButtons(const DefinitionButton::LocationSet& locations) {
    using List = krel::array<ScopedExportedButton>;
    const auto scopes = _scopes.lock();
    const auto store = _store.lock();
    const auto engine = _conditionEngine.lock();
    if (!scopes || !store || !engine) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION))
            log.message("Required services not available");
        return krel::belts::just(List());
    }
    krel::array_map<DefinitionButton::LocationType, Scopes::ResolvedScope> resolved;
    for (std::int32_t type = 0; type < 6; ++type) {
        const DefinitionButton::LocationType locationType(type);
        if (krel::optional<Scopes::Scope::Data> data = Scopes::scopeOf(locations, locationType)) {
            if (krel::optional<Scopes::ResolvedScope> scope = scopes->resolveScope(Scopes::Scope{std::move(*data), {}}))
                resolved.set(locationType, std::move(*scope));
        }
    }
    return krel::belts::switch_on_next(
               store->getAllButtonDefinitions().map([resolved, scopes, engine](const Definitions& all)
                                                       -> krel::belts::belt<List> {
                   krel::array_map<DefinitionButton::LocationType, Scopes::ResolvedScope> valid;
                   for (const auto& entry : resolved)
                       if (scopes->isScopeValid(entry.second))
                           valid.set(entry.first, entry.second);
                   if (valid.empty())
                       return krel::belts::just(List());
                   krel::array<krel::belts::belt<krel::optional<ScopedExportedButton>>> candidates;
                   for (const DefinitionButton& definition : all) {
                       if (!definition.exported)
                           continue;
                       if (!requestOf(definition, Interaction::press()) &&
                           !requestOf(definition, Interaction::longPress()))
                           continue;
                       const Scopes::ResolvedScope* scope = valid.find(locationTypeOf(definition));
                       if (!scope)
                           continue;
                       candidates.push_back(
                           engine->evaluateConditionOnBelt(Conditions::Condition(definition.condition), *scope)
                               .map([definition, scope = *scope](bool holds) -> krel::optional<ScopedExportedButton> {
                                   if (!holds)
                                       return {};
                                   krel::optional<BoundExportedButton> exported = toExportedButton(definition);
                                   if (!exported)
                                       return {};
                                   return ScopedExportedButton{std::move(*exported), scope};
                               }));
                   }
                   if (candidates.empty())
                       return krel::belts::just(List());
                   return krel::belts::combine_latest(
                       candidates, [](const krel::array<krel::optional<ScopedExportedButton>>& values) {
                           List present;
                           for (const auto& value : values)
                               if (value)
                                   present.push_back(*value);
                           return present;
                       });
               }))
        .distinct_until_changed([](const krel::array<ScopedExportedButton>& a, const krel::array<ScopedExportedButton>& b) {
            if (a.size() != b.size())
                return false;
            for (std::int32_t i = 0; i < a.size(); ++i)
                if (!ScopedExportedButton::same(a[i], b[i]))
                    return false;
            return true;
        });
}

krel::handle2 CallButtonServiceImpl::pressExportedButton(krel::string_ref buttonId, Interaction interaction,
                                                         const Scopes::ResolvedScope& scope) {
    const auto refuse = [&](krel::incident::hidden::log log, krel::string_ref message) {
        if (log) {
            log.message(message);
            log.add_field("buttonId", buttonId);
            log.add_field("interaction", interaction.to_string());
        }
        return krel::handle2();
    };
    const auto scopes = _scopes.lock();
    const auto store = _store.lock();
    const auto engine = _conditionEngine.lock();
    const auto functions = _functions.lock();
    if (!scopes || !store || !engine || !functions)
        return refuse(functionsLogScope.log_error(KREL_LOCATION), "Required services not available");
    if (!scopes->isScopeValid(scope)) {
        krel::incident::hidden::log log = functionsLogScope.log_error(KREL_LOCATION);
        if (log)
            log.add_field("scope", scopeText(scope));
        return refuse(std::move(log), "Scope is not valid");
    }
    krel::optional<Definitions> current;
    {
        krel::handle2 once = store->getAllButtonDefinitions().subscribe([&](const Definitions& all) { current = all; });
    }
    if (!current || current->empty())
        return refuse(functionsLogScope.log_error(KREL_LOCATION), "No buttons available");
    const DefinitionButton* found = nullptr;
    for (const DefinitionButton& definition : *current) {
        if (definition.id.view() == buttonId) {
            found = &definition;
            break;
        }
    }
    if (!found)
        return refuse(functionsLogScope.log_error(KREL_LOCATION), "Button not found");
    if (!found->exported)
        return refuse(functionsLogScope.log_error(KREL_LOCATION), "Button is not exported");
    if (!engine->evaluateCondition(Conditions::Condition(found->condition), scope))
        return refuse(functionsLogScope.log_info(KREL_LOCATION), "Button condition failed");
    const krel::optional<FunctionRequest>* request = requestOf(*found, interaction);
    if (!request)
        return refuse(functionsLogScope.log_error(KREL_LOCATION), "Button interaction has no function request");
    return functions->invokeFunction(scope, **request, InvocationContext::Internal(), FunctionsService::Completion());
}

} // namespace Rurezizer::Functions::UI
