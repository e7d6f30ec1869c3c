#include "Services/Runtime/Impl/RuntimeInfoServiceImpl_Desktop.h"

#include "Qt/krel_qt_string.h"

#include "krel_incident.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QOperatingSystemVersion>
#include <QSysInfo>
#include <QtGlobal>

#include <cstring>

namespace Rurezizer::Runtime {

namespace {

krel::string textOf(const char* s) {
    return krel::string(krel::string_ref(s, static_cast<std::int32_t>(std::strlen(s))));
}

bool equalsIgnoringAsciiCase(const krel::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (static_cast<std::size_t>(a.size()) != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[static_cast<std::int32_t>(i)];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

void put(krel::array_map<krel::string, krel::string>& map, const char* key, const QString& value) {
    map.set(textOf(key), krel::qt::to_string(value));
}

} // namespace

RuntimeInfoServiceImpl_Desktop::RuntimeInfoServiceImpl_Desktop(krel::shared_ptr<RuntimeInfoService> platform)
    : _platform(std::move(platform)) {}

RuntimeInfoServiceImpl_Desktop::~RuntimeInfoServiceImpl_Desktop() = default;

void RuntimeInfoServiceImpl_Desktop::services_started() {
    loadMachineIdentity();
}

krel::string RuntimeInfoServiceImpl_Desktop::readMachineIdentity() {
    return _platform->getUniqueId();
}

krel::string RuntimeInfoServiceImpl_Desktop::getAppName() { return _platform->getAppName(); }
krel::string RuntimeInfoServiceImpl_Desktop::getVersion() { return _platform->getVersion(); }
std::uint32_t RuntimeInfoServiceImpl_Desktop::getBuildNumber() { return _platform->getBuildNumber(); }
std::int32_t RuntimeInfoServiceImpl_Desktop::getBuildFlavor() { return _platform->getBuildFlavor(); }
krel::string RuntimeInfoServiceImpl_Desktop::getPlatformName() { return _platform->getPlatformName(); }
krel::string RuntimeInfoServiceImpl_Desktop::getPlatformVersion() { return _platform->getPlatformVersion(); }
krel::string RuntimeInfoServiceImpl_Desktop::getCpuArchitecture() { return _platform->getCpuArchitecture(); }
krel::string RuntimeInfoServiceImpl_Desktop::applicationId() { return _platform->applicationId(); }
krel::string RuntimeInfoServiceImpl_Desktop::machineId() { return _platform->machineId(); }
krel::string RuntimeInfoServiceImpl_Desktop::getAppId() { return _platform->getAppId(); }
krel::string RuntimeInfoServiceImpl_Desktop::getInstallId() { return _platform->getInstallId(); }
krel::string RuntimeInfoServiceImpl_Desktop::getDeviceModel() { return _platform->getDeviceModel(); }
krel::string RuntimeInfoServiceImpl_Desktop::getBuildCommitId() { return _platform->getBuildCommitId(); }
krel::string RuntimeInfoServiceImpl_Desktop::getLibraryVersion() { return _platform->getLibraryVersion(); }

// Made after the identity is loaded, so never of an empty one.
krel::string RuntimeInfoServiceImpl_Desktop::getDeviceAppIdHash() {
    loadMachineIdentity();
    {
        const std::lock_guard<std::mutex> hold(_identityLock);
        if (!_hashedId.empty())
            return _hashedId;
    }
    krel::string made = RuntimeInfoService::getDeviceAppIdHash();
    const std::lock_guard<std::mutex> hold(_identityLock);
    if (_hashedId.empty())
        _hashedId = std::move(made);
    return _hashedId;
}

void RuntimeInfoServiceImpl_Desktop::loadMachineIdentity() {
    const std::lock_guard<std::mutex> hold(_identityLock);
    if (!_machineIdentity.empty())
        return;
    krel::string identity = readMachineIdentity();
    _machineIdentity = identity.empty() ? textOf(fallbackMachineIdentity) : std::move(identity);
}

krel::string RuntimeInfoServiceImpl_Desktop::getUniqueId() {
    loadMachineIdentity();
    const std::lock_guard<std::mutex> hold(_identityLock);
    return _machineIdentity;
}

std::int32_t RuntimeInfoServiceImpl_Desktop::getApplicationKind() {
    return isGenericApplication() ? 3 : 4;
}

krel::array_map<krel::string, krel::string> RuntimeInfoServiceImpl_Desktop::getProperties() {
    krel::array_map<krel::string, krel::string> properties = RuntimeInfoService::getProperties();
    put(properties, "OS Name", QOperatingSystemVersion::current().name());
    put(properties, "OS Product Name", QSysInfo::prettyProductName());
    put(properties, "CPU Architecture", QSysInfo::currentCpuArchitecture());
    put(properties, "Kernel Type", QSysInfo::kernelType());
    put(properties, "Kernel Version", QSysInfo::kernelVersion());
    properties.set(textOf("Qt version"), getQtVersion());
    properties.set(textOf("Installer type"), krel::string(getInstallerType().to_string()));
    return properties;
}

bool RuntimeInfoServiceImpl_Desktop::isGenericApplication() {
    const krel::string id = applicationId();
    return equalsIgnoringAsciiCase(id, "net.tarvento.pellicor.win") || equalsIgnoringAsciiCase(id, "net.tarvento.win-dev-app");
}

InstallerType RuntimeInfoServiceImpl_Desktop::getInstallerType() {
    const krel::optional<krel::string> name = manifestValue(QStringLiteral("installer_type"));
    if (!name)
        return InstallerType::Unknown();
    const krel::optional<InstallerType> type = enumFromText<InstallerType>(name->view());
    return type ? *type : InstallerType::Unknown();
}

krel::string RuntimeInfoServiceImpl_Desktop::getQtVersion() {
    const krel::optional<krel::string> version = manifestValue(QStringLiteral("qt_version"));
    if (version)
        return *version;
    return textOf("???");
}

CpuArchitecture RuntimeInfoServiceImpl_Desktop::getCpuArchitectureKind() {
#if defined(__aarch64__) || defined(__arm__)
    return CpuArchitecture::Arm();
#else
    return CpuArchitecture::x86_64();
#endif
}

CpuArchitecture RuntimeInfoServiceImpl_Desktop::getHostCpuArchitecture() {
    return getCpuArchitectureKind();
}

bool RuntimeInfoServiceImpl_Desktop::isAppxPackage() {
    const InstallerType type = getInstallerType();
    return type == InstallerType::AppxStore() || type == InstallerType::AppxSideloading();
}

bool RuntimeInfoServiceImpl_Desktop::isAppxStore() {
    return getInstallerType() == InstallerType::AppxStore();
}

bool RuntimeInfoServiceImpl_Desktop::isAppxSideloading() {
    return getInstallerType() == InstallerType::AppxSideloading();
}

bool RuntimeInfoServiceImpl_Desktop::isMsi() {
    return getInstallerType() == InstallerType::Msi();
}

krel::optional<krel::string> RuntimeInfoServiceImpl_Desktop::manifestValue(const QString& key) {
    if (key.isEmpty()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("SystemSettingsUtils no key to get specified");
        return {};
    }
    const QString path = getManifestPath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("SystemSettingsUtils failed to open manifest.json file");
            s.add_field("path", krel::qt::to_string(path));
        }
        return {};
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("SystemSettingsUtils failed to parse manifest.json file");
            s.add_field("error", krel::qt::to_string(error.errorString()));
        }
        return {};
    }
    const QJsonValue value = document.object().value(key);
    if (value.isUndefined() || value.isNull()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("SystemSettingsUtils failed to get value from manifest.json file");
            s.add_field("key", krel::qt::to_string(key));
        }
        // The Qt the program runs on stands in for a version the packaging left out.
        if (key == QLatin1String("qt_version"))
            return textOf(qVersion());
        return {};
    }
    if (!value.isString()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("SystemSettingsUtils failed to convert value to string");
            s.add_field("key", krel::qt::to_string(key));
            s.add_field("value type", static_cast<std::int32_t>(value.type()));
        }
        return {};
    }
    return krel::qt::to_string(value.toString());
}

} // namespace Rurezizer::Runtime
