/*
 * Connects a callback to the keypad's provisioned slot buttons by subscribing to each entry the
 * call button service offers. The returned handles carry the subscriptions, so the caller keeps
 * them for as long as it wants updates.
 */
#include "Gui/Dialpad/DialKeypad_SlotButtons.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"

krel::array<krel::handle2> DialKeypad::observeKeypadSlotButtons(
    std::function<void(int, const krel::optional<Rurezizer::Functions::UI::Button>&)> show) {
    krel::array<krel::handle2> subscriptions;
    using Service = Rurezizer::Functions::UI::CallButtonService;
    const krel::shared_ptr<Service> buttons = Rurezizer::SdkServiceHolder::get<Service>().lock();
    if (!buttons)
        return subscriptions;
    try {
        auto slots = buttons->getKeypadButtons();
        for (const auto& entry : slots) {
            const int slot = entry.first.value();
            // Both captures are copies, since the callback can run after this function has
            // returned.
            subscriptions.push_back(entry.second.subscribe(
                [show, slot](const krel::optional<Rurezizer::Functions::UI::Button>& button) { show(slot, button); }));
        }
    } catch (const krel::exception& e) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("No provisioned buttons for the keypad");
            log.add_field("exception", e.to_string());
        }
    }
    // After an exception this still holds the slots subscribed before it.
    return subscriptions;
}
