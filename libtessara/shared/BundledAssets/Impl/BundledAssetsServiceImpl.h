// Which file each bundled asset is, and what it is read as; the platform supplies the three readers
// that turn a path relative to its bundle folder into text, an XML tree or a JSON value.
//
// Paths handed to the readers are relative, one segment per folder level ("homescreen" then
// "homescreen.json"). A platform's readers refuse any path that could leave the bundle folder.
//
// Not registered itself: the platform's subclass is (BundledAssetsServiceImpl_Desktop).
//
// Thread: the main thread.
#pragma once

#include "krel_filesystem_path.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace Rurezizer::BundledAssets {

class BundledAssetsServiceImpl : public BundledAssetsService {
public:
    // BundledAssetsService
    krel::optional<krel::xml::tree> accountDefaults() override;
    krel::optional<krel::xml::tree> gsmAccountDefaults() override;
    krel::optional<krel::xml::tree> initialScreen() override;
    krel::optional<krel::json2::object> homescreen() override;
    krel::optional<krel::xml::tree> bundledProvisioning() override;
    krel::optional<krel::string> bundledTheme() override;
    krel::optional<krel::xml::tree> tracking() override;
    krel::optional<krel::json2::object> functions() override;
    // Decoded as a baseline fragment named by the UTF-8 name; absent when the text cannot be read or
    // is not one JSON object.
    krel::optional<Translations::FragmentData> translations(krel::array_const_ref<char> name) override;

    // The whole file, bytes unchanged; absent when it cannot be read.
    virtual krel::optional<krel::string> readText(const krel::filesystem2::path& relative) = 0;
    // The file parsed as an XML document; absent when it cannot be read or is not well-formed.
    virtual krel::optional<krel::xml::tree> readXml(const krel::filesystem2::path& relative) = 0;
    // The file parsed as one JSON value; absent when it cannot be read or does not parse.
    virtual krel::optional<krel::json2::object> readJson(const krel::filesystem2::path& relative) = 0;

    // The XML document of the file at that (UTF-8) path; empty when it cannot be read or does not
    // parse. Nothing is logged.
    static krel::optional<krel::xml::tree> readAsset(krel::array_const_ref<char> path);
};

} // namespace Rurezizer::BundledAssets
