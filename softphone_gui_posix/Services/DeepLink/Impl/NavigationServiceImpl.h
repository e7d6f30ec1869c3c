// The navigation service over the main window (NavigationService.h). The main window is looked up
// anew at each request, through Environment, so that tests give their own.
//
// Thread: the main thread.
#pragma once

#include "Services/DeepLink/NavigationService.h"

#include <functional>

namespace Rurezizer::DeepLink {

class NavigationServiceImpl final : public NavigationService {
public:
    struct Environment {
        // Opens the main window's settings screen at the page; false when there is no main window.
        std::function<bool(const QString& page, std::int32_t option)> openSettings;
    };
    // The main window while the window factory holds one.
    static Environment programEnvironment();

    NavigationServiceImpl();
    explicit NavigationServiceImpl(Environment environment);

    static void registerService(krel::service_collection& bundle);

    // NavigationService
    std::int32_t navigate(const krel::url::const_ref& link) override;
    void navigateToSettings(const QString& page, std::int32_t option) override;

private:
    Environment _environment;
};

} // namespace Rurezizer::DeepLink
