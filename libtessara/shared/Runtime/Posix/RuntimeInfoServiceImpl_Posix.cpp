#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"

#include <cstring>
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

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix() : _appName(executableName()) {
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
    return _appName;
}

krel::string RuntimeInfoServiceImpl_Posix::getBuildCommitId() {
#ifdef LIBTESSARA_BUILD_COMMIT
    return textOf(LIBTESSARA_BUILD_COMMIT);
#else
    return {};
#endif
}

} // namespace Rurezizer::Runtime
