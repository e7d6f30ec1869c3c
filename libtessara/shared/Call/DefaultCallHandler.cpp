/*
 * Wires the call handler to its surroundings and keeps the small helpers its other operations lean
 * on. Construction hooks it to the environment and the call repository, whose callbacks then drive
 * the handler until destruction unwinds them. Those callbacks hold a bare pointer to the handler,
 * so the teardown order matters. Results of message sending pass through to the application, and
 * network questions are answered from a service locked for that one question.
 */
#include "shared/Call/DefaultCallHandler.h"

#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Badges/BadgeManager.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/NetworkStatusService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <utility>

// The default argument captures the caller's location, and handing it on makes every lookup carry
// that place instead of this function. The record holds weak references only, so a service found
// here may be gone later and each user has to test its lock.
DefaultCallHandler::Services DefaultCallHandler::Services::fromRegistry(krel::location where) {
    Services services;
    services.redirection = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>(where);
    services.callRepository = Rurezizer::SdkServiceHolder::get<Call::Repository>(where);
    services.numberRewriting = Rurezizer::SdkServiceHolder::get<NumberRewriting::ContextFactoryService>(where);
    services.accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>(where);
    services.networkStatus = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>(where);
    services.placeholders = Rurezizer::SdkServiceHolder::get<Rurezizer::Placeholders::PlaceholdersService>(where);
    services.sharedKeys = Rurezizer::SdkServiceHolder::get<SharedKeysService>(where);
    services.settings = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>(where);
    services.bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>(where);
    services.appInterfaces = Rurezizer::SdkServiceHolder::get<Rurezizer::AppInterfaces::AppInterfaceService>(where);
    services.badges = Rurezizer::SdkServiceHolder::get<Rurezizer::BadgeManager>(where);
    services.paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>(where);
    services.persistentStorage =
        Rurezizer::SdkServiceHolder::get<Rurezizer::PersistentStorage::PersistentStorageService>(where);
    services.networkMeter = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkMeter::NetworkMeterService>(where);
    return services;
}

DefaultCallHandler::DefaultCallHandler(SoftphoneAppInterface* appInterface, Services services,
                                       std::unique_ptr<CallHandlerEnvironment> environment)
    : _appInterface(appInterface), _services(std::move(services)),
      _environment(environment ? std::move(environment) : std::make_unique<ContextCallHandlerEnvironment>()) {
    // All fields of this class are initialised by now, but a derived class's constructor has not
    // run: a hook called this early would reach this class's versions of the virtual methods.
    _environment->attachHandler(*this);
    if (const auto repository = _services.callRepository.lock()) {
        // The handler's address is the key, and the destructor removes the callback by the same
        // key.
        repository->addChangeCallback(this, Call::Repository::ChangeCallback([this] { onCallsChanged(); }));
        add(repository->subscribeToCallStateChanged(Call::Repository::CallStateCallback(
            [this](const CallEventPointer& event, Call::State::Type state) { onCallStateChanged(event, state); })));
    }
}

DefaultCallHandler::~DefaultCallHandler() {
    // Their listeners call into the handler; their scripts must not run any more.
    _autoCallRequests.clear();
    // So do the callbacks of calls still waiting for their position.
    endLocationWaits();
    // The delayed save is cancelled with the handler, so a last dialled address not yet written
    // has to be saved now.
    if (_lastDialledSavePending)
        saveLastDialled();
    if (const auto repository = _services.callRepository.lock())
        repository->removeChangeCallback(this);
    // Detaching does not end the use of the environment: the next step still asks it for the
    // location engine.
    _environment->detachHandler(*this);
    // The location subscription made for live calls is keyed by the handler: it must not outlive it.
    if (Rurezizer::LocationEngine* engine = _environment->locationEngine())
        engine->unsubscribeFromLocationChanges(this);
}

bool DefaultCallHandler::isAvailable() { return true; }

void DefaultCallHandler::onOfferedTransferAccepted(CallEventPointer, const Call::DesiredMedia&) {}

void DefaultCallHandler::onIncomingLocationResult(CallEventPointer, krel::optional<Rurezizer::Location>) {}

void DefaultCallHandler::onCallsChanged() {
    assertSequence();
    // Runs on every change, before the count is looked at, because one account may lose its last
    // call while another still has one. By the contract of updateLocationHeader, an empty location
    // only drops the rules of accounts without a live call.
    updateLocationHeader(krel::optional<Rurezizer::Location>());
    // Going from two calls to one returns here; going from one to none goes on to unsubscribe.
    // That ends only the subscription keyed by the handler, since calls waiting for a position are
    // subscribed under their own event.
    const auto repository = _services.callRepository.lock();
    if (!repository || repository->getCallCount(false) != 0)
        return;
    // Location updates exist only for the calls' header: with no call left they stop.
    if (Rurezizer::LocationEngine* engine = _environment->locationEngine())
        engine->unsubscribeFromLocationChanges(this);
}

// The interface and the listener are tested separately, so the lack of one does not keep the
// result from the other; the interface hears first.
void DefaultCallHandler::onMessageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base* transport,
                                                  MessageEventPointer event, bool success) {
    assertSequence();
    if (_appInterface)
        _appInterface->messageSendingComplete(transport, event, success);
    if (messageSendingCompleteListener)
        messageSendingCompleteListener(transport, event, success);
}

bool DefaultCallHandler::onGsmCallRequested(CallEventPointer, const krel::string&) { return false; }

// A status service that is gone reads as no network, so networkIsUp then answers false and callers
// need no case of their own for it.
Rurezizer::Network::Type DefaultCallHandler::networkType() {
    const auto status = _services.networkStatus.lock();
    return status ? status->getNetworkType() : Rurezizer::Network::Type::None;
}

bool DefaultCallHandler::networkIsUp() { return networkType() != Rurezizer::Network::Type::None; }

// Only logs: the caller still has to return its own refusal. The reason completes the sentence, so
// "the network is down" gives "Doing nothing, because the network is down".
void DefaultCallHandler::logRefusal(const char* because, krel::string_ref callee) {
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        s.message(krel::string::format("Doing nothing, because %{}", because));
        s.add_field("Callee", callee);
    }
}
