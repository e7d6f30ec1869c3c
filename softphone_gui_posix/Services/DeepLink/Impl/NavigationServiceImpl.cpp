/*
 * Turns an application link into opening the main window's settings screen. navigate checks the
 * scheme, then the path, logs a warning and returns a distinct code when either does not fit, and
 * otherwise goes on to navigateToSettings. That method leaves the window work to the openSettings
 * function in Environment, whose default version looks the window up through the window factory.
 */
#include "Services/DeepLink/Impl/NavigationServiceImpl.h"

#include "Gui/MainApplicationScreen.h"
#include "Services/Factory/QObjectFactory.h"
#include "shared/SdkServiceHolder.h"
#include "krel_incident.h"

#include <string_view>
#include <utility>

namespace Rurezizer::DeepLink {

namespace {

std::string_view view(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

void logPath(const char* message, krel::array_const_ref<char> path) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Path", krel::string(path));
    }
}

// The settings route: "settings" and what lies below it, with or without the leading '/'.
bool isSettingsRoute(std::string_view path) noexcept {
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    constexpr std::string_view settings = "settings";
    // The size test comes first so that path[8] is read only when the path is longer than the
    // word. "settings/audio" passes on its '/' at index 8, "settingsfoo" fails on its 'f', and a
    // shorter path such as "set" already fails the comparison.
    return path.substr(0, settings.size()) == settings && (path.size() == settings.size() || path[settings.size()] == '/');
}

} // namespace

NavigationServiceImpl::Environment NavigationServiceImpl::programEnvironment() {
    Environment environment;
    environment.openSettings = [](const QString& page, std::int32_t option) {
        const auto windows = SdkServiceHolder::get<Factory::QObjectFactory>().lock();
        // This check must precede the getter, which would otherwise create a main window on
        // demand; a link opens settings only in a window that is already there.
        if (!windows || !windows->hasMainApplicationScreen())
            return false;
        windows->getMainApplicationScreen()->showSettingsScreen(page, option);
        return true;
    };
    return environment;
}

NavigationServiceImpl::NavigationServiceImpl() : NavigationServiceImpl(programEnvironment()) {}

NavigationServiceImpl::NavigationServiceImpl(Environment environment) : _environment(std::move(environment)) {}

void NavigationServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NavigationServiceImpl, NavigationService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NavigationServiceImpl>()); }));
}

std::int32_t NavigationServiceImpl::navigate(const krel::url::const_ref& link) {
    if (view(link.scheme) != "app") {
        logPath("Not an app path", link.path);
        return NotAnAppPath;
    }
    if (!isSettingsRoute(view(link.path))) {
        logPath("No route found for path", link.path);
        return NoRoute;
    }
    NavigationService& self = *this;
    self.navigateToSettings(QString(), 0);
    return Navigated;
}

void NavigationServiceImpl::navigateToSettings(const QString& page, std::int32_t option) {
    // openSettings must be set, since calling an empty std::function throws.
    if (!_environment.openSettings(page, option))
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Cannot navigate to settings, Main application screen does not exist");
}

} // namespace Rurezizer::DeepLink
