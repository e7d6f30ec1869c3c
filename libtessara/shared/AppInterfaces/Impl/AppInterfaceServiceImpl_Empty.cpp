#include "shared/AppInterfaces/Impl/AppInterfaceServiceImpl_Empty.h"

namespace Rurezizer::AppInterfaces {

void AppInterfaceServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AppInterfaceServiceImpl_Empty, AppInterfaceService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<AppInterfaceServiceImpl_Empty>()); }));
}

void AppInterfaceServiceImpl_Empty::bringToFront() {}

krel::handle2 AppInterfaceServiceImpl_Empty::showAlert(krel::optional<krel::string>, krel::optional<krel::string>,
                                                       krel::optional<AlertOption>, krel::optional<AlertOption>,
                                                       krel::optional<AlertOption>) {
    return {};
}

krel::handle2 AppInterfaceServiceImpl_Empty::showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                                              krel::callback<void(std::int32_t)>) {
    return {};
}

krel::handle2 AppInterfaceServiceImpl_Empty::showProgress(krel::string_ref) {
    return {};
}

void AppInterfaceServiceImpl_Empty::showNotification(krel::string_ref, krel::string_ref) {}

bool AppInterfaceServiceImpl_Empty::canOpenUrlScheme(krel::string_ref) {
    return false;
}

void AppInterfaceServiceImpl_Empty::openUrlInBrowser(const UrlRequest&) {}

void AppInterfaceServiceImpl_Empty::openFolder(krel::string_ref) {}

} // namespace Rurezizer::AppInterfaces
