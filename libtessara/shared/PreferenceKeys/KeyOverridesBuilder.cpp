#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <algorithm>

namespace Rurezizer::PreferenceKeys {

namespace {

// Not secrets by their names, but the OAuth client registration and the global password have always
// been kept out of this entry.
constexpr const char* alwaysMasked[] = {"globalPassword",   "googleClientId",    "googleClientSecret",
                                        "googleRedirectUrl", "office365ClientId", "office365RedirectUrl"};

// Secrets whose names carry none of the words isSecretKeyName looks for.
constexpr const char* unmarkedSecrets[] = {"sentryDsn"};

constexpr char maskText[] = "*****";

} // namespace

bool isMaskedOverrideName(krel::string_ref name, bool keyIsSecret) noexcept {
    if (keyIsSecret || ::PreferenceKeys::isSecretKeyName(name))
        return true;
    for (const char* fixed : alwaysMasked)
        if (name == krel::string_ref(fixed))
            return true;
    for (const char* fixed : unmarkedSecrets)
        if (name == krel::string_ref(fixed))
            return true;
    return false;
}

KeyOverridesBuilder::~KeyOverridesBuilder() {
    // The core library wipes every text block it frees; the texts go first so nothing outlives the
    // builder by accident of the member's order.
    _entries.clear();
}

void KeyOverridesBuilder::set(krel::string_ref name, krel::string_ref text) {
    // Binary search in byte order; a prefix sorts before the longer names it begins.
    std::int32_t low = 0;
    std::int32_t high = _entries.size();
    while (low < high) {
        const std::int32_t mid = low + (high - low) / 2;
        if (_entries[mid].name.view() < name)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < _entries.size() && _entries[low].name.view() == name) {
        _entries[low].text = text;
        return;
    }
    _entries.insert(low, Entry{krel::string(name), krel::string(text)});
}

void KeyOverridesBuilder::addFromConfiguration(const krel::xml::tree& configuration) {
    const std::int32_t index = configuration.find_node_index("prefKeys");
    if (index < 0)
        return;
    // A provisioned document may carry a great many overrides, in any order: inserting each in place
    // would move the whole list every time, so they are appended and put in order with one sort.
    const std::int32_t kept = _entries.size();
    for (const krel::xml::tree& prop : configuration.nodes[index].nodes)
        if (prop.name.view() == krel::string_ref("prop"))
            _entries.push_back(Entry{krel::string(prop.attributes.value_of("name").view()),
                                     krel::string(prop.attributes.value_of("default").view())});
    if (_entries.size() == kept)
        return;
    // Stable, so that among equal names the one set last stays last, and it is the one kept; the
    // entries already held come first and so lose to the document's.
    std::stable_sort(_entries.begin(), _entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name.view() < b.name.view(); });
    std::int32_t out = 0;
    for (std::int32_t i = 0; i < _entries.size(); ++i) {
        if (i + 1 < _entries.size() && _entries[i].name.view() == _entries[i + 1].name.view())
            continue;
        if (out != i)
            _entries[out] = std::move(_entries[i]);
        ++out;
    }
    _entries.erase_back(_entries.size() - out);
}

void KeyOverridesBuilder::apply(krel::location where) const {
    ::PreferenceKeys::Settings* settings = nullptr;
    {
        // Held only to reach the settings object, which the service keeps for the context's life.
        const krel::shared_ptr<PrefKeySettingsService> service = SdkServiceHolder::get<PrefKeySettingsService>(where).lock();
        if (!service)
            krel::raise(krel::runtime_exception("PreferenceKeys::PrefKeySettingsService not available"), where);
        settings = service->settings();
    }
    applyTo(*settings);
}

void KeyOverridesBuilder::applyTo(::PreferenceKeys::KeyRing& ring) const {
    auto info = krel::incident::log_info(KREL_LOCATION);
    info.message("Overriding default prefkeys");
    for (const Entry& e : _entries) {
        ::PreferenceKeys::BasicKey* key = ring.findKey(e.name.view());
        if (!key) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Key name not found");
                s.add_field("name", e.name.view());
            }
            continue;
        }
        const bool masked = !e.text.empty() && isMaskedOverrideName(e.name.view(), key->isSecret());
        if (masked)
            ::Security::SensitiveFieldsServiceImpl::instance().add(e.text.view());
        info.add_field(e.name.view(), masked ? krel::string_ref(maskText) : e.text.view());
        key->overrideDefault(e.text.view());
    }
}

} // namespace Rurezizer::PreferenceKeys
