// Rurezizer::Functions::UI::CallButtonService: the provisioned buttons of the call screen, the
// keypad, the home bar and the account details, slot by slot, and the exported buttons that web
// views list and press.
//
// A place's operation gives one belt per slot of the place, each carrying the button the slot shows
// now or nothing: among the definitions of that place and slot that run a function when pressed or
// long-pressed, in the store's order, the first whose condition holds in the place's scope. A slot
// follows the conditions and is rebuilt at every new array of definitions, when the scope is also
// checked again (a call screen whose group has ended shows nothing). A press evaluates the
// condition once more and then runs the function in the scope as it is at that moment.
//
// Thread: the main thread; belts deliver there.
#pragma once

#include "gui.softphone/shared/Functions/Definitions/Button.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

namespace Rurezizer::Functions::UI {

// One slot's button as a screen shows it; a callback is empty where the definition has no function
// for that interaction. Copies share nothing mutable.
struct Button {
    Styles::ButtonStyle style;
    krel::callback<void()> onPress;
    krel::callback<void()> onLongPress;
};

// An exported button with the resolved scope of the location it was matched to.
struct ScopedExportedButton {
    BoundExportedButton button;
    Scopes::ResolvedScope scope;

    // The same id, location, interactions and style (the scope plays no part).
    static bool same(const ScopedExportedButton& a, const ScopedExportedButton& b);
};

template <class Slot> using SlotButtons = krel::array_map<Slot, krel::belts::belt<krel::optional<Button>>>;

class CallButtonService : public virtual krel::service_base {
public:
    using CallScreenSlot = Definitions::Button::CallScreenSlot;
    using KeypadSlot = Definitions::Button::KeypadSlot;
    using HomeBarSlot = Definitions::Button::HomeBarSlot;
    using AccountDetailsSlot = Definitions::Button::AccountDetailsSlot;

    // Raise krel::runtime_exception "Failed to resolve scope for CallScreen buttons" ("... for Keypad
    // buttons") when the place's scope does not resolve.
    virtual SlotButtons<CallScreenSlot> getCallScreenButtons(const Scopes::Types::CallScreenScope& scope) = 0;
    virtual SlotButtons<KeypadSlot> getKeypadButtons() = 0;
    // Every slot empty when the home screen's scope does not resolve.
    virtual SlotButtons<HomeBarSlot> getHomeBarButtons(const krel::optional<Scopes::Text>& tabId) = 0;
    virtual SlotButtons<AccountDetailsSlot> getAccountDetailsButtons(const krel::optional<Scopes::Text>& tabId) = 0;

    // The exported buttons of the requested locations whose conditions hold, in the store's order,
    // without repeating an unchanged list. Locations whose scope does not resolve are left out.
    virtual krel::belts::belt<krel::array<ScopedExportedButton>>
    getExportedButtons(const Definitions::Button::LocationSet& locations) = 0;
    // Runs the interaction of the first definition with the id; the handle belongs to the caller.
    // Empty (and logged) when the scope is not valid, no definition has the id, it is not exported,
    // its condition fails or the interaction runs no function.
    [[nodiscard]] virtual krel::handle2 pressExportedButton(krel::string_ref buttonId,
                                                            Definitions::Button::Interaction interaction,
                                                            const Scopes::ResolvedScope& scope) = 0;
};

} // namespace Rurezizer::Functions::UI
