// Default overrides of preference keys, collected while the SDK context starts (from the platform
// layer and from the configuration's "prefKeys" element) and applied in one step that logs them.
//
// The log entry "Overriding default prefkeys" carries one field per override, named after the key.
// Values of keys that hold secrets never reach it: the fixed names of the OAuth client registration
// and the global password, every key whose name marks a secret (PreferenceKeys::isSecretKeyName: the
// passwords, tokens, client secrets, "localPelsoCommProtectionKey", "webAccessPIN"), every key that
// says it is secret, and "sentryDsn" (a DSN embeds the project's key) log "*****", and their texts join
// the process's sensitive-fields list so that every sink masks them wherever else they turn up.
//
// Thread: the SDK's main thread, like the context.
#pragma once

#include "krel_array.h"
#include "krel_location.h"
#include "krel_noncopyable.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include <utility>

namespace PreferenceKeys {
class KeyRing;
}

namespace Rurezizer::PreferenceKeys {

// Whether an override of the key logs "*****" in place of a non-empty value.
bool isMaskedOverrideName(krel::string_ref name, bool keyIsSecret = false) noexcept;

class KeyOverridesBuilder : krel::noncopyable {
public:
    struct Entry {
        krel::string name;
        krel::string text;
    };

    KeyOverridesBuilder() = default;
    // Wipes every name and text: some are secrets.
    ~KeyOverridesBuilder();

    // Sets the default text of the name; a name given again keeps its place and takes the new text.
    void set(krel::string_ref name, krel::string_ref text);
    // Every "prop" child of the configuration root's "prefKeys" element, in document order: its
    // attribute "name" gets its attribute "default" (a missing attribute reads as empty). Other
    // children are ignored.
    void addFromConfiguration(const krel::xml::tree& configuration);

    // In ascending byte order of the names (a name before every longer name it begins).
    krel::array_const_ref<Entry> entries() const noexcept { return _entries.view(); }

    // Applies every override to the keys of the settings object of the registered
    // PrefKeySettingsService. Raises krel::runtime_exception "PreferenceKeys::PrefKeySettingsService
    // not available" (nothing applied) when there is none.
    void apply(krel::location where = krel::location::current()) const;
    // The same on a given ring: one Info entry "Overriding default prefkeys" listing every override
    // that names a key; one Warning "Key name not found" (field "name") for each that does not, which
    // is skipped. A text the key's validator refuses is logged by the key and not applied.
    void applyTo(::PreferenceKeys::KeyRing& ring) const;

private:
    krel::array<Entry> _entries;
};

} // namespace Rurezizer::PreferenceKeys
