#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"
#include "shared/Runtime/PlatformRuntimeInfo.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_hex.h"
#include "krel_random_string.h"
#include "krel_hash_computer.h"
#include "krel_system_random.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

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

// The identifier's text when it is one: 32 or more lower-case hexadecimal digits, a line end allowed.
krel::string identifierIn(const krel::string& text) {
    std::int32_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    if (n < 32)
        return {};
    for (std::int32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    }
    return krel::string(krel::string_ref(text.data(), n));
}

krel::array<krel::string> defaultSystemIdFiles() {
    krel::array<krel::string> files;
    files.push_back(krel::string("/etc/machine-id"));
    files.push_back(krel::string("/var/lib/dbus/machine-id"));
    return files;
}

} // namespace

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix()
    : RuntimeInfoServiceImpl_Posix(defaultSystemIdFiles(), krel::string()) {}

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix(krel::filesystem2::path dataFolder, krel::string machineIdFile)
    : RuntimeInfoServiceImpl_Posix(defaultSystemIdFiles(), krel::string()) {
    _dataFolder = std::move(dataFolder);
    _machineIdFile = std::move(machineIdFile);
}

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix(krel::array<krel::string> systemIdFiles,
                                                           krel::string madeIdFile)
    : _machineIdFile(textOf("/etc/machine-id")), _appName(executableName()), _systemIdFiles(std::move(systemIdFiles)),
      _madeIdFile(std::move(madeIdFile)) {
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

// The edition's values, as the packaging step set them in the program's file.
krel::string RuntimeInfoServiceImpl_Posix::getVersion() {
    return krel::string(BuildConfiguration::applicationVersion());
}

std::uint32_t RuntimeInfoServiceImpl_Posix::getBuildNumber() {
    return BuildConfiguration::applicationBuildNumber();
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

krel::string RuntimeInfoServiceImpl_Posix::applicationId() {
    return krel::string(BuildConfiguration::applicationId());
}

krel::string RuntimeInfoServiceImpl_Posix::machineId() {
    const std::lock_guard<std::mutex> lock(_machineIdLock);
    if (!_machineId.empty())
        return _machineId;
    for (const krel::string& file : _systemIdFiles) {
        krel::string text;
        if (Storage::posix::readWholeFile(file.view(), text).outcome == Storage::posix::ReadOutcome::read) {
            _machineId = identifierIn(text);
            if (!_machineId.empty())
                return _machineId;
        }
    }
    const krel::string made = _madeIdFile.empty() ? (Filesystem::platformDataPath() / "machine-id").to_string()
                                                  : _madeIdFile;
    krel::string text;
    const Storage::posix::ReadResult r = Storage::posix::readWholeFile(made.view(), text);
    if (r.outcome == Storage::posix::ReadOutcome::read) {
        _machineId = identifierIn(text);
        if (_machineId.empty())
            throw krel::runtime_exception("The kept machine identifier is damaged");
        return _machineId;
    }
    // Only a file that is truly absent may be made anew; any other failure could hide the identifier
    // that the key stores were bound to.
    if (r.outcome != Storage::posix::ReadOutcome::absent)
        throw krel::runtime_exception("The kept machine identifier cannot be read");
    unsigned char bytes[16];
    krel::random::platform::fill(bytes, sizeof bytes);
    krel::string id;
    krel::hex::append_encoded(id, krel::array_const_ref<unsigned char>(bytes, 16), true);
    krel::string line(id);
    line.push_back('\n');
    if (!krel::file_contents::atomic_save(made.view(), krel::array_const_ref<unsigned char>(
                                                           reinterpret_cast<const unsigned char*>(line.data()),
                                                           line.size())))
        throw krel::runtime_exception("The machine identifier cannot be kept");
    _machineId = std::move(id);
    return _machineId;
}


krel::string RuntimeInfoServiceImpl_Posix::getAppId() {
    return textOf(appIdentifier);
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
    const krel::string_ref app(appIdentifier, static_cast<std::int32_t>(std::strlen(appIdentifier)));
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

krel::string RuntimeInfoServiceImpl_Posix::getBuildCommitId() {
#ifdef LIBTESSARA_BUILD_COMMIT
    return textOf(LIBTESSARA_BUILD_COMMIT);
#else
    return {};
#endif
}

// A digest made while the device had no identifier would be SHA-1(".<app id>"), the same on every such
// machine, and would stay for the process: it is handed out but never kept.
krel::string RuntimeInfoServiceImpl_Posix::getDeviceAppIdHash() {
    const std::lock_guard<std::mutex> hold(_deviceAppIdHashLock);
    if (!_deviceAppIdHash.empty())
        return _deviceAppIdHash;
    if (getUniqueId().empty())
        return RuntimeInfoService::getDeviceAppIdHash();
    _deviceAppIdHash = RuntimeInfoService::getDeviceAppIdHash();
    return _deviceAppIdHash;
}

krel::string RuntimeInfoServiceImpl_Posix::getLibraryVersion() {
    return krel::string(BuildConfiguration::libraryVersion());
}

krel::shared_ptr<RuntimeInfoService> makePlatformRuntimeInfo() {
    return krel::shared_ptr<RuntimeInfoService>(krel::make_shared<RuntimeInfoServiceImpl_Posix>());
}

krel::shared_ptr<RuntimeInfoService> makePlatformRuntimeInfo(krel::filesystem2::path dataFolder,
                                                             krel::string machineIdFile) {
    return krel::shared_ptr<RuntimeInfoService>(
        krel::make_shared<RuntimeInfoServiceImpl_Posix>(std::move(dataFolder), std::move(machineIdFile)));
}

} // namespace Rurezizer::Runtime
