#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"

#include "shared/Filesystem/PlatformPaths.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_folder.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace Rurezizer::Filesystem {

using krel::filesystem2::path;

namespace {

bool isAbsolute(const krel::optional<krel::string>& text) {
    return text && !text->empty() && (*text)[0] == '/';
}

krel::optional<krel::string> accountHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    krel::array<char> buffer;
    buffer.resize(size > 0 && size < 1 << 20 ? static_cast<std::int32_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), static_cast<std::size_t>(buffer.size()), &found) != 0 ||
        !found || !found->pw_dir || found->pw_dir[0] != '/')
        return nullptr;
    return krel::string(found->pw_dir);
}

// Creation failures are left to the caller's first use of the folder, which reports them with the
// operation that needed it.
path created(path p) {
    // Every location below the data root asks for it, so the common case (it exists) costs one stat.
    if (krel::filesystem2::get_kind(p.to_string()) != krel::filesystem2::kind::folder)
        (void)krel::filesystem2::create_directories(p);
    return p;
}

} // namespace

PathServiceImpl_Posix::PathServiceImpl_Posix() : PathServiceImpl_Posix(Config{}) {}

PathServiceImpl_Posix::PathServiceImpl_Posix(Config config) : _config(std::move(config)) {
    if (!krel::filesystem2::is_valid_name(_config.storageName) || _config.storageName == krel::string_ref(".") ||
        _config.storageName == krel::string_ref(".."))
        krel::raise(krel::runtime_exception("Invalid storage name"), KREL_LOCATION);
}

krel::optional<krel::string> PathServiceImpl_Posix::variable(const char* name) const {
    if (_config.environment)
        return _config.environment(name);
    const char* value = std::getenv(name);
    if (!value)
        return nullptr;
    return krel::string(value);
}

path PathServiceImpl_Posix::baseFolder(const char* name, krel::string_ref fallback) const {
    krel::optional<krel::string> value = variable(name);
    if (isAbsolute(value))
        return path(*value);
    krel::optional<krel::string> home = variable("HOME");
    if (!isAbsolute(home))
        home = accountHome();
    if (!isAbsolute(home))
        krel::raise(krel::runtime_exception(krel::string::format("No home folder for %{}", name)), KREL_LOCATION);
    krel::string text = std::move(*home);
    text.append(fallback);
    return path(text);
}

path PathServiceImpl_Posix::dataRoot() const {
    return baseFolder("XDG_DATA_HOME", "/.local/share") / _config.storageName / "Data";
}

path PathServiceImpl_Posix::storageRootPath() {
    return baseFolder("XDG_DATA_HOME", "/.local/share") / _config.storageName;
}

path PathServiceImpl_Posix::cacheRoot() const {
    return baseFolder("XDG_CACHE_HOME", "/.cache") / _config.storageName;
}

path PathServiceImpl_Posix::getBundlePath() {
    path program;
    if (_config.executable) {
        program = *_config.executable;
    } else {
        krel::array<char> buffer;
        buffer.resize(4096);
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), static_cast<std::size_t>(buffer.size()));
        if (n <= 0 || n >= buffer.size())
            return {};
        program = path(krel::string_ref(buffer.data(), static_cast<std::int32_t>(n)));
    }
    if (program.segment_count() > 0)
        program.pop_segment();
    return program;
}

path PathServiceImpl_Posix::getDataPath() {
    return created(dataRoot());
}

path PathServiceImpl_Posix::getFilesPath() {
    return created(getDataPath() / "Shared" / "Files");
}

path PathServiceImpl_Posix::getCachePath() {
    return cacheRoot();
}

path PathServiceImpl_Posix::getTempPath() {
    // The runtime folder is the user's own tmpfs; without one, a folder below the cache keeps the
    // files private instead of falling back to the shared /tmp.
    krel::optional<krel::string> runtime = variable("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime))
        return created(path(*runtime) / _config.storageName);
    return created(cacheRoot() / "Temp");
}

path PathServiceImpl_Posix::getTroubleshootingPath() {
    return created(baseFolder("XDG_STATE_HOME", "/.local/state") / _config.storageName);
}

path PathServiceImpl_Posix::getPlatformDataPath() {
    return getDataPath();
}

PathServiceImpl_Posix& PathServiceImpl_Posix::processDefault() {
    static PathServiceImpl_Posix instance;
    return instance;
}

path platformBundlePath() {
    return PathServiceImpl_Posix::processDefault().getBundlePath();
}
path platformDataPath() {
    return PathServiceImpl_Posix::processDefault().getDataPath();
}
path platformFilesPath() {
    return PathServiceImpl_Posix::processDefault().getFilesPath();
}
path platformCachePath() {
    return PathServiceImpl_Posix::processDefault().getCachePath();
}
path platformTempPath() {
    return PathServiceImpl_Posix::processDefault().getTempPath();
}
path platformTroubleshootingPath() {
    return PathServiceImpl_Posix::processDefault().getTroubleshootingPath();
}
path platformDiagnosticsPath() {
    return PathServiceImpl_Posix::processDefault().getTroubleshootingPath();
}
path platformSecondaryDataPath() {
    return PathServiceImpl_Posix::processDefault().getPlatformDataPath();
}
path platformSharedPath() {
    return PathServiceImpl_Posix::processDefault().sharedPath();
}
path platformLogsPath() {
    return PathServiceImpl_Posix::processDefault().logsPath();
}
path platformContactsPath() {
    return PathServiceImpl_Posix::processDefault().getDataPath();
}

void PathServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PathServiceImpl_Posix, PathService_Posix,
                                                           PathService_Desktop, PathService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PathServiceImpl_Posix>()); }));
}

} // namespace Rurezizer::Filesystem
