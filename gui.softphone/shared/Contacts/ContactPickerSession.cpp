/*
 * Keeps the contacts chosen in one picker and publishes a configuration to match them. The base
 * configuration is computed once and then left alone: a lock is derived from it and an unlock
 * returns to it, so narrowing does not accumulate. select checks the pattern, then the kind, and
 * only then adds the party and perhaps locks; deselect may lift the lock.
 */
#include "gui.softphone/shared/Contacts/ContactPickerSession.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include <re2/re2.h>

#include <string>

namespace Rurezizer::Contacts::ContactPicker {

namespace {

std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

bool allowedByRequest(const Config& base, const ContentFilter& type) {
    if (type == ContentFilter::CloudUsername())
        return isCloudUsernameAllowed(base);
    if (type == ContentFilter::Uri())
        return isUriAllowed(base);
    return false;
}

} // namespace

// _currentConfig is copied from _baseConfig, which relies on the header declaring _baseConfig
// first; members are initialised in declaration order.
Session::Session(const Request& request, const krel::array<EventHistory::StreamParty>& initialSelection,
                 const Environment& environment)
    : _request(request), _filterToSelectedType(request.filterToSelectedType),
      _baseConfig(makeConfig(request, environment)), _currentConfig(_baseConfig) {
    _producer.next(_currentConfig);
    // Duplicates collapse to their first occurrence, the same rule select keeps.
    for (const EventHistory::StreamParty& party : initialSelection)
        if (!isSelected(party))
            _selection.push_back(party);
    // Without the filter the initial kinds are not checked. With it, all are inferred before
    // lockToType runs, because the lock changes the answer: a party with both addresses may be
    // CloudUsername under the base but Uri once locked to Uri.
    if (_filterToSelectedType && !_selection.empty()) {
        const ContentFilter type = inferType(_selection[0], false, _currentConfig);
        if (!allowedByRequest(_baseConfig, type))
            throw krel::general_exception("Picker request invalid: Initial selection type is not allowed by request");
        for (const EventHistory::StreamParty& party : _selection)
            if (inferType(party, false, _currentConfig) != type)
                throw krel::general_exception("Picker request invalid: Mixed types with filter enabled");
        _lockedByInitialSelection = true;
        lockToType(type);
    } else {
        publish(_baseConfig);
    }
}

bool Session::isSelected(const EventHistory::StreamParty& party) const {
    for (const EventHistory::StreamParty& p : _selection)
        if (p == party)
            return true;
    return false;
}

bool Session::select(const EventHistory::StreamParty& party, bool manualEntry) {
    if (manualEntry && !_currentConfig.manualEntryPattern.empty()) {
        // Compiled for each attempt: the pattern is provisioned and may change between them.
        const std::string pattern = text(_currentConfig.manualEntryPattern.view());
        // Quiet stops RE2 from logging a bad pattern itself; the warning below reports it instead.
        const RE2 compiled(pattern, RE2::Quiet);
        if (!compiled.ok()) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("ContactPicker manual entry regex is invalid; allowing input");
                s.add_field("pattern", _currentConfig.manualEntryPattern);
                s.add_field("error", krel::string(krel::array_const_ref<char>(compiled.error().data(),
                                                                              static_cast<std::int32_t>(compiled.error().size()))));
            }
        } else if (!RE2::FullMatch(text(party.currentTransportUri.view()), compiled)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("ContactPicker manual entry rejected: input does not match validation pattern");
                s.add_field("pattern", _currentConfig.manualEntryPattern);
                s.add_field("input", party.currentTransportUri);
            }
            return false;
        }
    }
    // Judged by the configuration in force, so a lock counts: once locked to Uri, a contact with
    // both addresses is taken as Uri and accepted.
    const ContentFilter type = inferType(party, manualEntry, _currentConfig);
    if (!isTypeAllowed(_currentConfig, type)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("ContactPicker selection blocked: type not allowed by current config");
            s.add_field("requested_type", krel::string(type.to_string()));
            s.add_field("cloud_allowed", isCloudUsernameAllowed(_currentConfig) ? 1 : 0);
            s.add_field("uri_allowed", isUriAllowed(_currentConfig) ? 1 : 0);
            s.add_field("type_locked", _typeLocked ? 1 : 0);
        }
        return false;
    }
    // A party already chosen is not added twice, yet the call still succeeds.
    if (!isSelected(party))
        _selection.push_back(party);
    if (_filterToSelectedType && !_typeLocked)
        lockToType(type);
    return true;
}

void Session::deselect(const EventHistory::StreamParty& party) {
    // Counts down so that an erase does not shift entries still to be visited.
    for (std::int32_t i = _selection.size(); i-- > 0;)
        if (_selection[i] == party)
            _selection.erase(i, 1);
    // Only a lock made by select is lifted, and only once nothing is left. One set by the initial
    // selection outlasts even an emptied selection.
    if (_filterToSelectedType && !_lockedByInitialSelection && _selection.empty() && _typeLocked) {
        _typeLocked = false;
        publish(_baseConfig);
    }
}

// CloudUsername replaces the sources with ws, so they no longer count as defaults. Any other kind
// keeps the base's sources, and its default mark only if the base allowed Uri.
void Session::lockToType(const ContentFilter& type) {
    _typeLocked = true;
    Config locked = _baseConfig;
    locked.resultTypes.clear();
    locked.resultTypes.push_back(type);
    if (type == ContentFilter::CloudUsername()) {
        locked.allowedSources.clear();
        locked.allowedSources.push_back(ContactSourceType::ws());
        locked.defaultSources = false;
    } else {
        locked.defaultSources = _baseConfig.defaultSources && isUriAllowed(_baseConfig);
    }
    publish(std::move(locked));
}

// Stored before it is emitted, so currentConfig already returns the new value to a listener that
// asks during delivery.
void Session::publish(Config config) {
    _currentConfig = std::move(config);
    _producer.next(_currentConfig);
}

// Merging comes before the comparison. A lock and unlock within one turn then end in the value
// last delivered and are dropped; compared first, both would count as changes and a repeat would
// be delivered.
krel::belts::belt<Config> Session::config() const {
    return _producer.as_belt()
        .debounce(0, krel::time::duration(), krel::shared_ptr<krel::message::dispatcher>())
        .distinct_until_changed();
}

} // namespace Rurezizer::Contacts::ContactPicker
