// The SDK context: the object that turns the registered services into a running softphone. At most
// one exists per process, reached through the current-context slot and the static accessors below.
//
// Creation (create<C>): the lifecycle is asked first, and a terminating or terminated SDK refuses
// with nothing changed; then the context is constructed, made current (destroying the previous
// one), and beforeInit, init and afterInit run in that order. When any of them raises, the slot is
// cleared and the half-built context destroyed before the exception goes on: no caller ever finds
// a context that did not finish its start.
//
// beforeInit subscribes to the SDK event bus, reads the two allow-lists of the configuration,
// starts the ContextBound stage (stageHandle stops it again), applies the default overrides (the
// platform's, then the configuration's "prefKeys"/"prop" name and default attributes, in document
// order), loads the settings file, has the logs mask the OAuth registration values and reports the
// context as created. init, in this order: follows the call repository's call states, loads the
// rewriters it holds, applies the "modifications", makes the quick-dial image store, runs the
// preference migrations, reports the keys ready, follows network changes, takes and configures the
// communicator, makes the account factory and the incident reporter, the calling-code detector, the
// contact storage (and its migration), the registration agents and the tones; registers the
// configuration's accounts and applies "accounts"; makes the dial-action, quick-dial and
// action-button storages and the location engine; applies the provisioning; makes the web service,
// push processor, INFO and link managers, contact matcher, application interface and call handler;
// opens and migrates the event history, makes the event processor, contact sync, contact index and
// recordings uploader; runs the busy-lamp and quick-dial migrations; takes the media bridge;
// completes every stored account; names a usable active account; posts the first housekeeping
// tick; restricts the communicator to "networkConstraint"; follows the lifecycle (applying its
// current state at once) and reports the context as initialised.
// Destroying the context reports it as destroyed (when it was reported as created), cancels
// everything it posted and stops the ContextBound stage last.
//
// The objects of subsystems that do not exist in this layer yet (rewriters, contacts, tones, event
// history, ...) are declared as exclusive owners that stay null; each says what fills it. The
// registration agents are made by init (createRegistratorAgents).
//
// The slot: storing a new context destroys the previous one; destroyCurrent clears the slot;
// whatever is left is destroyed at process exit, after which the pointer reads null, so that an
// accessor called by a later exit-time destructor answers "no context" instead of following a dead
// pointer.
//
// Errors: krel::runtime_exception "SDK is terminated or terminating, use respawn() to respawn it",
// "PreferenceKeys::PrefKeySettingsService not available", "Settings could not be loaded" (a file
// that exists but cannot be read: the start must not go on, and the file is left as it is),
// "No SDK context" (an accessor that needs a context called without one); krel::general_exception
// "QuickDialStorage is not available!"; krel::optional_is_null_exception from init for an account
// the account service lists but cannot give. An exception leaving init carries the note
// "initializing libTessara context".
//
// Thread: the message loop's (the context is created, used and destroyed there); the only lock
// taken is the service holder's, around the stage start and stop.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_exception.h"
#include "krel_filesystem_path.h"
#include "krel_handle.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_net_tls_options.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
#include "shared/Events/Events.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"

#include <cstdint>
#include <memory>
#include <utility>

// The owned objects' types, from subsystems later in the build.
namespace krel::network {
class communicator2;
}
namespace Rtp::Bridge {
class Controller;
class IIndependentAudioDataSource;
}
namespace NumberRewriting {
class PersistentRewriter;
}
namespace FileTransfer {
class Repository;
}
namespace Balance {
struct Record;
}
namespace Rate {
struct Record;
class Checker;
}
namespace Tones {
class Factory;
}
namespace Tone {
class Manager;
}
namespace SipinfoManagement {
class Interface;
}
namespace ProvlinkManagement {
class Interface;
}
namespace Registrator {
class Agents;
class SdkAgentHost;
}
class CallHandler;
class SoftphoneAppInterface;
namespace Rurezizer {
namespace FileStorage {
class Storage;
}
class SipMessageCapture;
class LocationEngine;
class ContextCallbacksService;
namespace EventHistory {
class ContactMatcher;
class Storage;
class EventProcessor;
} // namespace EventHistory
namespace CountryCode {
class DefaultDetector;
}
namespace PushNotificationProcessor {
class Base;
}
namespace Contacts {
class PersistentStorage;
class TarventoContactSync;
class ContactSourceType;
struct ContactSyncSettings;
namespace Source {
class Base;
}
} // namespace Contacts
namespace Index {
class ContactIndex;
}
namespace Account {
class Factory;
}
namespace QuickDial {
class Storage;
}
namespace ActionButtons {
class Storage;
}
namespace Mergeable {
struct Source;
}
namespace DialAction {
class Storage;
}
namespace WebService {
struct Definition;
}
namespace CallRecordingsUploader {
class Agent;
}
namespace PreferenceKeys {
class KeyOverridesBuilder;
class LibtessaraSharedKeys;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
} // namespace Rurezizer
// For incoming number rewriting.
namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::Contacts {
class SmartContactsInterface;
}

namespace Rurezizer {

class Context : public krel::enable_handle2_disposer, krel::noncopyable {
public:
    // An exclusive owner of an object whose type is only declared here: whoever fills it gives the
    // deleter, so the context can hold (and destroy) the object before its subsystem exists.
    template <class T> using Owned = std::unique_ptr<T, void (*)(T*)>;
    template <class T> static Owned<T> none() noexcept { return Owned<T>(nullptr, nullptr); }

    using ReprovisioningCallback = krel::callback<void(bool)>;

    virtual ~Context();

    // Creates, makes current and starts a context of class C (constructed from args); see above.
    // Returns the context, which the slot owns.
    template <class C, class... Args> static C& create(const krel::xml::tree& configuration, Args&&... args);

    // The current context, or null when there is none (also after exit-time destruction).
    static Context* currentOrNull() noexcept;
    // The current context; raises "No SDK context" when there is none.
    static Context& current(const krel::location& where = krel::location::current());

    // Stores the context as the current one, destroying any previous one first; returns it.
    static Context& makeCurrent(krel::auto_ptr<Context>&& context);

    // Destroys the current context, if any; the slot reads null while it is destroyed.
    static void destroyCurrent() noexcept;

    // The store of the quick-dial images, made by init; null before.
    FileStorage::Storage* quickDialImages() const noexcept { return _quickDialImages.get(); }

    // Accessors of the objects the current context owns. Those named OrNull, and currentRegistratorAgents
    // and currentContactIndex, answer null without a context; the others raise "No SDK context".
    // An object not built in this layer reads null.
    static Registrator::Agents* registratorAgents();
    static Registrator::Agents* currentRegistratorAgents() noexcept;
    static Index::ContactIndex* currentContactIndex() noexcept;
    static EventHistory::ContactMatcher* currentContactMatcher();
    static Contacts::PersistentStorage* currentContactStorage();
    static void currentContactStorageOrNull(Contacts::PersistentStorage*& storage) noexcept;
    // The provisioned action buttons; null in a layer without them.
    ActionButtons::Storage* actionButtonStorage() noexcept { return _actionButtonStorage.get(); }
    static CountryCode::DefaultDetector* currentCountryCodeDetector();
    static Tone::Manager* currentToneManager();
    static krel::network::communicator2* currentCommunicator();
    // ---- dialing (SoftphoneContext_Dialing.cpp)
    // The call handler that the dialer places calls through: the context's own (createCallHandler),
    // or one a layer installed in its place (null without a context or handler).
    static CallHandler* currentCallHandler() noexcept;
    void setCallHandler(Owned<CallHandler> handler) noexcept;
    CallHandler* callHandler() const noexcept { return _callHandler.get(); }
    // Made once, by init after the application interface: a DefaultCallHandler over the registered
    // services and this context's application interface. A platform builds its own subclass here.
    virtual void createCallHandler();
    // The custom dial actions, made by init; null before.
    DialAction::Storage* dialActionStorage() const noexcept { return _dialActionStorage.get(); }
    static NumberRewriting::PersistentRewriter* currentRewriter();
    static krel::shared_ptr<PushNotificationProcessor::Base> currentPushNotificationProcessor();
    static krel::shared_ptr<PushNotificationProcessor::Base> currentPushNotificationProcessorOrNull() noexcept;
    static QuickDial::Storage* currentQuickDialStorage();
    // The event-history storage of the current context; null without a context or before one is set.
    static EventHistory::Storage* currentEventHistoryStorage() noexcept;
    // Gives the context its event-history storage (destroying one it held before).
    void setEventHistoryStorage(Owned<EventHistory::Storage> storage) noexcept;
    // The event processor the call objects hand their call results to; made by init, null without a
    // context.
    static EventHistory::EventProcessor* currentEventProcessor() noexcept;

    // The start, in the order create calls them.
    virtual void beforeInit(const krel::xml::tree& configuration);
    virtual void init(const krel::xml::tree& configuration);

    // ---- what init builds and runs (SoftphoneContext_Initialisation.cpp)
    // The one-time migrations (Migrations.h) over the loaded settings; nothing without them. The
    // rewriting-rules migration reaches the dial rules only while the context holds a dial rewriter.
    virtual void migratePreferences();
    // The contact storage has no migration of its own in this layer: nothing is run or recorded.
    virtual void migrateContactStorage();
    // Neither component is built in this layer: nothing is run or recorded, so a layer that has
    // them still finds the migrations due.
    virtual void migrateBusyLampAndQuickDial();
    // The quick-dial feature is a layer's: one that has it installs its storage
    // (setQuickDialStorage) and then runs this, which loads an installed storage.
    virtual void createQuickDialStorage();
    // Raises krel::general_exception "QuickDialStorage is not available!" without a storage.
    virtual void loadQuickDialStorage();
    // No action-button storage, contact matcher or contact index exists in this layer: a layer that
    // has one builds it here (setActionButtonStorage for the buttons).
    virtual void createActionButtonStorage() {}
    // Brings a call's history event up to date with its live call (the remote party a SIP call
    // presents now); the state itself is the call's to record. Nothing for a call the repository
    // does not hold. init subscribes it to the call repository.
    void onCallStateChanged(const EventHistory::EventPointer<EventHistory::CallEvent>& event,
                            Call::State::Type state);
    // The media platform's bridge, taken by init when the service is there; null otherwise.
    Rtp::Bridge::Controller* mediaBridge() const noexcept { return _mediaBridge; }
    // A configuration applied at run time: false, with nothing changed, while a call is alive.
    // Otherwise the allow-lists, the "prefKeys" defaults, the modifications, provisioning and the
    // "account" templates (each prepared once the factory knows its type), then every stored account
    // is completed and checked, the "accounts" element applied and the accounts reloaded; true.
    virtual bool provisionAccounts(const krel::xml::tree& configuration);

    // Default overrides of the platform layer, collected before those of the configuration's
    // "prefKeys" (which win for the same name). The base adds none.
    virtual void addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) {}

    // Accounts of the other layers' types are completed and validated by the account subsystem;
    // the SDK itself accepts them.
    virtual bool supportsGsmAccounts() { return true; }

    // The periodic tick: tells the context callbacks service (its context notification), then posts
    // itself again in tickPeriodMs. The first run comes tickPeriodMs after init.
    virtual void performHousekeeping();
    // Posts the next housekeeping run when a run would have work and none is posted: tickPeriodMs
    // after the previous run (or after init or a respawn), on the same grid however long the tick
    // was paused; nothing after the application terminated. A run with nothing to do is not
    // posted, so an idle context does not wake the process every tickPeriodMs.
    void armHousekeeping();

    // The settings-changed callback: one slot, run at the end of every settings pass (after the
    // pass's own steps, before OnSettingsChanged is published). Installing replaces the callback
    // there, an empty callback clears the slot. The answer names this installation, so that its
    // installer can clear the slot on its way out without clearing a later installer's callback.
    std::uint64_t setSettingsChangedCallback(krel::callback<void()> callback);
    // Clears the slot when it still holds the installation `installation` names; otherwise nothing.
    void clearSettingsChangedCallback(std::uint64_t installation) noexcept;
    // Asks for one settings pass: merged with one already asked for and not yet run.
    void requestSettingsChangedPass();

    // Whether no call of the call repository is alive (in a state that is not terminal); without a
    // repository no call can be. isIdle stops at the first live call, hasNoActiveCalls counts them
    // (SoftphoneContext_IncomingCalls.cpp).
    virtual bool hasNoActiveCalls();
    virtual bool isIdle();

    // ---- per-account queries (SoftphoneContext_Queries.cpp)
    // Starts a rate lookup of the number for the account; the handle owns the checker (releasing it
    // drops the lookup). Null, with the callback released uncalled, when the account has no agent, no
    // factory gives a checker or the checker refuses the number.
    virtual std::unique_ptr<Rate::Checker> checkCallRate(krel::string_ref accountId, krel::string_ref number,
                                                         krel::callback<void(const Rate::Record&)> callback);

    // ---- the incoming-call policy (SoftphoneContext_IncomingCalls.cpp)
    // Whether a new incoming call may ring, asked by the call repository; the file-transfer
    // repository asks with a transfer's event, which no rule concerns (always disposition 0). The
    // rules, first refusal wins: do-not-disturb (type "dnd"), the account's incoming-calls mode "off"
    // (disposition 2), call waiting switched off ("callWaiting" "0") with a call alive, and the
    // limit of concurrent calls ("maxNumberOfConcurrentCalls"; 0 means none for a business build
    // and one call otherwise). Every rejection is logged (category "Rurezizer") before the answer
    // returns. The event is consumed: released here, which stores it when it changed.
    virtual Call::RejectReason screenIncomingCall(EventHistory::EventPointer<EventHistory::Event> event);
    // An incoming call the agents brought in (after the repository admitted it): the call handler's
    // incoming-call policy decides about it, and its answer is kept on the event as "notifyUser"
    // (1 or 0) for whoever shows the event; then the facade's observer, when there is one, is told
    // of the event (onNewEvent). Nothing without a repository, a call or a handler.
    virtual void onIncomingCallEvent(EventHistory::EventPointer<EventHistory::CallEvent> event);

    // ---- incoming number rewriting and the location override (SoftphoneContext_IncomingNumbers.cpp)
    // Rewrites the caller of an incoming call (callerAddress, changed in place) and answers what the
    // rules decided. The smart contacts may first replace the address; then the account's own
    // "incomingCallRewriter" rules when it has any, else the context's loaded incoming-call rules,
    // else nothing (an empty result). The number is the address's user part; only a changed number
    // rebuilds the address (scheme and host kept around it), so an untouched caller keeps its
    // spelling. A redirect back to the account's own user name is dropped (dropSelfRedirect).
    virtual NumberRewriting::Result rewriteIncomingNumber(krel::string_ref accountId, krel::string& callerAddress);
    // Whether a rule can override the location policy: the loaded dial rules, the loaded incoming-call
    // rules, the stored dial actions' own rules, then every enabled account's "rewriting" rules. An account the service lists but cannot
    // give raises krel::optional_is_null_exception.
    virtual bool rewritingOverridesLocation();
    // The smart contacts that may resolve a caller; the inert stand-in until the agents give theirs.
    virtual Contacts::SmartContactsInterface& smartContacts();
    // The dial-number and incoming-call rule sets; null until given (setNumberRewriters).
    NumberRewriting::PersistentRewriter* rewriter() const noexcept { return _rewriter.get(); }
    NumberRewriting::PersistentRewriter* incomingCallRewriter() const noexcept { return _incomingCallRewriter.get(); }
    // Gives the context its dial-number and incoming-call rule sets, destroying those it held.
    void setNumberRewriters(Owned<NumberRewriting::PersistentRewriter> rewriter,
                            Owned<NumberRewriting::PersistentRewriter> incomingCallRewriter) noexcept;

    // ---- account removal and the relay key (SoftphoneContext_Accounts.cpp)
    // Removes an account that the account service knows: the settings take it out (refusing, with
    // their Warning, an imported account that must finish its setup unless force), the file is saved
    // and the context callbacks service hears of it (onAccountDeleted). An unknown id, a refusal or
    // missing settings change nothing and announce nothing. A failed save is logged (Error) and the
    // removal still announced: the account is gone from the settings, and the next save writes that.
    virtual void deleteAccount(krel::string_ref id, bool force);
    // The relay client's key: "localPelsoCommProtectionKey" decoded as standard Base64 (white space
    // between characters allowed); empty for an empty text and for any text that is not wholly
    // Base64, so that a damaged key is never used in part.
    virtual krel::array<unsigned char> relayProtectionKey();

    // The lifecycle's hooks, which onLifecycleStateChanged and the lifecycle's callbacks call.
    virtual void applicationWillResignActive() {}
    virtual void applicationDidBecomeActive();
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground();
    // Cancels everything the context posted; a settings pass that was waiting runs first, so the
    // settings changed before the end are saved.
    virtual void applicationDidTerminate();

    // Stores one account in the settings file and saves the file; the context callbacks service
    // hears of a new account (onAccountCreated) or a changed one (onAccountSettingsChanged), with
    // the identifier as stored. An account is new when the account service does not know its id. A
    // new, enabled, not imported account becomes the active one when none is. Beyond maxAccountCount
    // type-less accounts, other type-less ones (not imported) are removed in list order. Raises "Settings could not be saved" (nothing is announced then) and "Account could
    // not be stored" for a tree the settings refuse.
    virtual void saveAccount(::PreferenceKeys::AccountTree& account);

    // Provisioning from a portal belongs to the editions that have one: the base refuses (false) and
    // releases the callback without calling it.
    virtual bool startFullReprovisioning(ReprovisioningCallback&& callback);
    virtual bool startSelectiveReprovisioning(bool accounts, bool settings, bool assets,
                                              ReprovisioningCallback&& callback);
    virtual bool startGlobalProvisioning(ReprovisioningCallback&& callback);
    virtual bool startReprovisioning(ReprovisioningCallback&& callback);
    virtual bool startRetheming(ReprovisioningCallback&& callback);

    // The TLS record the shared keys ask for (ContextTlsSettings.h), from the built-in one.
    krel::network::tls_options tlsOptions() const;

    // Asks the network status service to compare the interfaces with the last ones (which tells the
    // registration agents when they differ); nothing when that service cannot be reached.
    virtual void refreshNetworkStatus();

    // Records that a one-time migration ran: a Warning "Migration %{} applied" and the node's child
    // of that name set to "1" (made when missing).
    static void markMigrationApplied(krel::xml::tree& node, krel::array_const_ref<char> name);

    // The position source of the context's parts, made by init (createLocationEngine); null before.
    LocationEngine* locationEngine() const noexcept { return _locationEngine.get(); }
    // The live SIP traffic log, made (disabled) with the context; the settings pass follows
    // "sipMessageCapture" with it, and the SDK's network interface installs its callback.
    SipMessageCapture* sipMessageCapture() const noexcept { return _sipMessageCapture.get(); }

    // Delay of the re-posted housekeeping run and of the first one.
    static constexpr std::int32_t tickPeriodMs = 5000;
    // Delay of the network refresh after the application became active.
    static constexpr std::int32_t activationRefreshDelayMs = 50;

    // ---- shared keys, factories, event history, web services and housekeeping
    // (SoftphoneContext_Factories.cpp, _EventHistory.cpp, _WebServices.cpp, _Housekeeping.cpp)
    // The SDK's shared preference keys; raises "PreferenceKeys::LibtessaraSharedKeys::Service not
    // available" before beforeInit took the service or once it is gone.
    const PreferenceKeys::LibtessaraSharedKeys& sharedKeys() const;
    // Opens the store "historyStorageType" names: "sql" the plain eventHistory.db, "confidentialsql"
    // the encrypted eventHistory.sdb under the key store's History key, any other text a store that
    // keeps nothing. For the encrypted store the key comes first: a key store that cannot give it
    // raises and leaves every file and the current store as they were. Then a plain file left from
    // before is moved into the encrypted one and deleted with its journals only once its rows are
    // there; a move that cannot finish keeps the plain file for the next start. Replaces the store.
    virtual void openEventHistory();
    // Null when there is no context.
    static EventHistory::Storage* currentEventHistoryStorageOrNull() noexcept;
    // Replaces the event processor with the base one.
    virtual void createEventProcessor();
    // Made once (a second call keeps the first): the direct push processor when the read-only key
    // "pelsoDisabled" is true ("1" or "on" in any case), else the relay service's.
    virtual void createPushNotificationProcessor();
    // Made once: the SDK's empty application interface and its default INFO and link managers.
    virtual void createAppInterface();
    // Replaces the application interface (a platform's createAppInterface makes its own).
    void setAppInterface(Owned<SoftphoneAppInterface> appInterface) noexcept;
    virtual void createSipinfoManagement();
    virtual void createProvlinkManagement();
    // Made once: the factory of the call-progress tones (the account's tone descriptions over the
    // built-in ones), which reads the settings through the settings service at each request.
    // Made once (a second call keeps the first): the country-code detector over the country-code
    // matching rules ("ccmatching.xml" in the platform data folder over "ccmatchingDefaults.xml" in
    // the bundle, loaded here when not yet), with the "iddFormattingMap" the shared keys hold now.
    virtual void createCountryCodeDetector();
    // The context's calling-code detector; null before createCountryCodeDetector.
    CountryCode::DefaultDetector* countryCodeDetector() const noexcept { return _countryCodeDetector.get(); }
    // The country-code matching rules; made by beforeInit (seedRewriters), loaded by init.
    NumberRewriting::PersistentRewriter* countryCodeRewriter() const noexcept { return _ccRewriter.get(); }
    virtual void createTonesFactory();
    Tones::Factory* tonesFactory() const noexcept { return _tonesFactory.get(); }
    // Tone manager: made when there is none, then loaded from the tone document; the load's result.
    virtual bool createToneManager();
    Tone::Manager* toneManager() const noexcept { return _toneManager.get(); }
    SoftphoneAppInterface* appInterface() const noexcept { return _appInterface.get(); }
    SipinfoManagement::Interface* sipinfoManagement() const noexcept { return _sipinfoManagement.get(); }
    ProvlinkManagement::Interface* provlinkManagement() const noexcept { return _provlinkManagement.get(); }

    // Method numbers of a web-service definition: "get" 1, "post" 2, "put" 3, "head" 4, "delete" 5,
    // "patch" 6, in any case; 0 for the empty text and anything else (no trimming).
    static std::int32_t parseWebServiceMethod(krel::array_const_ref<char> text) noexcept;
    // Builds the uploader from the "callRecordingsUploader" keys when its URL is not empty; an empty
    // URL keeps whatever uploader there was.
    virtual void createCallRecordingsUploader();
    // The "invitationCreated" definition of the configuration (its Url, PostData, ... children).
    virtual void createInvitationWebService(const krel::xml::tree& configuration);
    // A new definition from the "globalExtProv" keys, read at each call.
    virtual WebService::Definition globalExtProvWebService();
    CallRecordingsUploader::Agent* callRecordingsUploader() const noexcept { return _callRecordingsUploader.get(); }
    // Null before createInvitationWebService.
    const WebService::Definition* invitationWebService() const noexcept { return _invitationWebService.get(); }

    // Unreferenced attachments fetched per tick, and examined messages per tick in the background and
    // in any other state.
    static constexpr std::int32_t attachmentBatch = 50;
    static constexpr std::int32_t messageBatchBackground = 200;
    static constexpr std::int32_t messageBatch = 50;

    // ---- configuration application (SoftphoneContext_Configuration.cpp)
    // False, nothing changed, while the context is not idle; otherwise announces the tree
    // (willApplyExternalProvisioning), applies it as external and its "modifications/prefKeys".
    virtual bool applyExternalProvisioning(const krel::xml::tree& configuration);
    virtual void willApplyExternalProvisioning(const krel::xml::tree& configuration) {}

    // ---- contact sources and synchronisation (SoftphoneContext_Contacts.cpp)
    // Replaces the contact storage: the sources of "contactSourceType" in list order (kinds without a
    // source, and names of no kind, skipped), in contactStorageDirectory()/"contacts".
    virtual void createContactStorage();
    // Replaces the synchronisation when the platform's settings name a service (their first text),
    // observed by the context; keeps what there was otherwise.
    virtual void createContactSync();
    // The platform's contact-sync settings; the SDK's are empty (no synchronisation).
    virtual Contacts::ContactSyncSettings contactSyncSettings();
    // Called when the synchronisation reports changed contacts: the smart contacts are refreshed once
    // they exist.
    virtual void contactsSynchronised() {}
    Contacts::TarventoContactSync* contactSync() const noexcept { return _contactSync.get(); }

    // ---- account preparation and storage (SoftphoneContext_AccountStorage.cpp)
    // Completes an account in place before it is used: its type's defaults with the incoming-mode
    // migration, the Opus identifiers, the codec orders limited to "allCodecs" (without 107) and
    // "allVideoCodecs" (an order that held no entry stays empty), the account layer's remaining
    // migrations (a GSM account disabled when supportsGsmAccounts says no), and its "password" and
    // "cloud_password" registered as sensitive so that the logs mask them.
    virtual void prepareAccount(::PreferenceKeys::AccountTree& account);
    // Has the registration agents follow the stored accounts (agents of removed or disabled accounts
    // retire and unregister, new or enabled ones get theirs), saves the settings file (a failure is
    // logged) and asks for a settings pass.
    virtual void reloadAccounts();
    // The most accounts without a type (not counting imported ones) the settings file may hold;
    // saveAccount removes the oldest others beyond it. The SDK sets no limit.
    virtual std::int32_t maxAccountCount() { return 2147483647; }
    // The context's one account factory, made on first use.
    Account::Factory& accountFactory();

    // ---- registration agents (SoftphoneContext_RegistratorAgents.cpp)
    // Replaces the collection (the previous one and its agents go first) by one over the context
    // whose SIP and push-only agents are real (Registrator::installSdkAgentMakers over the context's
    // agent host). init calls it once; the agents themselves come when the context is initialised.
    virtual void createRegistratorAgents();
    // A change of the network's interfaces or type (SoftphoneContext_SettingsChanges.cpp): the
    // registration agents re-evaluate their registrations (Registrator::Agents::networkChanged), the
    // network meter measures again (NetworkMeterService::restart), and with "noDNSCache" on the
    // communicator's DNS client forgets every cached name. init subscribes it to the network status
    // service.
    virtual void onNetworkParametersChanged();
    // ---- legacy history migration and the file-transfer repository (SoftphoneContext_LegacyHistory.cpp)
    // init's step right after openEventHistory, run on every start. The call and message files of
    // earlier versions are imported into a store that keeps history on disk (importLegacyHistory:
    // a file goes only once it was opened and has nothing importable left). Then the attachment rows
    // no event refers to: those naming a file (expandable path) lose their file, when it is inside
    // our folders (isAttachmentFilePath), and their row, 50 rows a pass while a pass removes one.
    // Once per settings file ("m20181003" under "migration"/"history"), recordings of calls stored as
    // a bare name are rewritten to the recordings folder's form. Last, every unreferenced row goes.
    // Exceptions of the store and the importers leave init.
    virtual void migrateLegacyHistory();
    // Made by the constructor, destroyed before the event history.
    FileTransfer::Repository* fileTransferRepository() const noexcept { return _fileTransferRepository.get(); }
    // Unreferenced attachment rows fetched per clean-up pass, and recorded calls rewritten per page.
    static constexpr std::int32_t legacyAttachmentBatch = 50;
    static constexpr std::int32_t recordingRewriteBatch = 100;

    // ---- audio assets the calls play (music on hold)
    // The path of the tone asset the name gives; empty when this context has no such asset.
    virtual krel::string assetPath(krel::array_const_ref<char> toneName);
    // A source playing the file at the rate (Hz), looping when asked; null when this context cannot
    // open it.
    virtual std::unique_ptr<Rtp::Bridge::IIndependentAudioDataSource> openAudioFile(krel::array_const_ref<char> path,
                                                                                   std::int32_t sampleRate,
                                                                                   bool looping);

protected:
    // Steps and hooks only the context itself calls; a layer that extends the context overrides or
    // reaches them as its own.
    // A new storage over "dialActions.xml" in the data folder replaces the previous one (unsaved),
    // is loaded, and is observed: every save of it asks for a settings pass.
    void createDialActionStorage();
    // Whether the rules of a stored dial action can override the location policy.
    bool dialActionsOverrideLocation() const;
    virtual void afterInit() {}
    // Takes the network service's communicator (null without the service).
    virtual void acquireCommunicator();
    // Always replaces the account factory, dropping every template registered before.
    virtual void createAccountFactory();
    virtual void createContactMatcher() {}
    virtual void createContactIndex() {}
    // One settings pass (only from the message that requestSettingsChangedPass posts), deciding only by the
    // keys' change marks (SoftphoneContext_SettingsChanges.cpp). In order: the context callbacks
    // service hears of it; a marked TLS key applies the TLS settings again; a marked
    // "contactSourceType" gives the contact storage a source of each listed kind it lacks and takes
    // away the kinds no longer listed (a reordered list changes nothing); the storage refreshes its
    // sources; a marked "contactMatchOrder" empties the contact matcher's cache; a marked "defaultCC"
    // or "contactSyncHost" hands contactSyncSettings to the synchronisation; a marked
    // "sipMessageCapture" switches the capture to the key's value; a marked
    // "callRecordingsUploaderUrl" destroys the uploader and builds it again; the location engine is
    // destroyed and made again when it is the inert one and rewritingOverridesLocation, or when
    // "locationPolicy", "regLocationPolicy" or "eulaAgreed" is marked. Then the settings-applied
    // callback runs when set, and OnSettingsChanged is published on the SDK bus. Steps whose object
    // the context does not have are skipped.
    virtual void applySettingsChanges();
    // The balance the account's agent keeps; the process-wide empty record when the account has no
    // agent or its agent no balance feature.
    virtual const Balance::Record& balanceForAccount(krel::string_ref accountId);
    // A redirect (CallAction::Forward) whose target is the account's "username" once both are
    // normalised (scheme and host compared without case) becomes no action with no target: the call
    // would only come back to this phone.
    static void dropSelfRedirect(NumberRewriting::Result& result, Account::AccountService& accounts,
                                 krel::string_ref accountId);
    // Maps the lifecycle's state to the hooks (at the start, with the state it has then).
    virtual void onLifecycleStateChanged();
    virtual void applicationWillTerminate();
    virtual void applicationDidRespawn();
    virtual void extensionHook() {}
    virtual krel::string numberRewritingHint() { return {}; }
    virtual void onProvisioningApplied() {}
    // The country-code matching rules' object over its files, made unloaded when there is none.
    void ensureCountryCodeRewriter();
    // Source "extProv" when external, else "provisioning". In this order: the "dialActions" children
    // merged (and stored once any changed); "quickDial": its "maxQuickDialReplacePriority" (a whole
    // signed 32-bit decimal, else ignored) pruned below, its children merged and the storage saved
    // when it has any; the configuration logged ("Provisioning %{}") with every password and every
    // secret-named key masked, the masked values joining the process's sensitive texts; the
    // "actionButtons" children applied; each root "contactNumberRewriter" whose "source" names a
    // contact source handed to the contact storage, that source synchronised again when its rules
    // changed. A storage that does not exist is skipped.
    virtual void applyProvisioning(const krel::xml::tree& configuration, bool external);
    // The source of a kind: "dav", "ws", "office365", "google", "broadsoft"; none for "ab", "qd".
    virtual std::unique_ptr<Contacts::Source::Base>
    createContactSource(const Contacts::ContactSourceType& type);
    // Where the contact storage keeps its folder; the SDK's data folder.
    virtual krel::filesystem2::path contactStorageDirectory();
    // The account templates of the configuration's "account" children, in document order: each is
    // built from its "core" (source "provisioning", an empty one when missing), the defaults of its
    // "props" definitions (source "default") and its other children except "plist" (source
    // "provisioning"), prepared, and registered with the account factory for its type together with
    // the definitions' validators and the rule-based filter of its "filter" child.
    virtual void loadAccountsFromConfiguration(const krel::xml::tree& configuration);
    // The expandable path of a recording stored by name: "%recording(external)%/NAME.wav", NAME the
    // text between the first "(" and the first ")" after it (the whole value without a "(", the rest
    // without a ")").
    static krel::string recordingFilePath(krel::array_const_ref<char> value);

    Context();

    // The shared key set's service, taken in beforeInit once the ContextBound stage runs; empty
    // before.
    const krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>&
    sharedKeysService() const noexcept {
        return _sharedKeysService;
    }

    // For an embedding layer: called at the end of each settings pass.
    void setSettingsAppliedCallback(krel::callback<void()>&& callback) { setSettingsChangedCallback(std::move(callback)); }

    krel::message::source& messageSource() noexcept { return _messageSource; }

    // For a layer that has the quick-dial feature (see createQuickDialStorage).
    void setQuickDialStorage(Owned<QuickDial::Storage> storage) noexcept { _quickDialStorage = std::move(storage); }
    // For a layer that has action buttons (see createActionButtonStorage).
    void setActionButtonStorage(Owned<ActionButtons::Storage> storage) noexcept {
        _actionButtonStorage = std::move(storage);
    }
    // For a layer whose contact storage is its own (from its createContactStorage).
    void setContactStorage(Owned<Contacts::PersistentStorage> storage) noexcept { _contactStorage = std::move(storage); }

    // Called by init once the settings are loaded: a platform that needs a location engine sets one
    // (setLocationEngine) and then runs this, which makes an EmptyLocationEngine when none is set.
    virtual void createLocationEngine();
    // Replaces the context's engine, destroying the previous one.
    void setLocationEngine(std::unique_ptr<LocationEngine> engine);

private:
    // One user of the process's default message loop for the context's life.
    class MessageLoopReference : krel::noncopyable {
    public:
        MessageLoopReference();
        ~MessageLoopReference();
    };

    static void refuseWhenTerminating();
    [[noreturn]] static void throwNoContext(const krel::location& where);
    void startContextBound();
    void applyDefaultOverrides(const krel::xml::tree& configuration);
    // The OAuth registration values join the process's sensitive texts, so that the logs mask them.
    void registerSensitiveSettings();
    void subscribeToLifecycle();
    // ---- init's own steps (SoftphoneContext_Initialisation.cpp)
    void subscribeToCallStates();
    void loadRewriters();
    void takeMediaBridge();
    // Completes every account the account service lists (imported ones left alone).
    void prepareStoredAccounts();
    // The account templates of the configuration (loadAccountsFromConfiguration); each prepared
    // before its template is registered, or after it.
    void registerAccountTemplates(const krel::xml::tree& configuration, bool prepareAfterRegistering);

    // The context's owned parts, one per concern: each keeps its state private, checks that it is
    // used from the context's thread, and is reached only through the context's own operations.

    // Settings passes: the one pass a run of changes asks for, and the settings-applied slot that
    // runs at the end of each (SoftphoneContext.cpp; the slot's call in
    // SoftphoneContext_SettingsChanges.cpp).
    class SettingsPasses : krel::noncopyable {
    public:
        explicit SettingsPasses(Context& context) noexcept : _context(context) {}
        // Posts one pass unless one is posted and has not run yet, so that many changes in a row
        // cause one pass.
        void request();
        // Whether a pass is posted and has not run yet.
        bool waiting() const noexcept;
        // One pass: the context's applySettingsChanges, the tick armed again, the settings file saved
        // and its change marks cleared (a failed save keeps them).
        void run();
        std::uint64_t install(krel::callback<void()> callback);
        void clear(std::uint64_t installation) noexcept;
        bool installed() const noexcept;
        // Runs a copy of the installed callback, when there is one.
        void runInstalled();
        // Empties the slot for good, first thing in the context's destructor.
        void release() noexcept;

    private:
        [[no_unique_address]] krel::sequence_checker _sequence;
        Context& _context;
        krel::callback<void()> _installed;
        std::uint64_t _installation = 0; // 0: the slot is empty
        // Per context, so that a context destroyed with a pass posted cannot keep its successor from
        // ever posting one.
        bool _posted = false;
    };

    // The housekeeping tick's state and its steps (SoftphoneContext_Housekeeping.cpp); the run itself
    // is the context's performHousekeeping, which platforms extend.
    class Housekeeping : krel::noncopyable {
    public:
        explicit Housekeeping(Context& context) noexcept : _context(context) {}
        // See armHousekeeping.
        void arm();
        // Whether a run would do anything: a service waits for the tick, the recordings uploader looks
        // for work, attachments are still to be cleaned up, or messages may expire.
        bool wanted() const;
        // The grid starts now and follows the services that wait for the tick; then the first run is
        // armed. init's step.
        void start(ContextCallbacksService* callbacks);
        // A run's own steps: the uploads, the attachment clean-up while one is pending, the expired
        // messages. Raises what they raise.
        void runSteps();
        // The attachment clean-up is due again (the application became active).
        void markPending() noexcept;
        // The application terminated: the posted run was cancelled and none is posted until resume.
        void stop() noexcept;
        // A respawn: the grid starts again now and the tick is armed.
        void resume();
        // Drops the wait for the services and forgets the run the context's cancellation removed.
        void release() noexcept;
        bool pending() const noexcept;
        // Whether the next run is posted.
        bool armed() const noexcept;

    private:
        void attachmentCleanup();
        void messageAutoDelete();

        [[no_unique_address]] krel::sequence_checker _sequence;
        Context& _context;
        bool _pending = true;
        // The run posted through the context's message source (cleared wherever that is cancelled).
        bool _armed = false;
        // From the application's termination until a respawn.
        bool _stopped = false;
        // The process clock's time the tick's grid counts from: the last run, init or a respawn.
        std::int64_t _fromNs = 0;
        // A service that starts waiting for the tick arms a paused one.
        krel::shared_ptr<krel::callback<void()>> _wanted;
    };

    // The configuration's application (SoftphoneContext_Configuration.cpp; the dial actions' merge in
    // SoftphoneContext_Dialing.cpp) and the allow-lists that decide which keys external provisioning
    // reaches.
    class Configuration : krel::noncopyable {
    public:
        explicit Configuration(Context& context) noexcept : _context(context) {}
        // The configuration's allow-lists ("allowedExternalKeys", "allowedExternalFilePaths": comma-
        // separated, empty items dropped); both are replaced, absent elements giving empty lists.
        void loadAllowedExternalLists(const krel::xml::tree& configuration);
        const krel::array<krel::string>& allowedExternalKeys() const noexcept;
        const krel::array<krel::filesystem2::path>& allowedExternalFilePaths() const noexcept;
        // Merges each child of the document's "dialActions" element with the source "provisioning" (or
        // "extProv") and saves the storage when a merge changed it. Nothing without a storage.
        void mergeProvisionedDialActions(const krel::xml::tree& configuration, bool external);
        void mergeProvisionedQuickDial(const krel::xml::tree& configuration, const Mergeable::Source& source);
        void applyProvisionedActionButtons(const krel::xml::tree& configuration,
                                           const Mergeable::Source& source);
        void applyContactNumberRewriters(const krel::xml::tree& configuration);
        // The "prefKeys" child of "modifications", then its "rewriting", "ccRewriting" and
        // "incomingCallRewriter" children for the rewriters that exist.
        void applyModifications(const krel::xml::tree& modifications, bool external);
        // A complete rule document for the rewriter (nothing for the empty tree). Under its optional
        // "condition" (and "negate"), tested against the rewriter's current rules as compact XML text, the
        // rewriter takes the document's rules in place of its own and writes its file.
        void applyRewritingModification(NumberRewriting::PersistentRewriter* rewriter,
                                        const krel::xml::tree& modification);
        // The configuration's "rewriting", "ccRewriting" and "incomingCallRewriter" documents become the
        // rewriters' rules and files, each only where its file does not exist yet: a file that is there,
        // or a path whose status cannot be read, is never written over.
        void seedRewriters(const krel::xml::tree& configuration);
        // One child per key (element name = key name, text = value) with the optional attributes "ref",
        // "condition", "negate" and "action" ("add", "remove", anything else overwrite). External
        // modifications reach exactly the keys in allowedExternalKeys, the starting configuration's
        // exactly the others. Unknown keys and false conditions skip the child.
        void applyPrefKeyModifications(const krel::xml::tree& prefKeys, bool external);
        // "gsm" 3, "xmpp" 2, "sip" or empty 1, anything else 0.
        static std::int32_t parseAccountType(krel::array_const_ref<char> text) noexcept;
        // The "accounts" element, through the account service (nothing without one): with
        // deleteUnknownAccounts exactly "1" every stored account its "account" children do not name goes;
        // then each child with an "id": a stored account is deleted ("delete" exactly "1") or has the
        // child's settings merged in with the source "extProv" (so that what the user or the system wrote
        // stays) and is saved; an account not stored is created from the child unless it says "delete",
        // with the factory's defaults of its type (parseAccountType of "type") under the child's settings,
        // and completed (prepareAccount) before its first save. An account that fails its type's
        // validators after the merge is not saved; the others still are.
        void applyAccountsElement(const krel::xml::tree& accounts);

    private:
        [[no_unique_address]] krel::sequence_checker _sequence;
        Context& _context;
        krel::array<krel::string> _allowedExternalKeys;
        krel::array<krel::filesystem2::path> _allowedExternalFilePaths;
    };

    // The network side (SoftphoneContext_NetworkConstraint.cpp, SoftphoneContext_SettingsChanges.cpp):
    // the communicator the context took, the interface restriction and the TLS record handed to it,
    // and the subscription to network changes.
    class Connectivity : krel::noncopyable {
    public:
        explicit Connectivity(Context& context) noexcept : _context(context) {}
        // Takes the network service's communicator (null without the service).
        void take();
        // The communicator take() took; null before.
        krel::network::communicator2* taken() const noexcept { return _communicator; }
        // The communicator take() took; before that, the network service's (null without either).
        krel::network::communicator2* communicator() const;
        // Follows the network status service's changes with the context's onNetworkParametersChanged.
        void subscribeToNetworkChanges();
        // The communicator of the network service is restricted to the interface kind
        // "networkConstraint" names ("wifi", "cellular", ... in any case); "unspecified" and a text that
        // names no kind lift any restriction. Nothing without the network service, its communicator or
        // the shared keys.
        void applyNetworkConstraint();
        // The interface kind a "networkConstraint" text restricts to; none for "unspecified" and for a
        // text that names no kind.
        static krel::optional<std::uint32_t> networkConstraintKind(krel::array_const_ref<char> text) noexcept;
        // Hands the context's tlsOptions to the communicator; nothing without one.
        void applyTlsSettings();

    private:
        [[no_unique_address]] krel::sequence_checker _sequence;
        Context& _context;
        krel::network::communicator2* _communicator = nullptr; // from the network service
        krel::handle2 _networkSubscription;
    };

    friend struct ContextTestAccess;

    // In dependency order: destroyed from the bottom up, so the stage handle goes last and the
    // message source (whose posts may call into every owned object) first.
    krel::handle2 _stageHandle;
    // Its callback slot is emptied first thing in the destructor, so that nothing the teardown
    // triggers can call it.
    SettingsPasses _settingsPasses{*this};
    MessageLoopReference _messageLoopReference;
    Owned<SipMessageCapture> _sipMessageCapture = none<SipMessageCapture>(); // the SIP capture's subsystem
    Owned<NumberRewriting::PersistentRewriter> _rewriter = none<NumberRewriting::PersistentRewriter>(); // number rewriting
    Owned<NumberRewriting::PersistentRewriter> _ccRewriter = none<NumberRewriting::PersistentRewriter>();
    Owned<NumberRewriting::PersistentRewriter> _incomingCallRewriter = none<NumberRewriting::PersistentRewriter>();
    Owned<EventHistory::ContactMatcher> _contactMatcher = none<EventHistory::ContactMatcher>(); // the desktop layer
    Owned<FileTransfer::Repository> _fileTransferRepository = none<FileTransfer::Repository>(); // file transfer
    Rtp::Bridge::Controller* _mediaBridge = nullptr;                                            // the media platform
    Owned<EventHistory::Storage> _eventHistoryStorage = none<EventHistory::Storage>();          // event history
    Owned<EventHistory::EventProcessor> _eventProcessor = none<EventHistory::EventProcessor>(); // event history
    Owned<LocationEngine> _locationEngine = none<LocationEngine>();                   // the location engines
    Owned<Tones::Factory> _tonesFactory = none<Tones::Factory>();                     // tones
    Owned<Tone::Manager> _toneManager = none<Tone::Manager>();                        // tones
    Owned<CountryCode::DefaultDetector> _countryCodeDetector = none<CountryCode::DefaultDetector>(); // calling codes
    Owned<SipinfoManagement::Interface> _sipinfoManagement = none<SipinfoManagement::Interface>();    // SIP INFO
    Owned<ProvlinkManagement::Interface> _provlinkManagement = none<ProvlinkManagement::Interface>(); // provisioning links
    krel::shared_ptr<PushNotificationProcessor::Base> _pushNotificationProcessor;                  // push
    Owned<FileStorage::Storage> _quickDialImages = none<FileStorage::Storage>(); // "qdimages" in the data folder
    Owned<Contacts::PersistentStorage> _contactStorage = none<Contacts::PersistentStorage>();      // contacts
    Owned<Index::ContactIndex> _contactIndex = none<Index::ContactIndex>();                        // contact index
    Owned<Contacts::TarventoContactSync> _contactSync = none<Contacts::TarventoContactSync>();     // contact sync
    // Before the collection, so that it outlives every agent made over it.
    Owned<Registrator::SdkAgentHost> _registratorAgentHost = none<Registrator::SdkAgentHost>();
    Owned<Registrator::Agents> _registratorAgents = none<Registrator::Agents>();                   // registration
    Owned<CallHandler> _callHandler = none<CallHandler>();                                         // the desktop layer
    Owned<Account::Factory> _accountFactory = none<Account::Factory>();                            // accounts
    Owned<QuickDial::Storage> _quickDialStorage = none<QuickDial::Storage>();                      // quick dial
    Owned<ActionButtons::Storage> _actionButtonStorage = none<ActionButtons::Storage>();           // provisioning
    Owned<DialAction::Storage> _dialActionStorage = none<DialAction::Storage>();                   // dial actions
    Owned<WebService::Definition> _invitationWebService = none<WebService::Definition>();          // web services
    Owned<SoftphoneAppInterface> _appInterface = none<SoftphoneAppInterface>();                    // the app interfaces
    Owned<CallRecordingsUploader::Agent> _callRecordingsUploader = none<CallRecordingsUploader::Agent>(); // uploads
    Configuration _configuration{*this};
    Housekeeping _housekeeping{*this};
    // Only a context that was announced as created is announced as destroyed.
    bool _announcedCreated = false;
    krel::shared_ptr<krel::callback<void(const Events::SdkEvent&)>> _busSubscription;
    krel::handle2 _lifecycleSubscription;
    // Released with the lifecycle's, first thing in the destructor: a call that ends while the
    // members go must not reach a half-destroyed context.
    krel::handle2 _callStateSubscription;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _sharedKeysService;
    krel::message::source _messageSource;
    // ---- legacy history migration and the file-transfer repository (SoftphoneContext_LegacyHistory.cpp)
    void createFileTransferRepository();
    void removeUnreferencedAttachmentFiles(EventHistory::Storage& storage);
    void rewriteRecordingPaths(EventHistory::Storage& storage);
    // ---- settings and network changes (SoftphoneContext_SettingsChanges.cpp)
    void updateContactSources(const PreferenceKeys::LibtessaraSharedKeys& keys);
    // The context's checks of its own entries (the parts check theirs).
    [[no_unique_address]] krel::sequence_checker _sequence;
    // Last, so that its network subscription ends before anything a network change would reach goes.
    Connectivity _connectivity{*this};
};

template <class C, class... Args> C& Context::create(const krel::xml::tree& configuration, Args&&... args) {
    refuseWhenTerminating();
    krel::auto_ptr<C> made(new C(std::forward<Args>(args)...));
    C& context = *made;
    makeCurrent(krel::auto_ptr<Context>(std::move(made)));
    try {
        context.beforeInit(configuration);
        context.init(configuration);
        context.afterInit();
    } catch (...) {
        destroyCurrent();
        throw;
    }
    return context;
}

} // namespace Rurezizer
