#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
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
    _entries.push_back(Entry(krel::string(name), krel::string(defaultText)));
    _ordered = _entries.size() < 2;
}

const krel::array<KeyOverridesBuilder::Entry>& KeyOverridesBuilder::entries() const {
    normalize();
    return _entries;
}

void KeyOverridesBuilder::normalize() const {
    if (_ordered)
        return;
    // Stable, so that among equal names the last setting stays last and is the one kept.
    std::stable_sort(_entries.begin(), _entries.end(),
                     [](const Entry& a, const Entry& b) { return viewOf(a.first) < viewOf(b.first); });
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _entries.size(); ++i) {
        if (i + 1 < _entries.size() && viewOf(_entries[i].first) == viewOf(_entries[i + 1].first))
            continue;
        if (kept != i)
            _entries[kept] = std::move(_entries[i]);
        ++kept;
    }
    _entries.erase_back(_entries.size() - kept);
    _ordered = true;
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
    for (const Entry& override : entries()) {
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
