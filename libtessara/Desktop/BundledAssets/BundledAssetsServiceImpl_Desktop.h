// The bundled assets of the desktop: files below the path service's bundle folder (the folder of the
// running program), read and parsed at every request.
//
// A relative path is refused, before anything is opened, unless each of its segments is a valid file
// name other than "." and ".." and it has no root; a refusal is logged as a Warning "Bundled asset
// path refused" with the field "Path" (the relative path) and gives an absent result. The bundle
// folder is part of the installation, written by nobody but its installer, so its own links are
// followed as they are. Without a path service, or when the service knows no absolute bundle folder,
// every read is absent.
//
// Logging, all at level Warning: a file that readText cannot read, "Bundled JSON file does not exist"
// with "Path" = the full path; JSON that does not parse (or is followed by more than white space),
// "Failed to parse bundled JSON file" with "Path" = the relative path. readXml logs neither.
//
// The functions document may be taken from elsewhere for a run that brings its own buttons (a
// system test, a trial of a provisioning draft): with SOFTPHONE_FUNCTIONS_FILE=<absolute path> in the
// environment, functions() reads that file in place of the packaged one, and says so at Warning
// "Functions document taken from the environment" with "Path", so that no such run passes unnoticed.
// A relative path is refused (Warning "Functions document path refused", the packaged document is
// read); a file that cannot be read or parsed gives an absent result, logged as for any bundled JSON.
//
// Registration (ContextFree stage, platform step, by the SDK's and the desktop module's registrars):
// under BundledAssetsService. Dependency: Filesystem::PathService, held weakly.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/BundledAssets/Impl/BundledAssetsServiceImpl.h"

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer::BundledAssets {

class BundledAssetsServiceImpl_Desktop final : public BundledAssetsServiceImpl {
public:
    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // BundledAssetsService
    // Always absent: no desktop asset is kept apart from the others.
    krel::optional<krel::string> platformAsset(krel::array_const_ref<char> name) override;
    krel::optional<krel::json2::object> functions() override;

    // The environment variable that names a functions document to read in place of the packaged one.
    static constexpr const char* functionsVariable = "SOFTPHONE_FUNCTIONS_FILE";

    // BundledAssetsServiceImpl
    krel::optional<krel::string> readText(const krel::filesystem2::path& relative) override;
    krel::optional<krel::xml::tree> readXml(const krel::filesystem2::path& relative) override;
    krel::optional<krel::json2::object> readJson(const krel::filesystem2::path& relative) override;

private:
    // The full path of the asset; absent (and the refusal logged where it is the path's fault) when
    // the relative path may not be read or there is no bundle folder.
    krel::optional<krel::filesystem2::path> inBundle(const krel::filesystem2::path& relative) const;
    // The text parsed as one JSON value with nothing but white space after it; the failure logged
    // with the path it came from.
    static krel::optional<krel::json2::object> parseJson(const krel::string& text, const krel::string& where);

    krel::weak_ptr<Filesystem::PathService> _paths;
};

} // namespace Rurezizer::BundledAssets
