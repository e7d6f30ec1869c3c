#include "shared/Modules/LibTessaraModule.h"

// The desktop step's key sets.
#include "Desktop/PersistentStorage/PersistentStorageFactoryImpl_Desktop.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"
#include "Posix/Content/ContentProviderFactoryImpl_Posix.h"
// The platform check of TLS server chains.
#include "Posix/Net/CertificateVerifierFactoryServiceImpl_Posix.h"

// The desktop placeholders of the expandable paths.
#include "Desktop/Filesystem/ExpandablePathServiceImpl_Desktop.h"
// The documents shipped beside the program.
#include "Desktop/BundledAssets/BundledAssetsServiceImpl_Desktop.h"

#include "shared/CampaignTracking/Impl/CampaignTrackingServiceImpl_Empty.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Context/Impl/ContextFunctionsServiceImpl.h"
#include "shared/Context/Impl/InitialContextSettingsServiceImpl.h"
#include "shared/Elevation/Impl/ElevationServiceImpl_Empty.h"
#include "shared/Account/Impl/AccountServiceImpl.h"
#include "shared/BroadSoft/Impl/BroadSoftRemoteAccountServiceImpl_Empty.h"
#include "shared/Call/Impl/CallRepositoryImpl_Empty.h"
// The call repository and the reset conditions it registers with.
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/Reset/Impl/ResetConditionRepositoryImpl.h"
#include "shared/Emergency/Impl/EmergencyLocationServiceImpl_Empty.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/JsonStorage/Impl/JsonStorageServiceImpl.h"
#include "shared/JsonStorage/Impl/JsonStorageServicePersistentImpl.h"
#include "shared/Keychain/KeySaltService.h"
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"
#include "shared/Keychain/Posix/LocalKeyStoreServiceImpl_Posix.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Lifecycle/Impl/GraveDiggerServiceImpl.h"
#include "shared/Logs/Impl/LogHeaderServiceImpl.h"
#include "shared/Logs/Impl/LogServiceImpl.h"
#include "shared/Lifecycle/Impl/HeadlessLifecycleImpl.h"
#include "shared/Lifecycle/Impl/TerminatorServiceImpl.h"
#include "shared/Memory/Impl/GlobalMemoryServiceImpl.h"
#include "shared/Messaging/Impl/MessagingActivationServiceImpl_Empty.h"
#include "shared/PersistentStorage/PersistentStorageServiceImpl.h"
#include "shared/MetaSwitch/Impl/MetaSwitchRemoteAccountServiceImpl_Empty.h"
#include "shared/OfficeHours/Impl/DndServiceImpl.h"
#include "shared/Lua/Impl/LuaServiceImpl.h"
#include "shared/PreferenceKeys/Impl/LibtessaraPrefKeyServiceImpl.h"
#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"
#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"
#include "shared/PreferenceKeys/PrefKeySettingsServiceImpl.h"
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"
#include "shared/Telephony/Posix/TelephonyServiceImpl_Posix.h"
// The subscription manager's service.
#include "shared/Diriziv/Impl/SubscribableAccountsImpl.h"
#include "shared/Subscription/SubscriptionManagerServiceImpl.h"
// Content URIs and the file storage behind them.
#include "shared/Content/Impl/ContentProviderFactoryImpl.h"
#include "shared/Content/Impl/ContentURIServiceImpl.h"
#include "shared/Filesystem/Impl/FileStorageServiceImpl.h"
#include "shared/Filesystem/Impl/MetadataServiceImpl.h"
// The SDK API, network, incident reporter, welcome wizard and debug command services.
#include "shared/Debugging/Impl/DebugCommandServiceImpl.h"
#include "shared/IncidentReporter/Impl/IncidentReporterServiceImpl.h"
#include "shared/Net/Impl/NetworkServiceImpl.h"
// The STUN network meter over the network service's communicator.
#include "shared/NetworkMeter/Impl/NetworkMeterServiceImpl.h"
#include "shared/SDK/Impl/SdkApiService_Impl.h"
#include "shared/WelcomeWizard/Impl/WelcomeWizardServiceImpl.h"
// The stand-by services of features the desktop SDK does not have.
#include "shared/AppInterfaces/Impl/AppInterfaceServiceImpl_Empty.h"
#include "shared/CommandUri/Impl/CommandUriServiceImpl_Empty.h"
#include "shared/Diagnostics/Impl/DiagnosticsServiceImpl_Empty.h"
#include "shared/RTC/Impl/RTCConferenceServiceImpl_Empty.h"
#include "shared/SSO/Impl/SSOSettingServiceImpl_Empty.h"
#include "shared/WebService/Impl/LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty.h"
// Data sync.
#include "shared/DataSync/Impl/DataSyncStateServiceImpl.h"
// Certificate verification.
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"
// The network status, the user agent and the cookie jar, over the network service.
#include "shared/Net/Impl/CookieJarServiceImpl.h"
#include "shared/Net/Impl/UserAgentServiceImpl.h"
#include "shared/NetworkStatusServiceImpl.h"
#include "shared/Placeholders/PlaceholdersServiceImpl_Empty.h"
#include "shared/Placeholders/Impl/VariableResolverServiceImpl.h"
#include "shared/Templates/Impl/TemplateFilterServiceImpl.h"
#include "shared/Templates/Impl/TemplateServiceImpl.h"
#include "shared/Tabs/Impl/TabServiceImpl_Empty.h"
#include "shared/Theme/Impl/ThemeResourceServiceImpl_Empty.h"
#include "shared/Badges/Impl/BadgeAggregatorImpl.h"
#include "shared/Badges/Impl/BadgeManagerImpl.h"
#include "shared/CallLog/Impl/CallLogMediaDownloadServiceImpl.h"
#include "shared/CallLog/Impl/CallLogServiceImpl_Empty.h"
#include "shared/Media/Impl/PlaybackControlServiceImpl.h"
// The H2 session factory and the stand-by single sign-on and locale services.
#include "shared/H2/Impl/SessionFactoryImpl.h"
#include "shared/SSO/Impl/SSOServiceImpl_Empty.h"
#include "shared/SmartContacts/Impl/SmartContactsServiceImpl.h"
#include "shared/Translations/Impl/IcuPluralProviderImpl.h"
#include "shared/Translations/Impl/LocaleServiceImpl_Session.h"
#include "shared/Translations/Impl/TranslationsCacheImpl.h"
#include "shared/Translations/Impl/TranslationsFragmentsStorageImpl.h"
#include "shared/Translations/Impl/TranslationsServiceImpl.h"
// The download cache.
#include "shared/Download/Impl/CacheManagerImpl.h"
#include "shared/NumberRewriting/Impl/ContextFactoryServiceImpl.h"
// The registration agent service and the stand-by smart links it handles balance updates from.
#include "shared/Registrator/Impl/RegistratorAgentServiceImpl.h"
#include "shared/Registrator/Impl/DirizivRepoServiceImpl.h"
#include "shared/RTP/Impl/CodecServiceImpl.h"
#include "shared/SipEngine/Impl/SipEngineServiceImpl.h"
#include "shared/VQE/Impl/NoiseSuppressorFactoryServiceImpl_Empty.h"
#include "shared/VQE/Impl/NoiseSuppressorFactoryServiceImpl.h"
#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"
// The platform's permission answers (the registration agents' location permission).
#include "Posix/Permissions/PermissionManagerImpl_Posix.h"
#include "Posix/RTP/CodecServiceImpl_Posix.h"
// The dialer service.
#include "shared/DialerService/Impl/DialerServiceImpl.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
// The media bridge and its components.
#include "Posix/RTP/BridgeControllerComponents_Posix.h"
#include "Posix/RTP/ControllerImpl_Posix.h"

namespace Rurezizer {

// The SDK's platform slots carry what the operating system decides: on Linux without a GUI
// toolkit, the headless lifecycle (a desktop module registers its own lifecycle first), and the
// XDG folders.
void LibTessaraModuleServiceRegistrar::registerPlatformContextFreeServices(krel::service_collection& bundle) {
    Application::HeadlessLifecycleImpl::registerService(bundle);
    Filesystem::PathServiceImpl_Posix::registerService(bundle);
    // Content URIs: the shared providers and the desktop's local files (these for the program's own
    // callers only); ahead of the SDK's own factory, which the stage then leaves out.
    Content::posix::ContentProviderFactoryImpl_Posix::registerService(bundle);
    // The documents shipped in the bundle folder the path service names (the program's own folder):
    // headless programs read their account definitions there as the desktop program does.
    BundledAssets::BundledAssetsServiceImpl_Desktop::registerService(bundle);
    // The settings' key store and the runtime facts: no platform module exists on Linux, so the SDK
    // supplies them; a module above may register its own first (a test's fixed-key store).
    Runtime::RuntimeInfoServiceImpl_Posix::registerService(bundle);
    // The user's country and its calling code, from the locale (the shared keys' defaultCC).
    Telephony::TelephonyServiceImpl_Posix::registerService(bundle);
    // The key chain and its local key stores, all bound to the user's master secret.
    Keychain::posix::MasterSecretService::registerService(bundle);
    Keychain::LocalKeyStoreServiceImpl_Posix<Keychain::Default>::registerService(bundle);
    Keychain::LocalKeyStoreServiceImpl_Posix<Keychain::NoBackup>::registerService(bundle);
    Keychain::KeychainServiceImpl_Posix::registerService(bundle);
    // The desktop step's key sets, after its platform services: the platform audio set, then the
    // desktop set, each its key-set service and then its factory.
    PreferenceKeys::LibtessaraKeys_Posix::registerServices(bundle);
    PreferenceKeys::LibtessaraKeys_Desktop::registerServices(bundle);
    // The store of persistentStorage.ini, made for the persistent storage service.
    PersistentStorage::PersistentStorageFactoryImpl_Desktop::registerService(bundle);
    // The owner of the public interface's preferences front end and facade.
    SdkApiService_Impl::registerService(bundle);
    // TLS server chains judged by our chain verifier over the system CA bundle; registered ahead of
    // the stand-by factory of the shared group, which it replaces.
    Net::CertificateVerifierFactoryServiceImpl_Posix::registerService(bundle);
    // The desktop's expandable paths ("shared", "downloads", "recording" beside the shared ones), in
    // place of the shared service the ContextFree step offers.
    Filesystem::ExpandablePathServiceImpl_Desktop::registerService(bundle);
    // The registration agents: the permission answers of a desktop without a permission model.
    PermissionManagerImpl_Posix::registerService(bundle);
    // The offered audio codecs follow the "allCodecs" preference, in place of the shared list.
    RTP::CodecServiceImpl_Posix::registerService(bundle);
}

// In the order the SDK's services are listed; the services of the other SDK folders join here as
// they are wired.
void LibTessaraModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    // The SDK preference-key service comes first of all.
    PreferenceKeys::LibtessaraPrefKeyServiceImpl::registerService(bundle);
    Events::BusImpl::registerService(bundle);
    // The settings file and the SDK's key set over it: the key-set service builds its keys when the
    // stage has started, so they are registered in the ring before the context loads the file.
    PreferenceKeys::PrefKeySettingsServiceImpl::registerService(bundle);
    PreferenceKeys::LibtessaraSharedKeysFactoryImpl::registerServices(bundle);
    PreferenceKeys::NelvarioPrefKeyServiceImpl_Empty::registerService(bundle);
    Elevation::ElevationServiceImpl_Empty::registerService(bundle);
    ContextCallbacksServiceImpl::registerService(bundle);
    // The context's companions: saving an account through whichever context is current, and the
    // initial-context settings an edition may replace.
    ContextFunctionsServiceImpl::registerService(bundle);
    InitialContext::SettingsServiceImpl::registerService(bundle);
    Lifecycle::TerminatorServiceImpl::registerService(bundle);
    Lifecycle::GraveDiggerServiceImpl::registerService(bundle);
    // What the application reads of the log and the sinks it adds.
    Logs::LogServiceImpl::registerService(bundle);
    // What the log files begin with.
    Logs::LogHeaderServiceImpl::registerService(bundle);
    Filesystem::ExpandablePathServiceImpl::registerService(bundle);
    // Storage that outlives SDK contexts: the persistent JSON storage (which needs the path service and
    // the key store) and the global memory.
    JsonStorage::JsonStorageServicePersistentImpl::registerService(bundle);
    Memory::GlobalMemoryServiceImpl::registerService(bundle);
    // The one key kept outside the settings file (translations mode), in the platform's own store.
    PersistentStorage::PersistentStorageServiceImpl::registerService(bundle);
    // Do-not-disturb, with what it asks of accounts and telephony servers: until the account store
    // and the remote-account services join (registering ahead of these), no account is known.
    Dnd::ServiceImpl::registerService(bundle);
    // The account registry over the settings file's account list (the account definitions delivered
    // with the application, which its factory reads, are the platform step's).
    Account::AccountServiceImpl::registerService(bundle);
    BroadSoft::BroadSoftRemoteAccountServiceImpl_Empty::registerService(bundle);
    MetaSwitch::MetaSwitchRemoteAccountServiceImpl_Empty::registerService(bundle);
    // The key salt of the key chain.
    Keychain::KeySaltServiceImpl::registerService(bundle);
    // The built-in variables' campaign URL: the desktop has no install campaigns.
    CampaignTracking::CampaignTrackingServiceImpl_Empty::registerService(bundle);
    // Provisioning scripts: stateless, each evaluation in a sandboxed interpreter of its own.
    Lua::LuaServiceImpl::registerService(bundle);
    // The quick-dial image store and the backup's (empty) file metadata; content URIs, which read
    // avatars from that store through the shared providers.
    Filesystem::FileStorageServiceImpl::registerService(bundle);
    Filesystem::MetadataServiceImpl::registerService(bundle);
    Content::ContentProviderFactoryImpl::registerService(bundle);
    Content::ContentURIServiceImpl::registerService(bundle);
    // The process's socket factory for the SDK's network users; the debugging commands' dispatcher;
    // the end-user agreement flag of the welcome wizard.
    Net::NetworkServiceImpl::registerService(bundle);
    Debugging::DebugCommandServiceImpl::registerService(bundle);
    WelcomeWizardServiceImpl::registerService(bundle);
    // Stand-by services: each answers "nothing" until a module above registers the real one (the
    // application's user interface, an edition's sign-on settings and provisioning request).
    WebService::LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty::registerService(bundle);
    SSO::SSOSettingServiceImpl_Empty::registerService(bundle);
    CommandUri::CommandUriServiceImpl_Empty::registerService(bundle);
    AppInterfaces::AppInterfaceServiceImpl_Empty::registerService(bundle);
    Diagnostics::DiagnosticsServiceImpl_Empty::registerService(bundle);
    // Data sync: whether background synchronisation may run, followed by the data-synced heartbeats.
    DataSync::DataSyncStateServiceImpl::registerService(bundle);
    // Certificate verification: the stand-by verifier factory (a platform's serves instead) and the
    // service that owns the verifier, the user's exceptions and the client-certificate choice.
    Net::CertificateVerifierFactoryServiceImpl_Empty::registerService(bundle);
    Net::CertificateVerifierServiceImpl::registerService(bundle);
    // The network status over the network service's communicator (registered above).
    NetworkStatusServiceImpl::registerService(bundle);
    // The User-Agent text; the placeholder engine is not wired yet, so its templates stay as written.
    Net::UserAgentServiceImpl::registerService(bundle);
    Placeholders::PlaceholdersServiceImpl_Empty::registerService(bundle);
    // The values of the built-in placeholder variables and the "account" and "global" scopes.
    Placeholders::VariableResolverServiceImpl::registerService(bundle);
    // Templates render with the SDK's filters: placeholders, accounts and the context's rewriting rules.
    Templates::TemplateFilterServiceImpl::registerService(bundle);
    Templates::TemplateServiceImpl::registerService(bundle);
    // Stand-by: no theme resource files (so no theme package to extract) and no tab names, until a
    // platform or the application registers its own.
    Theme::ThemeResourceServiceImpl_Empty::registerService(bundle);
    Tabs::TabServiceImpl_Empty::registerService(bundle);
    // The shared cookie jar in its encrypted file (while the preference allows it).
    Net::CookieJarServiceImpl::registerService(bundle);
    // Messaging: no transport exists yet, so there is nothing to activate.
    Messaging::MessagingActivationServiceImpl_Empty::registerService(bundle);
    // The badge counters, kept in badges.bson in the data folder, and what keeps three of them current.
    BadgeManagerImpl::registerService(bundle);
    Badges::BadgeAggregatorImpl::registerService(bundle);
    // The H2 session factory with its shared response cache, and the services its interceptors ask:
    // single sign-on (a stand-by: no agent until an edition registers one) and the locale (the
    // session's languages; a program's module registers its own first).
    SSO::SSOServiceImpl_Empty::registerService(bundle);
    Translations::LocaleServiceImpl_Session::registerService(bundle);
    // Every text of the SDK and the program: the translations service over the fragments (the SDK's
    // baseline file; the program registers its own storage first), the locale service's languages,
    // ICU's plural rules and the cache file of the last merge.
    Translations::IcuPluralProviderImpl::registerService(bundle);
    Translations::TranslationsCacheImpl::registerService(bundle);
    Translations::TranslationsFragmentsStorageImpl::registerService(bundle);
    Translations::TranslationsServiceImpl::registerService(bundle);
    H2::SessionFactoryImpl::registerService(bundle);
    // Contact invitations, sent with the single sign-on token over the network service's clients.
    SmartContacts::SmartContactsServiceImpl::registerService(bundle);
    // The download cache of the downloaders; its index is written from the context's periodic tick.
    Downloader::CacheManagerImpl::registerService(bundle);
    // Number rewriting: the facts an account's rules test (account properties, country code, network
    // type) until the call-handling subsystem registers its fuller contexts.
    ::NumberRewriting::ContextFactoryServiceImpl::registerService(bundle);
    // Smart links: quit links are dispatched; the other kinds wait for the smart-link subsystem.
    SmartLink::SmartLinkServiceImpl::registerService(bundle);
    // What the SIP engine is built from: the codecs this build carries, and no noise suppression
    // until the voice-quality module registers its factory service.
    RTP::CodecServiceImpl::registerService(bundle);
    // Noise suppression of both call directions on the audio-processing library's suppressor; it
    // comes before the stand-by below, which the first registration overrides.
    VQE::NoiseSuppressorFactoryServiceImpl::registerService(bundle);
    VQE::NoiseSuppressorFactoryServiceImpl_Empty::registerService(bundle);
    // Where call recordings live, by reference, for the call objects, backup and restore.
    Recorder::RecorderStorageServiceImpl::registerService(bundle);
    // Emergency locations stand by (none configured) until the desktop's service joins.
    Emergency::EmergencyLocationServiceImpl_Empty::registerService(bundle);
    // What may hold a reset or logout back (the call repository refuses one while calls run).
    Reset::ResetConditionRepositoryImpl::registerService(bundle);
    // The server call log without a synchronisation agent (Idle, last fetch a success), its media
    // downloads over the downloader, and the requests that pause media playback.
    CallLog::CallLogServiceImpl_Empty::registerService(bundle);
    CallLog::CallLogMediaDownloadServiceImpl::registerService(bundle);
    Media::PlaybackControlServiceImpl::registerService(bundle);
}

void LibTessaraModuleServiceRegistrar::registerPlatformContextBoundServices(krel::service_collection&) {}

void LibTessaraModuleServiceRegistrar::registerContextBoundServices(krel::service_collection& bundle) {
    // The context's JSON storage (the home screen's documents).
    JsonStorage::JsonStorageServiceImpl::registerService(bundle);
    // The upload client of incidents, made when the context starts.
    IncidentReporter::IncidentReporterServiceImpl::registerService(bundle);
    // Conferencing stands by until the application registers its conference service.
    RTC::RTCConferenceServiceImpl_Empty::registerService(bundle);
    // The call repository: every call of the context, its groups and their changes.
    Call::RepositoryImpl::registerService(bundle);
    // The calls the context's incoming-call policy counts: none until the call model registers its
    // repository ahead of this one.
    Call::RepositoryImpl_Empty::registerService(bundle);
    // Accounts and registration states of the context's agents, and their notices.
    Registrator::RegistratorAgentServiceImpl::registerService(bundle);
    // The network meter over the network service's communicator, when the shared keys enable one:
    // in this stage because its start reads the keys, which are loaded before this stage starts. The
    // context restarts it on every network change and the automatic-call dial action waits for it.
    NetworkMeter::NetworkMeterServiceImpl::registerService(bundle);
    // The SIP event subscriptions of the SDK's features, run by the subscription manager over the
    // accounts' user agents as the Diriziv repository publishes them.
    Diriziv::SubscribableAccountsImpl::registerService(bundle);
    Subscription::SubscriptionManagerServiceImpl::registerService(bundle);
    // Every account's Diriziv user agent and registration state, fed by the two services above.
    Diriziv::DirizivRepoServiceImpl::registerService(bundle);
    // The signalling and media engine the agents make their user agents on.
    SipEngine::SipEngineServiceImpl::registerService(bundle);
    // The dialer: calls placed from outside the call handler go to the context's call handler.
    DialerServiceImpl::registerService(bundle);
    // Call redirection: forwards and transfers, following the calls of the repository above.
    Call::Redirection::ManagerImpl::registerService(bundle);
    // The media bridge between the calls' RTP audio and the sound devices, with the components it
    // makes when it starts (playback, recording, ringing).
    RTP::BridgeControllerComponentsFactoryImpl_Posix::registerService(bundle);
    Rtp::Bridge::ControllerImpl_Posix::registerService(bundle);
}

krel::array_const_ref<char> LibTessaraModule::name() const {
    return "libtessara";
}

krel::auto_ptr<Modules::ServiceRegistrar> LibTessaraModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new LibTessaraModuleServiceRegistrar());
}

void registerLibTessaraModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<LibTessaraModule>();
}

} // namespace Rurezizer
