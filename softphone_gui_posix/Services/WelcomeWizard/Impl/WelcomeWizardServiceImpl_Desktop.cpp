/*
 * Decides whether the welcome wizard is due, chooses its pages and publishes its status.
 * acquire_dependencies fills in the functions that read preference keys and system settings; both
 * show methods then pass through showPages, which filters the pages, has the window host create
 * the window and sends the status to _status. Closing is posted as a later step. _generation ties
 * such a step to the window it was meant for, and _self tells postponed code whether the service
 * still exists.
 */
#include "Services/WelcomeWizard/Impl/WelcomeWizardServiceImpl_Desktop.h"

#include "Services/SystemSettings/SystemSettingsService.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "krel_incident.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QCoreApplication>
#include <QTimer>

#include <string_view>
#include <utility>

namespace Rurezizer {

namespace {

using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the same characters, so the text must outlive it; a text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Borrows the characters as well; the length must fit in 32 bits.
krel::string_ref ref(std::string_view text) {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

} // namespace

WelcomeWizardServiceImpl_Desktop::WelcomeWizardServiceImpl_Desktop()
    : WelcomeWizardServiceImpl_Desktop(Dependencies()) {}

namespace {

// The permission a wizard page asks for; None for the pages that ask for none.
Permission::Type permissionOfPage(const WW::PageType& page) {
    switch (page.get()) {
    case WW::PageType::id::DefaultApplication: return Permission::Type::DefaultApplication;
    case WW::PageType::id::LocationPermission: return Permission::Type::Location;
    case WW::PageType::id::MicrophonePermission: return Permission::Type::Microphone;
    case WW::PageType::id::CameraPermission: return Permission::Type::Camera;
    case WW::PageType::id::ScreenSharingPermission: return Permission::Type::ScreenSharing;
    case WW::PageType::id::NotificationPermission: return Permission::Type::Notification;
    case WW::PageType::id::ContactsPermission: return Permission::Type::Contacts;
    case WW::PageType::id::BluetoothPermission: return Permission::Type::Bluetooth;
    // None makes the skipped function keep the page, as there is no permission that could already
    // be granted.
    default: return Permission::Type::None;
    }
}

} // namespace

// _self is a shared cell holding the address of this object. Callbacks keep the cell rather than
// the bare address, because the cell can outlive the service.
WelcomeWizardServiceImpl_Desktop::WelcomeWizardServiceImpl_Desktop(Dependencies dependencies)
    : _dependencies(std::move(dependencies)), _self(krel::make_shared<WelcomeWizardServiceImpl_Desktop*>(this)) {
    _status.next(WelcomeWizard::Status::NotDetermined);
}

// A posted close step may still hold the cell; the null tells it that the service is gone.
WelcomeWizardServiceImpl_Desktop::~WelcomeWizardServiceImpl_Desktop() {
    *_self = nullptr;
}

void WelcomeWizardServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<WelcomeWizardServiceImpl_Desktop, WelcomeWizardService_Desktop,
                                                           WelcomeWizardService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<WelcomeWizardServiceImpl_Desktop>()); }));
}

void WelcomeWizardServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    WelcomeWizardServiceImpl::acquire_dependencies(resolver);
    const krel::weak_ptr<DesktopKeys> keys = resolver->resolve<DesktopKeys>();
    // Builds a getter for one key. The service is looked up at each call, so a getter made before
    // the keys are loaded gives the real value afterwards; until then it gives an empty string.
    const auto read = [keys](auto member) {
        return [keys, member]() -> krel::string {
            const auto service = keys.lock();
            if (!service || !service->isLoaded() || service->keysPointer() == nullptr)
                return {};
            return (service->keys().*member).getStringValue();
        };
    };
    _dependencies.storedVersion = read(&PreferenceKeys::LibtessaraKeys_Desktop::welcomeWizardVersion);
    // Before the keys are loaded the default steps apply; once loaded, the stored value is taken
    // as it stands, even when empty.
    _dependencies.wizardSteps = [keys]() -> krel::string {
        const auto service = keys.lock();
        if (!service || !service->isLoaded() || service->keysPointer() == nullptr)
            return krel::string(defaultWizardSteps);
        return service->keys().initialWizardSteps.getStringValue();
    };
    const krel::weak_ptr<ContextCallbacksService> callbacks = resolver->resolve<ContextCallbacksService>();
    _dependencies.observePrefKeysReady = [callbacks](krel::callback<void()> callback) -> krel::handle2 {
        const auto service = callbacks.lock();
        return service ? krel::handle2(service->addSoftphonePrefKeysReadyCallback(std::move(callback))) : krel::handle2();
    };
    // The settled questions: the licence accepted, the program already the handler of its call links, a
    // permission the platform already grants, no age verification required.
    const krel::weak_ptr<SystemSettings::SystemSettingsService> settings =
        resolver->resolve<SystemSettings::SystemSettingsService>();
    // The licence is asked about first because it does not need the settings service. When that
    // service is gone, no other question counts as settled and the page stays.
    _dependencies.skipped = [this, settings](const WW::PageType& page) {
        if (page == WW::PageType::Eula())
            return !isEulaAgreementNeeded();
        const auto system = settings.lock();
        if (!system)
            return false;
        if (page == WW::PageType::AgeVerification())
            return !system->isAgeVerificationRequired();
        const Permission::Type type = permissionOfPage(page);
        return type != Permission::Type::None && system->checkPermission(type);
    };
}

// Needs observePrefKeysReady, so it must run after acquire_dependencies. When the keys are ready
// and the stored version is current, the status becomes Completed; otherwise it is left unchanged.
void WelcomeWizardServiceImpl_Desktop::services_started() {
    if (!_dependencies.observePrefKeysReady)
        return;
    const krel::weak_ptr<WelcomeWizardServiceImpl_Desktop*> self = _self;
    _prefKeysReady = _dependencies.observePrefKeysReady([self] {
        // Both checks are needed: the lock fails once nobody holds the cell, while a cell kept by
        // a posted step can still be locked but contains null after the destructor.
        const auto alive = self.lock();
        if (alive && *alive != nullptr && !(*alive)->isWelcomeWizardRequired())
            (*alive)->_status.next(WelcomeWizard::Status::Completed);
    });
}

// Compares for equality without regard to case, not for order: any other stored version, even a
// higher one, requires the wizard. Before the keys are loaded the version reads as empty, so the
// answer is true then too.
bool WelcomeWizardServiceImpl_Desktop::isWelcomeWizardRequired() {
    const krel::string stored = _dependencies.storedVersion ? _dependencies.storedVersion() : krel::string();
    return stored.empty() || !krel::equals_nocase(stored.view(), krel::string_ref(currentWizardVersion));
}

WelcomeWizard::Status WelcomeWizardServiceImpl_Desktop::getStatus() {
    const auto& last = _status.last();
    return last ? *last : WelcomeWizard::Status::NotDetermined;
}

krel::belts::belt<WelcomeWizard::Status> WelcomeWizardServiceImpl_Desktop::getStatusOnBelt() {
    return _status.as_belt();
}

// SelectedPages counts as complete, just as Completed does, since only the two states tested here
// precede the end of the first run.
krel::belts::belt<bool> WelcomeWizardServiceImpl_Desktop::initialProvisioningCompleteOnBelt() {
    return _status.as_belt().map([](const WelcomeWizard::Status& status) {
        return status != WelcomeWizard::Status::NotDetermined && status != WelcomeWizard::Status::InitialRun;
    });
}

// NotDetermined counts as unfinished too, so this is true before the preference keys have been
// checked.
bool WelcomeWizardServiceImpl_Desktop::isWelcomeWizardUnfinished() {
    return getStatus() != WelcomeWizard::Status::Completed;
}

bool WelcomeWizardServiceImpl_Desktop::isInitialWelcomeWizardShown() {
    return getStatus() == WelcomeWizard::Status::InitialRun;
}

// Destroys nothing itself: it posts closeStep, so code running inside the wizard window can return
// before the window goes. The current generation travels with the step.
void WelcomeWizardServiceImpl_Desktop::closeWelcomeWizard() {
    const WindowHost& windows = _dependencies.windows;
    if (!windows.exists || !windows.exists())
        return;
    const std::int32_t generation = _generation;
    // The service stays alive until the step has run.
    const krel::shared_ptr<WelcomeWizardServiceImpl_Desktop*> self = _self;
    // The step keeps the cell alive, not the service; after the destructor it finds null and does
    // nothing.
    std::function<void()> step = [self, generation] {
        if (*self != nullptr)
            (*self)->closeStep(generation);
    };
    // Without a post function the step runs from the application's event loop, and is dropped if
    // the application object goes first.
    if (_dependencies.post)
        _dependencies.post(std::move(step));
    else
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(step));
}

// Checks again, as things may have changed since posting. If a close was posted at generation 3
// and showPages then made a new window, the generation is 4 and the new window stays open.
void WelcomeWizardServiceImpl_Desktop::closeStep(std::int32_t generation) {
    const WindowHost& windows = _dependencies.windows;
    if (!windows.exists || !windows.exists() || generation != _generation)
        return;
    // Destroy comes before the status, so subscribers told of Completed do not act while the
    // wizard is still up.
    if (windows.destroy)
        windows.destroy();
    _status.next(WelcomeWizard::Status::Completed);
}

void WelcomeWizardServiceImpl_Desktop::activateWelcomeWizard() {
    const WindowHost& windows = _dependencies.windows;
    if (windows.exists && windows.exists() && windows.activate)
        windows.activate();
}

krel::string WelcomeWizardServiceImpl_Desktop::getWelcomeWizardVersion() {
    return krel::string(currentWizardVersion);
}

// Splits the text at commas. For "a, b" the first part is 0 to 1, "a"; the search goes on at 2 and
// finds no comma, so the rest, " b", is trimmed to "b" and ends the loop. Unknown names are logged
// and left out, and repeated ones are kept.
krel::array<WW::PageType> WelcomeWizardServiceImpl_Desktop::configuredPages(krel::string_ref steps) {
    krel::array<WW::PageType> pages;
    const std::string_view all(steps.data(), static_cast<std::size_t>(steps.size()));
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = all.find(',', start);
        const std::string_view part =
            trimmed(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        krel::optional<WW::PageType> page = WW::PageType::from_string(ref(part), true);
        if (!page)
            page = WW::PageType::from_string(ref(part), false);
        if (page) {
            pages.push_back(*page);
        } else if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Unknown entry to get wizard page %{}", krel::string(ref(part)));
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Added whatever the text holds, so the result is never empty, even when no name was
    // recognised.
    pages.push_back(WW::PageType::Ending());
    return pages;
}

// Threshold 2 admits only pages of presence level 2 or more. The Ending page is exempt from
// filtering, so this way always has at least one page to show.
void WelcomeWizardServiceImpl_Desktop::showWelcomeWizard(WelcomeWizard::Status status, krel::callback<void()> onQuit,
                                                         krel::callback<void()> onFinished) {
    const krel::string steps = _dependencies.wizardSteps ? _dependencies.wizardSteps() : krel::string(defaultWizardSteps);
    showPages(status, configuredPages(steps.view()), {}, 2, std::move(onQuit), std::move(onFinished));
}

// Threshold 1 also admits pages of level 1, which the full wizard leaves out. No Ending page is
// added, so filtering can leave nothing to show.
void WelcomeWizardServiceImpl_Desktop::showWelcomeWizardPages(const krel::array<WW::PageType>& pages,
                                                              krel::callback<void(bool)> onResult) {
    showPages(WelcomeWizard::Status::SelectedPages, pages, std::move(onResult), 1, {}, {});
}

void WelcomeWizardServiceImpl_Desktop::showPages(WelcomeWizard::Status status, const krel::array<WW::PageType>& pages,
                                                 krel::callback<void(bool)> onResult, std::int32_t threshold,
                                                 krel::callback<void()> onQuit, krel::callback<void()> onFinished) {
    krel::array<WW::PageType> shown;
    for (const WW::PageType& page : pages) {
        // Without a presenceLevel function a page counts as level 2, which passes both thresholds
        // in use.
        const std::int32_t level = page == WW::PageType::Ending()
                                       ? 2
                                       : (_dependencies.presenceLevel ? _dependencies.presenceLevel(page) : 2);
        const bool skip = page != WW::PageType::Ending() && _dependencies.skipped && _dependencies.skipped(page);
        if (level >= threshold && !skip)
            shown.push_back(page);
    }
    // Nothing left to ask counts as success: the caller gets true at once, and the status and a
    // window already open stay as they are.
    if (shown.empty()) {
        if (onResult)
            onResult(true);
        return;
    }
    const WindowHost& windows = _dependencies.windows;
    if (!windows.create) {
        // No wizard window in this build: the wizard counts as done, its version is not stored.
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("No welcome wizard window, the wizard is skipped");
        _status.next(WelcomeWizard::Status::Completed);
        return;
    }
    // The old window goes before the new one is made, so two wizards are not open together. This
    // replacement does not publish Completed.
    if (windows.destroy && windows.exists && windows.exists())
        windows.destroy();
    // Makes any close step still waiting for the previous window ineffective.
    ++_generation;
    // The window is created before the status goes out, so subscribers who react to the status by
    // calling activateWelcomeWizard can already reach it.
    windows.create(status, shown, std::move(onResult), std::move(onQuit), std::move(onFinished));
    _status.next(status);
}

} // namespace Rurezizer
