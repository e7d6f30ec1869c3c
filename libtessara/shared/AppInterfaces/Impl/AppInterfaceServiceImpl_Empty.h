// The stand-by user interface: shows nothing, opens nothing, answers empty handles and false.
// Registered by the SDK module in the ContextFree stage; the desktop application registers its own in
// its place.
#pragma once

#include "krel_service_locator.h"
#include "shared/AppInterfaces/AppInterfaceService.h"

namespace Rurezizer::AppInterfaces {

class AppInterfaceServiceImpl_Empty final : public AppInterfaceService {
public:
    // Under AppInterfaceService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // AppInterfaceService
    void bringToFront() override;
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                            krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                            krel::optional<AlertOption> third) override;
    krel::handle2 showSelectDialog(krel::string_ref title, const krel::array<krel::string>& choices,
                                   krel::callback<void(std::int32_t)> chosen) override;
    krel::handle2 showProgress(krel::string_ref text) override;
    void showNotification(krel::string_ref title, krel::string_ref text) override;
    bool canOpenUrlScheme(krel::string_ref scheme) override;
    void openUrlInBrowser(const UrlRequest& request) override;
    void openFolder(krel::string_ref path) override;
};

} // namespace Rurezizer::AppInterfaces
