// The one way into the settings file (settings.sxml). The settings object is made on the first call of
// settings, when an old plain settings.xml is also taken over; the SDK context then loads it once and
// hands it a document waiting from a backup restore. The key-set services take the object as the ring
// of their keys.
//
// Thread: the SDK's main thread; no lock.
#pragma once

#include "krel_service_locator.h"
#include "krel_xml_tree.h"

namespace PreferenceKeys {
class AccountStateOwner;
class Settings;
} // namespace PreferenceKeys

namespace Rurezizer::PreferenceKeys {

class PrefKeySettingsService : public virtual krel::service_base {
public:
    // The settings object, created on the first call; never null once it has returned. Raises when it
    // cannot be made (the path service is gone) or the key store fails while an old file is taken over.
    virtual ::PreferenceKeys::Settings* settings() = 0;
    // The account-list part of settings().
    virtual ::PreferenceKeys::AccountStateOwner* accountStateOwner() = 0;
    // The last load found no file and started afresh. False before settings() has run.
    virtual bool settingsCreated() = 0;
    // Loads the file (creating the settings object first when needed): true when the document is usable.
    // A file that exists but cannot be read, decrypted or parsed gives false and is kept as it is; the
    // start must not go on then. Key store failures raise.
    virtual bool loadSettings() = 0;
    // The document is loaded; false while no settings object exists.
    virtual bool settingsLoaded() = 0;
    // Replaces the settings with a restored document and saves them (onlyAsk true: true, and nothing
    // happens). False when there is no settings object, or the document could not be installed or
    // saved.
    virtual bool restoreSettings(const krel::xml::tree& document, bool onlyAsk) = 0;
};

} // namespace Rurezizer::PreferenceKeys
