#include "Posix/RuntimeInfoServiceImpl_Posix.h"

#include "Qt/krel_qt_string.h"

#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Runtime/PlatformRuntimeInfo.h"

#include <QGuiApplication>
#include <QScreen>

namespace Rurezizer::Runtime::posix {

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix()
    : RuntimeInfoServiceImpl_Desktop(makePlatformRuntimeInfo()) {}

RuntimeInfoServiceImpl_Posix::RuntimeInfoServiceImpl_Posix(krel::filesystem2::path dataFolder,
                                                           krel::string machineIdFile, QString manifestPath)
    : RuntimeInfoServiceImpl_Desktop(makePlatformRuntimeInfo(std::move(dataFolder), std::move(machineIdFile))),
      _manifestPath(std::move(manifestPath)) {}

RuntimeInfoServiceImpl_Posix::~RuntimeInfoServiceImpl_Posix() = default;

void RuntimeInfoServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<RuntimeInfoServiceImpl_Posix, RuntimeInfoService, RuntimeInfoService_Desktop>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RuntimeInfoServiceImpl_Posix>()); }));
}

std::pair<std::int32_t, std::int32_t> RuntimeInfoServiceImpl_Posix::getScreenResolution() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return {0, 0};
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return {0, 0};
    const QSize size = screen->size() * screen->devicePixelRatio();
    return {size.width(), size.height()};
}

QString RuntimeInfoServiceImpl_Posix::getManifestPath() {
    if (!_manifestPath.isEmpty())
        return _manifestPath;
    return krel::qt::to_qstring((Filesystem::platformBundlePath() / krel::string_ref("manifest.json")).to_string());
}

} // namespace Rurezizer::Runtime::posix
