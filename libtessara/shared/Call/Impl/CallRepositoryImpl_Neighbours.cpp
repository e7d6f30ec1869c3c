// Where the repository reaches outside itself while it adds, answers, admits and follows calls: the
// SDK context's incoming-call policy, the call handler, the registration agents, the push processor,
// the tones, the network status, the accounts, the event history and the application interface.
// Each reaches the current one and answers a neutral value when there is none.
#include "shared/Call/Impl/CallRepositoryImpl.h"

#include <utility>

#include "Rtp_Audio.h"
#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallHandler.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/RTP/BridgeController.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/ToneGenerator/IndependentAudioSourceAdapter.h"
#include "shared/Tones/TonesFactory.h"

namespace Call {

namespace {

constexpr std::int32_t ringingToneSampleRate = 8000;

} // namespace

RejectReason RepositoryImpl::screenIncomingCall(const EventPointer& event) {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    if (!context || !event)
        return {};
    return context->screenIncomingCall(
        Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>(event.get()));
}

bool RepositoryImpl::hangupCallThroughCallHandler(const EventPointer& id, krel::string_ref reason) {
    if (CallHandler* handler = Rurezizer::Context::currentCallHandler())
        return handler->hangup(id, krel::string(reason));
    // Without a handler (a repository of its own, before the context runs) the call is asked itself.
    Base* call = getCall(id);
    if (!call)
        return false;
    call->hangup(reason);
    return true;
}

bool RepositoryImpl::acceptThroughCallHandler(const EventPointer& id, std::int32_t videoChoice) {
    // The handler may first want a location; its answer comes back here.
    if (CallHandler* handler = Rurezizer::Context::currentCallHandler())
        return handler->answerIncoming(id, videoChoice);
    return acceptIncomingCall(id, videoChoice);
}

void RepositoryImpl::placeCallThroughCallHandler(EventPointer event, const krel::string& dialAction) {
    CallHandler* handler = Rurezizer::Context::currentCallHandler();
    if (!handler)
        return;
    CallParameters parameters;
    parameters[krel::string()] = Rurezizer::DialAction::Id{dialAction};
    (void)handler->placeCall(std::move(event), std::move(parameters));
}

void RepositoryImpl::tellCallChanged(Base& call) {
    if (const auto bridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock())
        bridge->callStateChanged(call);
    // The agents hear of a call once it is over (an account changed meanwhile is applied then).
    if (!isTerminalState(call.state()))
        return;
    if (Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents())
        agents->callEnded(call.accountId().view(), true);
}

std::unique_ptr<Base> RepositoryImpl::takePendingIncomingCallOf(const AgentId& agentId) {
    Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    return agents ? agents->readIncomingCall(agentId.view()) : nullptr;
}

void RepositoryImpl::tellIncomingCallArrived(const ArrivedCall& record, const EventPointer& event) {
    if (const auto processor = Rurezizer::Context::currentPushNotificationProcessorOrNull())
        processor->incomingCallArrived(record, event);
}

AudioSource RepositoryImpl::ringingToneFor(const krel::string& accountKey) {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    Tones::Factory* factory = context ? context->tonesFactory() : nullptr;
    if (!factory)
        return nullptr;
    return AudioSource(new ToneGenerator::IndependentAudioSourceAdapter(
        factory->createRingingTone(accountKey.view(), ringingToneSampleRate)));
}

Rurezizer::Network::Type RepositoryImpl::currentNetworkType() {
    const auto status = mNetworkStatus.lock();
    return status ? status->getNetworkType() : Rurezizer::Network::Type::None;
}

bool RepositoryImpl::receivesVideoAutomatically(const krel::string& accountKey,
                                                Rurezizer::Network::Type network) {
    Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    return agents && agents->autoReceiveVideo(accountKey.view(), network);
}

bool RepositoryImpl::sendsVideoAutomatically(const krel::string& accountKey,
                                             Rurezizer::Network::Type network) {
    Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    return agents && agents->autoSendVideo(accountKey.view(), network);
}

bool RepositoryImpl::useDialogIdOf(const krel::string& accountId) {
    const auto accounts = mAccounts.lock();
    if (!accounts)
        return false;
    const UseDialogIdProp flag = readUseDialogIdFlag(*accounts, accountId.view());
    return flag.value && *flag.value;
}

void RepositoryImpl::deleteHistoryEvent(std::uint32_t eventId) {
    Rurezizer::EventHistory::Storage* storage = Rurezizer::Context::currentEventHistoryStorage();
    if (!storage || eventId == 0)
        return;
    (void)storage->deleteEvents(krel::array_set<std::uint32_t>{eventId});
}

void RepositoryImpl::showSecurityAlert(const krel::string& message) {
    const auto app = Rurezizer::SdkServiceHolder::get<Rurezizer::AppInterfaces::AppInterfaceService>().lock();
    if (!app)
        return;
    mSecurityAlert = app->showAlert({}, message, {}, {}, {});
}

std::int32_t RepositoryImpl::applicationState() {
    const auto lifecycle = mLifecycle.lock();
    return lifecycle ? lifecycle->state().value() : Application::Lifecycle::State::NotRunning().value();
}

krel::shared_ptr<
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
RepositoryImpl::sharedPreferences() {
    return mPreferenceKeys.lock();
}

} // namespace Call
