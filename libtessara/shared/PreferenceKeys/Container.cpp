#include "shared/PreferenceKeys/Container.h"

#include "shared/PreferenceKeys/Key.h"

namespace PreferenceKeys {

Container::Container() = default;

Container::~Container() = default;

BasicKey* Container::findKey(krel::string_ref name) const {
    _owner.assert_current();
    BasicKey* const* found = _keys.find(name);
    return found ? *found : nullptr;
}

void Container::addKey(BasicKey& key) {
    _owner.assert_current();
    _keys.set(key.name(), &key);
}

void Container::clearChangedMarks() {
    _owner.assert_current();
    // A key's clearChanged may not add or remove keys, so the map is walked in place.
    for (const auto& entry : _keys)
        entry.second->clearChanged();
}

void Container::forEachKey(krel::callback<void(const BasicKey&)> visit) const {
    _owner.assert_current();
    const krel::callback<void(const BasicKey&)> taken = std::move(visit);
    for (const auto& entry : _keys)
        taken(*entry.second);
}

void Container::notifyKeyChanged(BasicKey& key) {
    _owner.assert_current();
    keyChanged(key);
    _changedKeyNames.next(key.name());
}

void Container::removeKey(const BasicKey& key) noexcept {
    _owner.assert_current();
    const std::int32_t index = _keys.index_of(key.name().view());
    if (index >= 0 && _keys.entry_at(index).second == &key)
        _keys.erase_at(index);
}

} // namespace PreferenceKeys
