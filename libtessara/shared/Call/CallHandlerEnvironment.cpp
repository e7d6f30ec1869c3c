#include "shared/Call/CallHandlerEnvironment.h"

#include "shared/Call/DefaultCallHandler.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/Location/LocationEngine.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/RTP/BridgeController.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <utility>

CallHandlerEnvironment::~CallHandlerEnvironment() = default;

void CallHandlerEnvironment::setCustomHeader(krel::string_ref, krel::string_ref, krel::string_ref, krel::string_ref,
                                             krel::string_ref) {}

void CallHandlerEnvironment::removeCustomHeader(krel::string_ref, krel::string_ref, krel::string_ref,
                                                krel::string_ref) {}

bool CallHandlerEnvironment::requestCallThrough(krel::string_ref, CallEventPointer) { return false; }

bool CallHandlerEnvironment::requestWebCallback(krel::string_ref, CallEventPointer) { return false; }

void CallHandlerEnvironment::cancelCallThrough() {}

void CallHandlerEnvironment::cancelWebCallback() {}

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

Registrator::Agents* ContextCallHandlerEnvironment::agents() const noexcept {
    return _agents ? _agents : Rurezizer::Context::currentRegistratorAgents();
}

void ContextCallHandlerEnvironment::attachHandler(DefaultCallHandler& handler) {
    _attached = agents();
    Registrator::Agents* a = _attached;
    if (a == nullptr)
        return;
    a->setOutgoingMessageCallback(Registrator::Agents::OutgoingMessageCallback(
        [&handler](Rurezizer::Messaging::OutgoingTransport::Base& transport,
                   Registrator::Agents::MessageEventPointer event, bool success) {
            handler.onMessageSendingComplete(&transport, std::move(event), success);
        }));
    a->addCallThroughResultListener(&handler, Registrator::Agents::CallThroughListener(
                                                  [&handler](CallEventPointer event, bool success,
                                                             const krel::string& message) {
                                                      return handler.onCallThroughFinished(std::move(event), success,
                                                                                           message);
                                                  }));
    a->setWebCallbackResultCallback(Registrator::Agents::WebCallbackResultCallback(
        [&handler](const krel::string& accountId, bool success, const krel::string& message) {
            handler.onWebCallbackFinished(accountId, success, message);
        }));
}

void ContextCallHandlerEnvironment::detachHandler(DefaultCallHandler& handler) {
    // The slot holds the one handler of the context; a handler that goes leaves it empty, so that
    // no completion reaches a destroyed handler.
    Registrator::Agents* a = agents();
    if (a == nullptr)
        a = _attached;
    if (a != nullptr) {
        a->setOutgoingMessageCallback(Registrator::Agents::OutgoingMessageCallback());
        a->removeCallThroughResultListener(&handler);
        a->setWebCallbackResultCallback(Registrator::Agents::WebCallbackResultCallback());
    }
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

bool ContextCallHandlerEnvironment::isCallThroughAvailable(krel::string_ref accountId, bool networkUp) {
    Registrator::Agents* a = agents();
    return a && a->isCallThroughAvailable(accountId, networkUp);
}

bool ContextCallHandlerEnvironment::isWebCallbackAvailable(krel::string_ref accountId) {
    Registrator::Agents* a = agents();
    return a && a->isWebCallbackAvailable(accountId);
}

bool ContextCallHandlerEnvironment::requestCallThrough(krel::string_ref accountId, CallEventPointer event) {
    Registrator::Agents* a = agents();
    return a && a->requestCallThrough(accountId, std::move(event));
}

bool ContextCallHandlerEnvironment::requestWebCallback(krel::string_ref accountId, CallEventPointer event) {
    Registrator::Agents* a = agents();
    return a && a->requestWebCallback(accountId, std::move(event));
}

void ContextCallHandlerEnvironment::cancelCallThrough() {
    if (Registrator::Agents* a = agents())
        a->cancelCallThrough();
}

void ContextCallHandlerEnvironment::cancelWebCallback() {
    if (Registrator::Agents* a = agents())
        a->cancelWebCallback();
}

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

// Capture is taken as possible (what the base controller answers).
bool ContextCallHandlerEnvironment::canCaptureAudio() { return true; }

// The media bridge keeps the muted set: the capture path sends silence for a muted microphone, and the
// bridge tells the audio area's listener of the change.
void ContextCallHandlerEnvironment::setMicrophone(std::uint32_t microphones, bool muted) {
    if (const auto bridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock())
        bridge->setMicrophone(static_cast<std::int32_t>(microphones), muted);
}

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
