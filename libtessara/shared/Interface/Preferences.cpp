#include "shared/Interface/Preferences.h"

#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

namespace Rurezizer {

Preferences::Preferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides)
    : _overrides(std::move(overrides)) {}

Preferences::~Preferences() = default;

} // namespace Rurezizer
