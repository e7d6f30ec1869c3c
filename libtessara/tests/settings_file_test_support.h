#pragma once
// The settings service over a settings file the test makes (and loads, or not) itself.
#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"

namespace settings_test {

class FileSettingsService final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    krel::shared_ptr<::PreferenceKeys::Settings> file;
    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return file->load(); }
    bool settingsLoaded() override { return file->isLoaded(); }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }
};

} // namespace settings_test
