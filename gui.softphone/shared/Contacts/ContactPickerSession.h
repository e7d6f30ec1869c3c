// One open contact picker: the contacts chosen so far and the configuration the picker screen must
// apply. A typed-in address must match the configuration's pattern as a whole (a pattern that does
// not compile lets input through, with a Warning); every choice must be of an allowed kind. With
// `filterToSelectedType` the picker narrows to the kind of the first contact accepted, and widens
// again when the last one is removed; narrowed by the initial selection it stays so.
//
// Errors: construction raises krel::general_exception "Picker request invalid: Initial selection
// type is not allowed by request" or "Picker request invalid: Mixed types with filter enabled".
//
// Thread: the main thread; `config` delivers through the main message loop.
#pragma once

#include "gui.softphone/shared/Contacts/ContactPicker.h"

#include "krel_belts.h"

namespace Rurezizer::Contacts::ContactPicker {

class Session {
public:
    Session(const Request& request, const krel::array<EventHistory::StreamParty>& initialSelection,
            const Environment& environment = defaultEnvironment());

    // True when the party is (or already was) selected. The selection limit is the screen's.
    bool select(const EventHistory::StreamParty& party, bool manualEntry);
    void deselect(const EventHistory::StreamParty& party);
    const krel::array<EventHistory::StreamParty>& selection() const noexcept { return _selection; }
    // The configuration in force first, then its changes: those of one turn of the main loop
    // delivered as one, the last, after the changing call has returned, and equal ones dropped.
    krel::belts::belt<Config> config() const;
    const Config& currentConfig() const noexcept { return _currentConfig; }

private:
    void lockToType(const ContentFilter& type);
    void publish(Config config);
    bool isSelected(const EventHistory::StreamParty& party) const;

    Request _request;
    bool _filterToSelectedType = false;
    bool _typeLocked = false;
    bool _lockedByInitialSelection = false;
    krel::array<EventHistory::StreamParty> _selection;
    Config _baseConfig;
    Config _currentConfig;
    krel::belts::stateful_producer<Config> _producer;
};

} // namespace Rurezizer::Contacts::ContactPicker
