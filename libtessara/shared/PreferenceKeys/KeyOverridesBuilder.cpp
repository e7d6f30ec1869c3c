#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <string_view>

namespace Rurezizer::PreferenceKeys {

namespace {

std::string_view viewOf(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

constexpr std::string_view maskedNames[] = {
    "globalPassword",    "googleClientId",       "googleClientSecret",
    "googleRedirectUrl", "office365ClientId",    "office365RedirectUrl",
};

} // namespace

KeyOverridesBuilder::KeyOverridesBuilder() = default;
KeyOverridesBuilder::~KeyOverridesBuilder() = default;

void KeyOverridesBuilder::set(krel::array_const_ref<char> name, krel::array_const_ref<char> defaultText) {
    const std::string_view wanted = viewOf(name);
    std::int32_t at = 0;
    while (at < _entries.size() && viewOf(_entries[at].first) < wanted)
        ++at;
    if (at < _entries.size() && viewOf(_entries[at].first) == wanted) {
        _entries[at].second = krel::string(defaultText);
        return;
    }
    _entries.insert(at, Entry(krel::string(name), krel::string(defaultText)));
}

bool KeyOverridesBuilder::isMaskedName(krel::array_const_ref<char> name) noexcept {
    for (std::string_view masked : maskedNames)
        if (viewOf(name) == masked)
            return true;
    return ::PreferenceKeys::isSecretKeyName(name);
}

void KeyOverridesBuilder::apply() const {
    ::PreferenceKeys::Settings* settings = nullptr;
    {
        const auto service = SdkServiceHolder::get<PrefKeySettingsService>().lock();
        if (!service)
            krel::raise(krel::runtime_exception("PreferenceKeys::PrefKeySettingsService not available"), KREL_LOCATION);
        settings = service->settings();
    }
    applyTo(*settings);
}

void KeyOverridesBuilder::applyTo(::PreferenceKeys::KeyRing& ring) const {
    auto entry = krel::incident::log_info(KREL_LOCATION);
    if (entry)
        entry.message("Overriding default prefkeys");
    for (const Entry& override : _entries) {
        ::PreferenceKeys::BasicKey* key = ring.findKey(override.first);
        if (!key) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Key name not found");
                s.add_field("name", override.first);
            }
            continue;
        }
        const bool masked = !override.second.empty() && (isMaskedName(override.first) || key->isSecret());
        if (entry)
            entry.add_field(override.first, masked ? krel::string("*****") : override.second);
        key->overrideDefault(override.second);
    }
}

} // namespace Rurezizer::PreferenceKeys
