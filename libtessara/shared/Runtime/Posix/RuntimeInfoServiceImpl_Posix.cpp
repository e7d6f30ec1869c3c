#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"

#include "krel_file_contents.h"
#include "krel_hash_computer.h"
#include "krel_hex.h"
#include "krel_random_string.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Rurezizer::Runtime {

namespace {

krel::string textOf(const char* s) {
    return krel::string(krel::array_const_ref<char>(s, static_cast<std::int32_t>(std::strlen(s))));
}

// The last component of the executable's path; an unreadable link (no /proc) leaves the name empty
// rather than inventing one.
krel::string executableName() {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return textOf(slash ? slash + 1 : target);
}

} // namespace

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix()
    : RuntimeInfoServiceImpl_Posix(krel::filesystem2::path(), textOf("/etc/machine-id")) {
    _dataFolder.reset();
}

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix(krel::filesystem2::path dataFolder, krel::string machineIdFile)
    : _dataFolder(std::move(dataFolder)), _machineIdFile(std::move(machineIdFile)), _appName(executableName()) {
    utsname system{};
    if (::uname(&system) == 0) {
        _platformVersion = textOf(system.release);
        _cpuArchitecture = textOf(system.machine);
    }
}

RuntimeInfoServiceImpl_Posix::~RuntimeInfoServiceImpl_Posix() = default;

void RuntimeInfoServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<RuntimeInfoServiceImpl_Posix, RuntimeInfoService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<RuntimeInfoServiceImpl_Posix>());
        }));
}

krel::string RuntimeInfoServiceImpl_Posix::getAppName() {
    return _appName;
}

krel::string RuntimeInfoServiceImpl_Posix::getVersion() {
    return textOf(applicationVersion);
}

std::uint32_t RuntimeInfoServiceImpl_Posix::getBuildNumber() {
    return applicationBuildNumber;
}

std::int32_t RuntimeInfoServiceImpl_Posix::getBuildFlavor() {
#ifdef NDEBUG
    return 1;
#else
    return 0;
#endif
}

krel::string RuntimeInfoServiceImpl_Posix::getPlatformName() {
    return textOf("Linux");
}

krel::string RuntimeInfoServiceImpl_Posix::getPlatformVersion() {
    return _platformVersion;
}

krel::string RuntimeInfoServiceImpl_Posix::getCpuArchitecture() {
    return _cpuArchitecture;
}

krel::string RuntimeInfoServiceImpl_Posix::getAppId() {
    return textOf(applicationId);
}

krel::string RuntimeInfoServiceImpl_Posix::getDeviceModel() {
    return textOf("PC");
}

krel::string RuntimeInfoServiceImpl_Posix::getUniqueId() {
    krel::string machineId;
    if (!krel::file_contents::load(_machineIdFile.view(), machineId))
        return {};
    while (!machineId.empty() && (machineId.back() == '\n' || machineId.back() == ' '))
        machineId.erase_back(1);
    if (machineId.empty())
        return {};
    // The machine id is to be kept from the network (machine-id(5)): only a digest under the
    // application's own id leaves the machine, as systemd's sd_id128_get_machine_app_specific does.
    krel::hash::computer digest(krel::hash::algorithm::sha256);
    const krel::string_ref app(applicationId, static_cast<std::int32_t>(std::strlen(applicationId)));
    digest.update(reinterpret_cast<const unsigned char*>(app.data()), static_cast<std::size_t>(app.size()));
    digest.update(reinterpret_cast<const unsigned char*>(machineId.data()), static_cast<std::size_t>(machineId.size()));
    krel::string out;
    krel::hex::append_encoded(out, digest.finish().sub(0, 16), true);
    return out;
}

krel::string RuntimeInfoServiceImpl_Posix::getInstallId() {
    const std::lock_guard<std::mutex> hold(_installIdLock);
    if (!_installId.empty())
        return _installId;
    const krel::filesystem2::path folder = _dataFolder ? *_dataFolder : Filesystem::platformDataPath();
    const krel::string file = (folder / krel::string_ref("installid")).to_string();
    krel::string stored;
    if (krel::file_contents::load(file.view(), stored)) {
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == ' '))
            stored.erase_back(1);
        if (!stored.empty())
            return _installId = stored;
    }
    _installId = krel::generate_random_string(32);
    // Only a missing file is made: one that exists but reads as nothing useful stays for whoever can
    // look at it, and this run goes on with its own id.
    struct stat info {};
    const std::string path(file.data(), static_cast<std::size_t>(file.size()));
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        const bool saved = krel::file_contents::atomic_save(
            file.view(), krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(_installId.data()),
                                                              _installId.size()));
        if (saved)
            ::chmod(path.c_str(), 0600);
    }
    return _installId;
}

} // namespace Rurezizer::Runtime
