#include "shared/BundledAssets/Impl/BundledAssetsServiceImpl.h"

#include "krel_file_contents.h"

namespace Rurezizer::BundledAssets {

using krel::filesystem2::path;

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::accountDefaults() {
    return readXml(path("accountDefaults.xml"));
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::gsmAccountDefaults() {
    return readXml(path("gsmAccountDefaults.xml"));
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::initialScreen() {
    return readXml(path("initialScreen.xml"));
}

krel::optional<krel::json2::object> BundledAssetsServiceImpl::homescreen() {
    return readJson(path("homescreen") / "homescreen.json");
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::bundledProvisioning() {
    return readXml(path("bundledProvisioning.xml"));
}

krel::optional<krel::string> BundledAssetsServiceImpl::bundledTheme() {
    return readText(path("bundledTheme.zip"));
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::tracking() {
    return readXml(path("tracking.xml"));
}

krel::optional<krel::json2::object> BundledAssetsServiceImpl::functions() {
    return readJson(path("functions") / "functions.json");
}

krel::optional<Translations::FragmentData> BundledAssetsServiceImpl::translations(krel::array_const_ref<char> name) {
    // The name comes from settings the user or a provisioning server chose: it is parsed together
    // with its folder, so that every segment of it (an empty one from a leading "/", a "..") reaches
    // the reader, which refuses what would leave the bundle folder.
    krel::string relativeText("translations/");
    relativeText.append(name);
    const krel::optional<krel::string> text = readText(path(relativeText.view()));
    if (!text)
        return nullptr;
    return Translations::makeFragmentData(name, text->view(), true);
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::readAsset(krel::array_const_ref<char> path) {
    krel::string text;
    krel::xml::tree document;
    if (!krel::file_contents::load(path, text) || !document.parse(text.view()))
        return nullptr;
    return document;
}

} // namespace Rurezizer::BundledAssets
