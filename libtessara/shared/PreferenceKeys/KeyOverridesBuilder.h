// Default overrides for preference keys, collected while the SDK context starts (from the platform
// layer, then from the configuration's "prefKeys" element) and applied in one go: each override
// replaces the default text of the key of that name, through the key's own validation.
//
// Names are kept sorted byte-wise (a name that is a prefix of another comes first); setting a
// name again replaces its text, so the last setting wins.
//
// apply writes one Info entry "Overriding default prefkeys" with a field per override, named after
// the key. Secret values never reach it: "*****" stands in for a non-empty value of a secret-named
// key (passwords, tokens, PINs, client secrets; PreferenceKeys::isSecretKeyName) and of the OAuth
// registration keys ("globalPassword", "googleClientId", "googleClientSecret", "googleRedirectUrl",
// "office365ClientId", "office365RedirectUrl"). A name no key has gives a Warning "Key name not
// found" (field "name") and is skipped; the others still apply. The texts are wiped when the
// builder goes (krel arrays wipe their blocks when freed).
//
// Errors: apply without the settings service raises the service holder's error or
// "PreferenceKeys::PrefKeySettingsService not available"; nothing is applied then.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

#include <utility>

namespace PreferenceKeys {
class KeyRing;
}

namespace Rurezizer::PreferenceKeys {

class KeyOverridesBuilder {
public:
    using Entry = std::pair<krel::string, krel::string>;

    KeyOverridesBuilder();
    ~KeyOverridesBuilder();
    KeyOverridesBuilder(const KeyOverridesBuilder&) = delete;
    KeyOverridesBuilder& operator=(const KeyOverridesBuilder&) = delete;

    void set(krel::array_const_ref<char> name, krel::array_const_ref<char> defaultText);

    // In name order, one entry per name.
    const krel::array<Entry>& entries() const;

    // Applies every override to the keys of the settings object of the settings service.
    void apply() const;
    // The same over a given ring.
    void applyTo(::PreferenceKeys::KeyRing& ring) const;

    // Whether a value of the key of that name is logged as "*****".
    static bool isMaskedName(krel::array_const_ref<char> name) noexcept;

private:
    // Settings are appended and put in order when first read, so that a provisioned document with a
    // great many overrides costs a sort rather than an insertion each.
    void normalize() const;

    mutable krel::array<Entry> _entries;
    mutable bool _ordered = true;
};

} // namespace Rurezizer::PreferenceKeys
