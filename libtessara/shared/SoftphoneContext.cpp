#include "shared/SoftphoneContext.h"

#include "shared/PreferenceKeys/SettingsStartup.h"

#include "krel_incident.h"
#include "krel_time.h"
#include "krel_message_loop.h"
#include "krel_net_communicator2.h"
#include "shared/Context/ContextTlsSettings.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Context/SipMessageCapture.h"
#include "shared/EventHistory/EventProcessor.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Events/GenericBus.h"
#include "shared/Filesystem/PathService.h"
#include "shared/IncidentReporter/IncidentReporterService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Location/LocationEngine.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/Storage/FileStorage.h"

namespace Rurezizer {

namespace {

// A plain pointer with constant initialisation: it has no destructor of its own, so it can still
// be read (as null) after the exit-time owner below has run.
constinit Context* currentContext = nullptr;

void destroy() noexcept {
    Context* context = currentContext;
    currentContext = nullptr;
    delete context;
}

// Made with the first current context, so that its exit-time destruction runs before that of
// every process-wide object made earlier (the singleton holder among them), which the context's
// destruction still uses.
struct ExitTimeOwner {
    ~ExitTimeOwner() { destroy(); }
};

void ensureExitTimeOwner() {
    static ExitTimeOwner owner;
    (void)owner;
}

template <class T> krel::shared_ptr<T> service() {
    return SdkServiceHolder::get<T>().lock();
}

// The items of a comma-separated configuration value, empty ones dropped.
template <class Item, class Make>
krel::array<Item> commaSeparated(const krel::xml::tree& configuration, krel::array_const_ref<char> name, Make make) {
    krel::array<Item> items;
    const std::int32_t index = configuration.find_node_index(name);
    if (index < 0)
        return items;
    const krel::array_const_ref<char> text = configuration.nodes[index].data.view();
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',')
            continue;
        if (i > start)
            items.push_back(make(text.sub(start, i - start)));
        start = i + 1;
    }
    return items;
}

const krel::xml::tree& childOf(const krel::xml::tree& node, krel::array_const_ref<char> name) {
    const std::int32_t index = node.find_node_index(name);
    return index < 0 ? krel::xml::tree::null_tree() : node.nodes[index];
}

::PreferenceKeys::Settings* settingsFile() {
    const auto settings = service<PreferenceKeys::PrefKeySettingsService>();
    return settings ? settings->settings() : nullptr;
}

void logFailure(const char* what, const krel::exception& e, const krel::location& where) noexcept {
    if (auto s = krel::incident::log_error(where)) {
        s.message(what);
        s.add_field("Error", e.to_string());
    }
}

} // namespace

// ---- the slot and its accessors

Context* Context::currentOrNull() noexcept {
    return currentContext;
}

Context& Context::current(const krel::location& where) {
    if (!currentContext) [[unlikely]]
        throwNoContext(where);
    return *currentContext;
}

void Context::throwNoContext(const krel::location& where) {
    krel::raise(krel::runtime_exception("No SDK context"), where);
}

Context& Context::makeCurrent(krel::auto_ptr<Context>&& context) {
    krel::auto_ptr<Context> next = std::move(context);
    ensureExitTimeOwner();
    destroy();
    currentContext = next.release();
    return *currentContext;
}

void Context::destroyCurrent() noexcept {
    destroy();
}

void Context::refuseWhenTerminating() {
    // Asked before anything is built or replaced: a refused creation leaves the slot as it was.
    const auto lifecycle = service<Application::Lifecycle>();
    if (!lifecycle)
        return;
    const auto state = lifecycle->state();
    if (state == Application::Lifecycle::State::Terminating() || state == Application::Lifecycle::State::Terminated())
        krel::raise(krel::runtime_exception("SDK is terminated or terminating, use respawn() to respawn it"),
                    KREL_LOCATION);
}

Registrator::Agents* Context::registratorAgents() {
    return current()._registratorAgents.get();
}
Registrator::Agents* Context::currentRegistratorAgents() noexcept {
    return currentContext ? currentContext->_registratorAgents.get() : nullptr;
}
Index::ContactIndex* Context::currentContactIndex() noexcept {
    return currentContext ? currentContext->_contactIndex.get() : nullptr;
}
EventHistory::Storage* Context::currentEventHistoryStorage() noexcept {
    return currentContext ? currentContext->_eventHistoryStorage.get() : nullptr;
}
void Context::setEventHistoryStorage(Owned<EventHistory::Storage> storage) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _eventHistoryStorage = std::move(storage);
}
EventHistory::EventProcessor* Context::currentEventProcessor() noexcept {
    return currentContext ? currentContext->_eventProcessor.get() : nullptr;
}
EventHistory::ContactMatcher* Context::currentContactMatcher() {
    return current()._contactMatcher.get();
}
Contacts::PersistentStorage* Context::currentContactStorage() {
    return current()._contactStorage.get();
}
void Context::currentContactStorageOrNull(Contacts::PersistentStorage*& storage) noexcept {
    storage = currentContext ? currentContext->_contactStorage.get() : nullptr;
}
CountryCode::DefaultDetector* Context::currentCountryCodeDetector() {
    return current()._countryCodeDetector.get();
}
Tone::Manager* Context::currentToneManager() {
    return current()._toneManager.get();
}
krel::network::communicator2* Context::currentCommunicator() {
    return current()._connectivity.taken();
}
NumberRewriting::PersistentRewriter* Context::currentRewriter() {
    return current()._rewriter.get();
}
krel::shared_ptr<PushNotificationProcessor::Base> Context::currentPushNotificationProcessor() {
    return current()._pushNotificationProcessor;
}
krel::shared_ptr<PushNotificationProcessor::Base> Context::currentPushNotificationProcessorOrNull() noexcept {
    return currentContext ? currentContext->_pushNotificationProcessor
                          : krel::shared_ptr<PushNotificationProcessor::Base>();
}
QuickDial::Storage* Context::currentQuickDialStorage() {
    return current()._quickDialStorage.get();
}

// ---- construction and teardown

Context::MessageLoopReference::MessageLoopReference() {
    krel::message_loop::acquire();
}

Context::MessageLoopReference::~MessageLoopReference() {
    krel::message_loop::release();
}

// Only the SIP capture and the file-transfer repository are built here: every other owned object
// comes from init. The shared key set is taken in beforeInit, because it is a service of the
// ContextBound stage, which does not run yet.
Context::Context() {
    // Disabled until a settings pass switches it on; made now, so that a callback can be installed
    // before that.
    _sipMessageCapture = Owned<SipMessageCapture>(new SipMessageCapture(), [](SipMessageCapture* c) { delete c; });
    createFileTransferRepository();
}

Context::~Context() {
    _settingsPasses.release();
    if (_announcedCreated) {
        try {
            if (const auto callbacks = service<ContextCallbacksService>())
                callbacks->onSoftphoneContextDestroyed();
        } catch (const krel::exception& e) {
            // A listener's failure must not keep the context from going away.
            logFailure("Context destruction callback failed", e, KREL_LOCATION);
        }
    }
    // The lifecycle and the bus outlive the context: from here on their events must not reach a
    // context that is half gone.
    _lifecycleSubscription.reset();
    _callStateSubscription.reset();
    _busSubscription.reset();
    // Released before anything they might call back into goes away.
    _contactMatcher.reset();
    _fileTransferRepository.reset();
    _pushNotificationProcessor.reset();
    _messageSource.cancel_all();
    _housekeeping.release();
    // The members follow in reverse declaration order, the stage handle last; then the base
    // releases the subscriptions it holds.
}

// ---- the start

void Context::beforeInit(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (const auto bus = service<Events::SdkBus>())
        _busSubscription = bus->onAny(Events::SdkBus::Callback([this](const Events::SdkEvent& event) {
            if (event.index() == 1) // Events::Event::SettingsChanged
                _settingsPasses.request();
        }));
    _configuration.loadAllowedExternalLists(configuration);
    _configuration.seedRewriters(configuration);
    // The settings service, the key store and the shared keys live in the ContextFree stage: the
    // settings are loaded before the ContextBound services start, so that those find them loaded.
    _sharedKeysService =
        SdkServiceHolder::get<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
    applyDefaultOverrides(configuration);
    PreferenceKeys::startSettings();
    registerSensitiveSettings();
    startContextBound();
    if (const auto callbacks = service<ContextCallbacksService>()) {
        _announcedCreated = true;
        callbacks->onSoftphoneContextCreated();
    }
}

void Context::startContextBound() {
    {
        SdkServiceHolder::StateChange change;
        SdkServiceHolder& holder = SdkServiceHolder::instance();
        if (!holder.isContextBoundStarted())
            holder.startContextBound(KREL_LOCATION);
    }
    _stageHandle = krel::make_handle2([] {
        try {
            SdkServiceHolder::StateChange change;
            SdkServiceHolder& holder = SdkServiceHolder::instance();
            if (holder.isContextBoundStarted())
                holder.stopContextBound(KREL_LOCATION);
        } catch (const krel::exception& e) {
            logFailure("Stopping the context bound services failed", e, KREL_LOCATION);
        }
    });
}

void Context::applyDefaultOverrides(const krel::xml::tree& configuration) {
    const auto builder = krel::make_shared<PreferenceKeys::KeyOverridesBuilder>();
    addPlatformKeyOverrides(builder);
    builder->addFromConfiguration(configuration);
    builder->apply();
}

void Context::registerSensitiveSettings() {
    const auto keysService = _sharedKeysService.lock();
    if (!keysService)
        return;
    // Not secrets by name, but what an attacker needs to pose as this installation's OAuth client.
    const PreferenceKeys::LibtessaraSharedKeys& k = keysService->keys();
    const ::PreferenceKeys::BasicKey* keys[] = {&k.google.clientId, &k.google.clientSecret, &k.google.redirectUrl,
                                                &k.office365.clientId, &k.office365.redirectUrl};
    for (const ::PreferenceKeys::BasicKey* key : keys) {
        const krel::string value = key->getStringValue();
        if (!value.empty())
            Security::SensitiveFieldsServiceImpl::instance().add(value);
    }
}

void Context::init(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    try {
        // The shared keys were taken in beforeInit, once their stage ran.
        subscribeToCallStates();
        loadRewriters();
        _configuration.applyModifications(childOf(configuration, "modifications"), false);
        // The provisioned variables have no reader in this build; nothing keeps them.
        // Replaced, not kept: a store of an earlier start may point at another data folder.
        if (const auto paths = service<Filesystem::PathService>())
            _quickDialImages = Owned<FileStorage::Storage>(new FileStorage::Storage(paths->getDataPath() / "qdimages"),
                                                           [](FileStorage::Storage* s) { delete s; });
        migratePreferences();
        const auto callbacks = service<ContextCallbacksService>();
        if (callbacks)
            callbacks->onSoftphonePrefKeysReady();
        _connectivity.subscribeToNetworkChanges();
        acquireCommunicator();
        _connectivity.applyTlsSettings();
        createAccountFactory();
        if (const auto incidents = service<IncidentReporter::IncidentReporterService>())
            incidents->createIncidentReporter();
        createCountryCodeDetector();
        createContactStorage();
        migrateContactStorage();
        createRegistratorAgents();
        createTonesFactory();
        createToneManager();
        loadAccountsFromConfiguration(configuration);
        {
            const std::int32_t accounts = configuration.find_node_index("accounts");
            if (accounts >= 0)
                _configuration.applyAccountsElement(configuration.nodes[accounts]);
        }
        // Before the first provisioning pass, which merges its entries into them.
        createDialActionStorage();
        createQuickDialStorage();
        createActionButtonStorage();
        createLocationEngine();
        applyProvisioning(configuration, false);
        createInvitationWebService(configuration);
        createPushNotificationProcessor();
        createSipinfoManagement();
        createProvlinkManagement();
        createContactMatcher();
        createAppInterface();
        createCallHandler();
        openEventHistory();
        migrateLegacyHistory();
        createEventProcessor();
        createContactSync();
        createContactIndex();
        createCallRecordingsUploader();
        migrateBusyLampAndQuickDial();
        takeMediaBridge();
        prepareStoredAccounts();
        if (::PreferenceKeys::Settings* file = settingsFile())
            file->ensureActiveAccount();
        _housekeeping.start(callbacks.get());
        _connectivity.applyNetworkConstraint();
        subscribeToLifecycle();
        onLifecycleStateChanged();
        if (callbacks)
            callbacks->onSoftphoneContextInitialized();
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, "initializing libTessara context");
        throw;
    }
}

void Context::createLocationEngine() {
    if (!_locationEngine)
        setLocationEngine(std::make_unique<EmptyLocationEngine>());
}

void Context::setLocationEngine(std::unique_ptr<LocationEngine> engine) {
    _locationEngine = Owned<LocationEngine>(engine.release(), [](LocationEngine* e) { delete e; });
}

void Context::Configuration::loadAllowedExternalLists(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _allowedExternalKeys = commaSeparated<krel::string>(
        configuration, "allowedExternalKeys", [](krel::array_const_ref<char> item) { return krel::string(item); });
    _allowedExternalFilePaths = commaSeparated<krel::filesystem2::path>(
        configuration, "allowedExternalFilePaths",
        [](krel::array_const_ref<char> item) { return krel::filesystem2::path(item); });
}

const krel::array<krel::string>& Context::Configuration::allowedExternalKeys() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _allowedExternalKeys;
}

const krel::array<krel::filesystem2::path>&
Context::Configuration::allowedExternalFilePaths() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _allowedExternalFilePaths;
}

// ---- the lifecycle

void Context::subscribeToLifecycle() {
    const auto lifecycle = service<Application::Lifecycle>();
    if (!lifecycle)
        return;
    Application::Lifecycle::Callbacks callbacks;
    callbacks.willEnterForeground = krel::callback<void()>([this] { applicationWillEnterForeground(); });
    callbacks.didEnterBackground = krel::callback<void()>([this] { applicationDidEnterBackground(); });
    callbacks.didBecomeActive = krel::callback<void()>([this] { applicationDidBecomeActive(); });
    callbacks.willResignActive = krel::callback<void()>([this] { applicationWillResignActive(); });
    callbacks.willTerminate = krel::callback<void()>([this] { applicationWillTerminate(); });
    callbacks.didRespawn = krel::callback<void()>([this] { applicationDidRespawn(); });
    callbacks.didTerminate = krel::callback<void()>([this] { applicationDidTerminate(); });
    _lifecycleSubscription = lifecycle->addLifecycleCallbacks(std::move(callbacks));
}

void Context::onLifecycleStateChanged() {
    const auto lifecycle = service<Application::Lifecycle>();
    if (!lifecycle)
        return;
    using State = Application::Lifecycle::State;
    const State state = lifecycle->state();
    if (state == State::Background()) {
        applicationWillResignActive();
        applicationDidEnterBackground();
    } else if (state == State::Active()) {
        applicationWillEnterForeground();
        applicationDidBecomeActive();
    } else if (state == State::Inactive()) {
        applicationWillEnterForeground();
    }
}

void Context::applicationDidBecomeActive() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _housekeeping.markPending();
    armHousekeeping();
    _messageSource.post_delayed(krel::make_message([this] { refreshNetworkStatus(); }), activationRefreshDelayMs);
}

void Context::applicationWillEnterForeground() {
    if (const auto keys = _sharedKeysService.lock())
        keys->keys().rollOverCallStatistics();
}

void Context::applicationWillTerminate() {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Event");
        s.add_field("event", "appQuit");
    }
    // Changes of live history objects are written when their handles go; at quit the handles may
    // outlive the process, so every pending change is written now, events before their streams.
    EventHistory::Event::flushModifiedEvents();
    EventHistory::EventStream::flushModifiedStreams();
    _settingsPasses.request();
}

void Context::applicationDidRespawn() {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Event");
        s.add_field("event", "appRespawn");
    }
    _housekeeping.resume();
}

void Context::applicationDidTerminate() {
    // applicationWillTerminate asked for a pass that would save the settings; cancelling it with
    // the rest would lose every change since the last save, so it runs now instead.
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool passWaiting = _settingsPasses.waiting();
    _messageSource.cancel_all();
    _housekeeping.stop();
    if (passWaiting)
        _settingsPasses.run();
}

// ---- ticks and settings passes

std::uint64_t Context::setSettingsChangedCallback(krel::callback<void()> callback) {
    return _settingsPasses.install(std::move(callback));
}

void Context::clearSettingsChangedCallback(std::uint64_t installation) noexcept {
    _settingsPasses.clear(installation);
}

void Context::requestSettingsChangedPass() {
    _settingsPasses.request();
}

std::uint64_t Context::SettingsPasses::install(krel::callback<void()> callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Numbered across contexts, so that a callback's installer never clears a successor context's
    // slot by an equal number.
    static std::uint64_t lastInstallation = 0;
    _installed = std::move(callback);
    _installation = _installed ? ++lastInstallation : 0;
    return _installation;
}

void Context::SettingsPasses::clear(std::uint64_t installation) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (installation == 0 || installation != _installation)
        return;
    _installed.reset();
    _installation = 0;
}

bool Context::SettingsPasses::installed() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return static_cast<bool>(_installed);
}

void Context::SettingsPasses::runInstalled() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_installed)
        return;
    // A copy runs: the callback may replace or clear the slot (its owner may go away in it).
    krel::callback<void()> applied = _installed;
    applied();
}

void Context::SettingsPasses::release() noexcept {
    _installed = {};
    _installation = 0;
}

bool Context::SettingsPasses::waiting() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _posted;
}

void Context::SettingsPasses::request() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_posted)
        return;
    _posted = true;
    _context._messageSource.post(krel::make_message([this] { run(); }));
}

void Context::SettingsPasses::run() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto settingsService = service<PreferenceKeys::PrefKeySettingsService>();
    // Cleared before the pass, so that a change made during it asks for the next one.
    _posted = false;
    _context.applySettingsChanges();
    // Switching the messages' self-destruction on gives a paused tick work again.
    _context.armHousekeeping();
    if (!settingsService)
        return;
    ::PreferenceKeys::Settings* settings = settingsService->settings();
    if (!settings)
        return;
    // A failed save keeps the change marks: the next pass still knows what changed.
    if (!settings->save()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Settings could not be saved");
        return;
    }
    settings->clearChangedMarks();
}

// ---- TLS

krel::network::tls_options Context::tlsOptions() const {
    krel::network::tls_options options;
    const auto keysService = _sharedKeysService.lock();
    if (!keysService)
        return options;
    const PreferenceKeys::LibtessaraSharedKeys& k = keysService->keys();
    TlsPreferenceTexts texts;
    texts.enabledCipherSuites = k.tlsEnabledCipherSuites.getStringValue();
    texts.disabledCipherSuites = k.tlsDisabledCipherSuites.getStringValue();
    texts.enabledNamedGroups = k.tlsEnabledNamedGroups.getStringValue();
    texts.disabledNamedGroups = k.tlsDisabledNamedGroups.getStringValue();
    texts.enabledSignatureSchemes = k.tlsEnabledSignatureSchemes.getStringValue();
    texts.disabledSignatureSchemes = k.tlsDisabledSignatureSchemes.getStringValue();
    texts.minRsaKeySize = k.minRsaKeySize.getStringValue();
    texts.minDhKeySize = k.minDhKeySize.getStringValue();
    texts.minTlsVersion = k.minTlsVersion.getStringValue();
    texts.maxTlsVersion = k.maxTlsVersion.getStringValue();
    applyTlsPreferences(options, texts);
    return options;
}

void Context::Connectivity::applyTlsSettings() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (krel::network::communicator2* c = communicator())
        c->set_tls_options(_context.tlsOptions());
}

// ---- provisioning, migrations (account storage: SoftphoneContext_AccountStorage.cpp)

bool Context::startFullReprovisioning(ReprovisioningCallback&& callback) {
    ReprovisioningCallback released = std::move(callback);
    return false;
}

bool Context::startSelectiveReprovisioning(bool, bool, bool, ReprovisioningCallback&& callback) {
    ReprovisioningCallback released = std::move(callback);
    return false;
}

bool Context::startGlobalProvisioning(ReprovisioningCallback&& callback) {
    ReprovisioningCallback released = std::move(callback);
    return false;
}

bool Context::startReprovisioning(ReprovisioningCallback&& callback) {
    ReprovisioningCallback released = std::move(callback);
    return false;
}

bool Context::startRetheming(ReprovisioningCallback&& callback) {
    ReprovisioningCallback released = std::move(callback);
    return false;
}

void Context::markMigrationApplied(krel::xml::tree& node, krel::array_const_ref<char> name) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("Migration %{} applied", name);
    const std::int32_t index = node.find_node_index(name);
    krel::xml::tree& child = index >= 0 ? node.nodes[index] : node.add_node(krel::stable_array<char>(name));
    child.data = krel::stable_array<char>(krel::array_const_ref<char>("1"));
}

} // namespace Rurezizer
