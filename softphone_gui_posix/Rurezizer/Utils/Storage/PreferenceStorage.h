// The desktop storage over the SDK's preference keys, addressed by key name, for the settings
// screens: every write goes to the key at once.
//
// Types follow the key's type name: "string" is a text, "bool" a boolean, "int" an integer,
// "QKeySequence" a shortcut. value() is a boolean or an integer for those types and the key's text
// for every other. Reads: a key's current text; true for "1" or "on" in any letter case; a whole
// signed decimal number (cut to 32 bits), else 0.
// Writes: the value as text ("1"/"0" for booleans, decimal for integers), set on the key (which stores
// it when it differs and validates it as its type does); when that changed the key, the SDK's bus is
// told that settings changed. sync and clear do nothing: there is nothing pending.
//
// Every operation that takes a key raises krel::general_exception "Property named %{} not found!"
// for a name that no preference key has.
//
// storageUpdated is emitted whenever the SDK context reports that settings changed, from
// construction to destruction.
//
// Dependencies: PreferenceKeys::PrefKeySettingsService (the key registry, locked at each operation;
// without it every key is unknown), ContextCallbacksService and the SDK bus.
//
// Thread: the GUI thread, which runs the SDK's loop.
#pragma once

#include "Rurezizer/Utils/Storage/DesktopConfigurationStorage.h"

#include "krel_array_map.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <variant>
#include "shared/Context/ContextCallbacksService.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"

class PreferenceStorage : public DesktopConfigurationStorage {
    Q_OBJECT

public:
    PreferenceStorage();
    ~PreferenceStorage() override;

    // DesktopConfigurationStorage
    bool isString(krel::string_ref key) const override;
    bool isBool(krel::string_ref key) const override;
    bool isInt(krel::string_ref key) const override;
    bool isKeySequence(krel::string_ref key) const override;
    QVariant value(krel::string_ref key) const override;
    krel::string stringValue(krel::string_ref key) const override;
    bool boolValue(krel::string_ref key) const override;
    int intValue(krel::string_ref key) const override;
    void setIntValue(krel::string_ref key, int value) override;
    void setBoolValue(krel::string_ref key, bool value) override;
    void setStringValue(krel::string_ref key, krel::string_ref value) override;
    bool sync() override;
    void clear() override;

protected:
    // The key of that name; raises "Property named %{} not found!".
    ::PreferenceKeys::BasicKey& findProperty(krel::string_ref key) const;
    // Sets the key from the text and announces a change.
    void writeText(krel::string_ref key, krel::string_ref text);

private:
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _settings;
    Rurezizer::ContextCallbacksService::Handle _settingsChanged;
};

// The preference storage of the forms that save on demand: writes wait in memory, by key (the last
// write of a key wins, whatever its type), until sync writes each to its key in key order, as
// PreferenceStorage writes; a key that does not take the text keeps its value. Reads give the keys'
// stored values, not what is pending. clear drops what is pending, so that a form's cancelled edits
// never reach a later save; after a sync the values stay pending (a second sync writes them again).
class ManualSavePreferenceStorage final : public PreferenceStorage {
    Q_OBJECT

public:
    ManualSavePreferenceStorage();
    ~ManualSavePreferenceStorage() override;

    void setIntValue(krel::string_ref key, int value) override;
    void setBoolValue(krel::string_ref key, bool value) override;
    void setStringValue(krel::string_ref key, krel::string_ref value) override;
    // Raises for a pending key that names no preference key (the earlier ones are written).
    bool sync() override;
    void clear() override;

    std::int32_t pendingCount() const noexcept { return _pending.size(); }

private:
    using Pending = std::variant<krel::string, bool, std::int32_t>;

    krel::array_map<krel::string, Pending> _pending;
};
