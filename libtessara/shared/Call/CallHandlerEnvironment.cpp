#include "shared/Call/CallHandlerEnvironment.h"

#include "shared/Call/DefaultCallHandler.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/Location/LocationEngine.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

#include <utility>

namespace {

Registrator::Agents* agents() noexcept { return Rurezizer::Context::currentRegistratorAgents(); }

} // namespace

CallHandlerEnvironment::~CallHandlerEnvironment() = default;

void CallHandlerEnvironment::setCustomHeader(krel::string_ref, krel::string_ref, krel::string_ref, krel::string_ref,
                                             krel::string_ref) {}

void CallHandlerEnvironment::removeCustomHeader(krel::string_ref, krel::string_ref, krel::string_ref,
                                                krel::string_ref) {}

bool CallHandlerEnvironment::requestAppReset(Rurezizer::Reset::ResetMode) { return false; }

bool CallHandlerEnvironment::requestExternalProvisioning(krel::string_ref,
                                                         krel::callback<void(Rurezizer::Provisioning::Result)>,
                                                         krel::handle2&) {
    return false;
}

krel::optional<krel::filesystem2::path> CallHandlerEnvironment::contactStoreFolder() { return {}; }

bool CallHandlerEnvironment::exportFile(krel::string_ref, krel::string_ref, const krel::filesystem2::path&) {
    return false;
}

void ContextCallHandlerEnvironment::attachHandler(DefaultCallHandler& handler) {
    _attached = agents();
    if (Registrator::Agents* a = _attached)
        a->setOutgoingMessageCallback(Registrator::Agents::OutgoingMessageCallback(
            [&handler](Rurezizer::Messaging::OutgoingTransport::Base& transport,
                       Registrator::Agents::MessageEventPointer event, bool success) {
                handler.onMessageSendingComplete(&transport, std::move(event), success);
            }));
}

void ContextCallHandlerEnvironment::detachHandler(DefaultCallHandler&) {
    // The slot holds the one handler of the context; a handler that goes leaves it empty, so that
    // no completion reaches a destroyed handler.
    Registrator::Agents* a = agents();
    if (a == nullptr)
        a = _attached;
    if (a != nullptr)
        a->setOutgoingMessageCallback(Registrator::Agents::OutgoingMessageCallback());
    _attached = nullptr;
}

const Registrator::Account* ContextCallHandlerEnvironment::accountById(krel::string_ref accountId) {
    Registrator::Agents* a = agents();
    return a ? a->accountById(accountId) : nullptr;
}

bool ContextCallHandlerEnvironment::isCommunicationAllowed(const Registrator::Account& account) {
    Registrator::Agents* a = agents();
    return a && a->isCommunicationAllowed(account);
}

bool ContextCallHandlerEnvironment::readyForIncoming(krel::string_ref accountId) {
    Registrator::Agents* a = agents();
    return a && a->readyForIncoming(accountId);
}

bool ContextCallHandlerEnvironment::readyForOutgoing(krel::string_ref accountId) {
    Registrator::Agents* a = agents();
    return a && a->readyForOutgoing(accountId);
}

std::unique_ptr<Call::Base> ContextCallHandlerEnvironment::createCall(CallEventPointer event,
                                                                      const Call::DesiredMedia& media) {
    Registrator::Agents* a = agents();
    if (!a)
        return nullptr;
    Registrator::CallOptions options;
    options.audio = media.audio;
    options.receiveVideo = media.receiveVideo;
    options.sendVideo = media.sendVideo;
    options.fourth = media.fourth;
    options.fifth = media.fifth;
    return a->call(std::move(event), options);
}

bool ContextCallHandlerEnvironment::autoSendVideo(krel::string_ref accountId, Rurezizer::Network::Type network) {
    Registrator::Agents* a = agents();
    return a && a->autoSendVideo(accountId, network);
}

bool ContextCallHandlerEnvironment::autoReceiveVideo(krel::string_ref accountId, Rurezizer::Network::Type network) {
    Registrator::Agents* a = agents();
    return a && a->autoReceiveVideo(accountId, network);
}

bool ContextCallHandlerEnvironment::placeGsmCall(krel::string_ref accountId, CallEventPointer event) {
    Registrator::Agents* a = agents();
    return a && a->dialCellular(accountId, std::move(event));
}

// The agents of this build have no cellular-functions feature, which alone offers call-through and
// web callback.
bool ContextCallHandlerEnvironment::isCallThroughAvailable(krel::string_ref, bool) { return false; }

bool ContextCallHandlerEnvironment::isWebCallbackAvailable(krel::string_ref) { return false; }

void ContextCallHandlerEnvironment::setCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                                    krel::string_ref responseClass, krel::string_ref name,
                                                    krel::string_ref value) {
    if (Registrator::Agents* a = agents())
        a->addCustomHeader(accountId, method, responseClass, name, value);
}

void ContextCallHandlerEnvironment::removeCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                                       krel::string_ref responseClass, krel::string_ref name) {
    if (Registrator::Agents* a = agents())
        a->removeCustomHeader(accountId, method, responseClass, name);
}

// No media bridge controller is registered in this build: capture is taken as possible (what the
// base controller answers), and there is no microphone state to change.
bool ContextCallHandlerEnvironment::canCaptureAudio() { return true; }

void ContextCallHandlerEnvironment::setMicrophone(std::uint32_t, bool) {}

Rurezizer::LocationEngine* ContextCallHandlerEnvironment::locationEngine() {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    return context ? context->locationEngine() : nullptr;
}

Rurezizer::DialAction::Storage* ContextCallHandlerEnvironment::dialActionStorage() {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    return context ? context->dialActionStorage() : nullptr;
}

Rurezizer::Contacts::SmartContactsInterface* ContextCallHandlerEnvironment::smartContacts() {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    return context ? &context->smartContacts() : nullptr;
}

const NumberRewriting::Rewriter* ContextCallHandlerEnvironment::outgoingRewriter() {
    Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    return context ? context->rewriter() : nullptr;
}

bool ContextCallHandlerEnvironment::handleSmartLink(const krel::string&) { return false; }

bool ContextCallHandlerEnvironment::isMessagingAvailable(krel::string_ref) { return false; }

bool ContextCallHandlerEnvironment::canPlaceCellularCalls() { return false; }
