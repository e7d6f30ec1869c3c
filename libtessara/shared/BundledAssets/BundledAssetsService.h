// Documents delivered with the application: the account definitions that new and stored accounts
// start from, the default provisioning and theme, the initial screen, the home-screen and function
// definitions, the tracking rules and the translation files.
//
// Every result is optional: an absent value means that this edition has no such asset or that it
// could not be read (nothing raises for a missing or malformed file). Each call reads the asset
// anew.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Translations/FragmentData.h"

namespace Rurezizer::BundledAssets {

// One form definition file that comes with the application: its name (UTF-8) and its parsed content.
struct FormFile {
    krel::string name;
    krel::json2::object content;
};

class BundledAssetsService : public virtual krel::service_base {
public:
    // "accountDefaults.xml" (SIP accounts).
    virtual krel::optional<krel::xml::tree> accountDefaults() = 0;
    // "gsmAccountDefaults.xml".
    virtual krel::optional<krel::xml::tree> gsmAccountDefaults() = 0;
    // "initialScreen.xml".
    virtual krel::optional<krel::xml::tree> initialScreen() = 0;
    // "homescreen.json" in the folder "homescreen".
    virtual krel::optional<krel::json2::object> homescreen() = 0;
    // "bundledProvisioning.xml": the provisioning the edition starts from.
    virtual krel::optional<krel::xml::tree> bundledProvisioning() = 0;
    // "bundledTheme.zip": the archive's bytes as they are.
    virtual krel::optional<krel::string> bundledTheme() = 0;
    // "tracking.xml".
    virtual krel::optional<krel::xml::tree> tracking() = 0;
    // "functions.json" in the folder "functions".
    virtual krel::optional<krel::json2::object> functions() = 0;
    // An asset only some platforms have, by name; the desktop has none.
    virtual krel::optional<krel::string> platformAsset(krel::array_const_ref<char> name) = 0;
    // The translation file of that name (a relative path, UTF-8) in the folder "translations", as a
    // baseline fragment: absent when the file is missing or is not one JSON object.
    virtual krel::optional<Translations::FragmentData> translations(krel::array_const_ref<char> name) = 0;
    // The form definition files that come with the application. The desktop ships none, and an edition
    // that has some overrides this.
    virtual krel::optional<krel::array<FormFile>> getFormFiles() { return nullptr; }
};

} // namespace Rurezizer::BundledAssets
