// The path service's roots on this system, from the XDG base directories (each variable used when it
// holds an absolute path, else its default below the home folder):
//   data             $XDG_DATA_HOME/<storage>/Data      (default $HOME/.local/share)   created
//   files            <data>/Shared/Files                                               created
//   cache            $XDG_CACHE_HOME/<storage>          (default $HOME/.cache)
//   temporary        $XDG_RUNTIME_DIR/<storage>         (no default: <cache>/Temp)     created
//   troubleshooting  $XDG_STATE_HOME/<storage>          (default $HOME/.local/state)   created
//   bundle           the folder of /proc/self/exe
//   platform data    the data root again
// Folders are created with mode 0700, all missing levels at once; a failure to create is not
// reported here (the caller's first file operation reports it). The home folder is $HOME when
// absolute, else the account's home; with neither, asking for a root below it raises
// krel::runtime_exception "No home folder for %{}" (the variable's name), since a relative root would
// put the user's data wherever the process happens to run.
//
// The platform hooks of PlatformPaths.h answer from one process-wide instance with the storage name
// "softphone" and the process environment.
//
// The desktop folders (PathService_Desktop) lie below these roots as PathServiceImpl_Desktop places
// them; the storage root is $XDG_DATA_HOME/<storage>, the folder that holds the data root.
//
// Registered by the SDK module under PathService_Posix, PathService_Desktop and PathService,
// context-free stage, in place of the shared PathServiceImpl. Thread: any; the configuration is fixed at
// construction.
#pragma once

#include "Desktop/Filesystem/PathServiceImpl_Desktop.h"
#include "shared/Filesystem/Posix/PathService_Posix.h"

#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem {

class PathServiceImpl_Posix : public PathServiceImpl_Desktop, public virtual PathService_Posix {
public:
    struct Config {
        // One folder name (no "/"), the application's storage name.
        krel::string storageName = "softphone";
        // The value of an environment variable, nothing when unset; empty: the process environment.
        krel::callback<krel::optional<krel::string>(const char*)> environment;
        // The running program's file; unset: /proc/self/exe.
        krel::optional<krel::filesystem2::path> executable;
    };

    // Raises krel::runtime_exception "Invalid storage name" for a storage name that is not one valid
    // folder name.
    PathServiceImpl_Posix();
    explicit PathServiceImpl_Posix(Config config);
    ~PathServiceImpl_Posix() override = default;

    // PathService (the roots; the shared class derives the rest from them)
    krel::filesystem2::path getBundlePath() override;
    krel::filesystem2::path getDataPath() override;
    krel::filesystem2::path getFilesPath() override;
    krel::filesystem2::path getCachePath() override;
    krel::filesystem2::path getTempPath() override;
    krel::filesystem2::path getTroubleshootingPath() override;
    krel::filesystem2::path getPlatformDataPath() override;

    // PathService_Posix
    krel::filesystem2::path storageRootPath() override;

    // The instance the platform hooks ask.
    static PathServiceImpl_Posix& processDefault();
    // Under PathService_Posix, PathService_Desktop and PathService, in the platform step of the
    // ContextFree stage.
    static void registerService(krel::service_collection& bundle);

private:
    krel::optional<krel::string> variable(const char* name) const;
    // $name when absolute, else the home folder with `fallback` appended.
    krel::filesystem2::path baseFolder(const char* name, krel::string_ref fallback) const;
    krel::filesystem2::path dataRoot() const;
    krel::filesystem2::path cacheRoot() const;

    Config _config;
};

} // namespace Rurezizer::Filesystem
