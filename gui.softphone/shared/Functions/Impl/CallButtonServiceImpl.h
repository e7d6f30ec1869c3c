// The call button service (UI/CallButtonService.h) over the function store, the condition engine,
// the scopes service and the functions service.
//
// A press of a slot button runs its function with the context "Internal" and keeps the
// invocation's handle until the invocation reports, so that a press started just before the screen
// closes still finishes. The callbacks reach that list through a weak reference: a button that
// outlives the service presses nothing.
//
// Logs go under "Functions": Warning "Scope is not valid" and "Button has no interaction" while a
// slot is rebuilt, Error "Required services not available" and Info "Button interaction condition
// evaluated" at a press, and the refusals of pressExportedButton.
//
// Registration: ContextBound, by the softphone GUI module's registrar, under CallButtonService.
// Dependencies (weak): StoreService, ConditionEngine, FunctionsService, ScopesService.
//
// Thread: the main thread.
#pragma once

#include <cstdint>

#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Conditions {
class ConditionEngine;
}
namespace Rurezizer::Scopes {
class ScopesService;
}

namespace Rurezizer::Functions {
class StoreService;
class FunctionsService;
} // namespace Rurezizer::Functions

namespace Rurezizer::Functions::UI {

class CallButtonServiceImpl final : public CallButtonService {
public:
    // The invocations that presses started and that have not reported yet.
    struct PressHandles {
        krel::array_map<std::int64_t, krel::handle2> pending;
        std::int64_t next = 0;
    };

    struct ExecutionContext {
        krel::weak_ptr<FunctionsService> functions;
        krel::weak_ptr<Conditions::ConditionEngine> conditionEngine;
        krel::weak_ptr<Scopes::ScopesService> scopes;
        krel::weak_ptr<PressHandles> handles;
    };

    static void registerService(krel::service_collection& bundle);

    CallButtonServiceImpl();
    ~CallButtonServiceImpl() override;

    // CallButtonService
    SlotButtons<CallScreenSlot> getCallScreenButtons(const Scopes::Types::CallScreenScope& scope) override;
    SlotButtons<KeypadSlot> getKeypadButtons() override;
    SlotButtons<HomeBarSlot> getHomeBarButtons(const krel::optional<Scopes::Text>& tabId) override;
    SlotButtons<AccountDetailsSlot> getAccountDetailsButtons(const krel::optional<Scopes::Text>& tabId) override;
    krel::belts::belt<krel::array<ScopedExportedButton>>
    getExportedButtons(const Definitions::Button::LocationSet& locations) override;
    krel::handle2 pressExportedButton(krel::string_ref buttonId, Definitions::Button::Interaction interaction,
                                      const Scopes::ResolvedScope& scope) override;

    // Presses whose invocation has not reported yet.
    std::int32_t pendingPressCount() const noexcept { return _handles->pending.size(); }

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    template <class Location, class Slot>
    SlotButtons<Slot> buttonsFor(const krel::optional<Scopes::ResolvedScope>& scope, std::int32_t slotCount);
    ExecutionContext executionContext() const;

    krel::weak_ptr<StoreService> _store;
    krel::weak_ptr<Conditions::ConditionEngine> _conditionEngine;
    krel::weak_ptr<FunctionsService> _functions;
    krel::weak_ptr<Scopes::ScopesService> _scopes;
    krel::shared_ptr<PressHandles> _handles;
};

} // namespace Rurezizer::Functions::UI
