// What the default call handler reaches beyond the SDK's registered services: the running context's
// registration agents, location engine, dial-action store and smart contacts, the media bridge's
// microphone, and the few facilities (smart links,
// messaging capability, cellular calling) that no service of this build offers yet.
//
// The handler asks at every use and keeps nothing, so that whatever the context replaces (a new
// collection of agents, another engine) is what the next request sees. ContextCallHandlerEnvironment
// answers from the running SDK context; tests give their own.
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/EventHistory/Event.h"
#include "shared/NetworkType.h"
#include "shared/Provisioning/ProvisioningResult.h"
#include "shared/Reset/ResetMode.h"

#include <cstdint>
#include <memory>

namespace Registrator {
class Account;
class Agents;
} // namespace Registrator
namespace NumberRewriting {
class Rewriter;
}
namespace Rurezizer {
class LocationEngine;
namespace DialAction {
class Storage;
}
namespace Contacts {
class SmartContactsInterface;
}
} // namespace Rurezizer

class DefaultCallHandler;

class CallHandlerEnvironment {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    virtual ~CallHandlerEnvironment();

    // Points the registration agents' hooks (message-sending completion, call-through and
    // web-callback results) at the handler, and
    // takes them away again before the handler goes.
    virtual void attachHandler(DefaultCallHandler& handler) = 0;
    virtual void detachHandler(DefaultCallHandler& handler) = 0;

    // ---- the registration agents (false, null, nothing when there are none)
    virtual const Registrator::Account* accountById(krel::string_ref accountId) = 0;
    virtual bool isCommunicationAllowed(const Registrator::Account& account) = 0;
    virtual bool readyForIncoming(krel::string_ref accountId) = 0;
    virtual bool readyForOutgoing(krel::string_ref accountId) = 0;
    // The call object of an outgoing call event with the media; null when none can be made.
    virtual std::unique_ptr<Call::Base> createCall(CallEventPointer event, const Call::DesiredMedia& media) = 0;
    // The account's automatic video sending / reception on that network (its own, or the global default).
    virtual bool autoSendVideo(krel::string_ref accountId, Rurezizer::Network::Type network) = 0;
    virtual bool autoReceiveVideo(krel::string_ref accountId, Rurezizer::Network::Type network) = 0;
    // A cellular call of the event through the account's GSM functions; whether they took it.
    virtual bool placeGsmCall(krel::string_ref accountId, CallEventPointer event) = 0;
    virtual bool isCallThroughAvailable(krel::string_ref accountId, bool networkUp) = 0;
    virtual bool isWebCallbackAvailable(krel::string_ref accountId) = 0;
    // Call-through and web callback started by the account's agent; false when nothing took them.
    // The cancels stop the pending request of their kind, if any.
    virtual bool requestCallThrough(krel::string_ref accountId, CallEventPointer event);
    virtual bool requestWebCallback(krel::string_ref accountId, CallEventPointer event);
    virtual void cancelCallThrough();
    virtual void cancelWebCallback();
    // The account's extra header rule for a method ("*": every one) and response class ("": the
    // requests themselves, "18x", "2xx"), set to the value or removed; nothing without agents.
    virtual void setCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                                 krel::string_ref name, krel::string_ref value);
    virtual void removeCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                    krel::string_ref responseClass, krel::string_ref name);

    // ---- the media bridge
    virtual bool canCaptureAudio() = 0;
    virtual void setMicrophone(std::uint32_t microphones, bool muted) = 0;

    // ---- the running context's objects (null when there is none)
    virtual Rurezizer::LocationEngine* locationEngine() = 0;
    virtual Rurezizer::DialAction::Storage* dialActionStorage() = 0;
    virtual Rurezizer::Contacts::SmartContactsInterface* smartContacts() = 0;
    // The SDK's global outgoing number-rewriting rules.
    virtual const NumberRewriting::Rewriter* outgoingRewriter() = 0;

    // ---- facilities of later layers
    // An "app:" link handled; false when nothing handles it.
    virtual bool handleSmartLink(const krel::string& url) = 0;
    // Whether messaging can reach the account's parties.
    virtual bool isMessagingAvailable(krel::string_ref accountId) = 0;
    // Hands an outgoing message event to the registration agents, which send it through its
    // account's outgoing transport; false when they cannot start it (none by default).
    virtual bool sendMessage(Rurezizer::EventHistory::MessageEvent::Pointer event);
    // Whether the platform can place cellular calls itself (never on the desktop).
    virtual bool canPlaceCellularCalls() = 0;

    // ---- the dial pad's service codes; each answers "not available" unless an environment offers it
    // An application reset (or log-out) carried out at once; false when nothing carries it out.
    virtual bool requestAppReset(Rurezizer::Reset::ResetMode mode);
    // An external-provisioning run of the account's agent with the listener. False when the account
    // has no agent, its external-provisioning switch is off or its agent cannot be provisioned so.
    // `request` receives the run's handle: empty, and the listener dropped, while a run of that agent
    // already goes on.
    virtual bool requestExternalProvisioning(krel::string_ref accountId,
                                             krel::callback<void(Rurezizer::Provisioning::Result)> listener,
                                             krel::handle2& request);
    // The contact store's folder; none when there is none.
    virtual krel::optional<krel::filesystem2::path> contactStoreFolder();
    // Hands the file to the user to save where they choose; false when nothing takes it.
    virtual bool exportFile(krel::string_ref title, krel::string_ref contentType, const krel::filesystem2::path& file);
};

// The environment of the running SDK context (Rurezizer::Context::currentOrNull at every use).
class ContextCallHandlerEnvironment final : public CallHandlerEnvironment {
public:
    ContextCallHandlerEnvironment() = default;
    // Registration agents of the caller's in place of the context's (not owned; they outlive this).
    explicit ContextCallHandlerEnvironment(Registrator::Agents* agents) noexcept : _agents(agents) {}

    // CallHandlerEnvironment
    void attachHandler(DefaultCallHandler& handler) override;
    void detachHandler(DefaultCallHandler& handler) override;
    const Registrator::Account* accountById(krel::string_ref accountId) override;
    bool isCommunicationAllowed(const Registrator::Account& account) override;
    bool readyForIncoming(krel::string_ref accountId) override;
    bool readyForOutgoing(krel::string_ref accountId) override;
    std::unique_ptr<Call::Base> createCall(CallEventPointer event, const Call::DesiredMedia& media) override;
    bool autoSendVideo(krel::string_ref accountId, Rurezizer::Network::Type network) override;
    bool autoReceiveVideo(krel::string_ref accountId, Rurezizer::Network::Type network) override;
    bool placeGsmCall(krel::string_ref accountId, CallEventPointer event) override;
    bool isCallThroughAvailable(krel::string_ref accountId, bool networkUp) override;
    bool isWebCallbackAvailable(krel::string_ref accountId) override;
    bool requestCallThrough(krel::string_ref accountId, CallEventPointer event) override;
    bool requestWebCallback(krel::string_ref accountId, CallEventPointer event) override;
    void cancelCallThrough() override;
    void cancelWebCallback() override;
    void setCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                         krel::string_ref name, krel::string_ref value) override;
    void removeCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                            krel::string_ref name) override;
    bool canCaptureAudio() override;
    void setMicrophone(std::uint32_t microphones, bool muted) override;
    Rurezizer::LocationEngine* locationEngine() override;
    Rurezizer::DialAction::Storage* dialActionStorage() override;
    Rurezizer::Contacts::SmartContactsInterface* smartContacts() override;
    const NumberRewriting::Rewriter* outgoingRewriter() override;
    bool handleSmartLink(const krel::string& url) override;
    bool isMessagingAvailable(krel::string_ref accountId) override;
    bool sendMessage(Rurezizer::EventHistory::MessageEvent::Pointer event) override;
    bool canPlaceCellularCalls() override;

private:
    // The collection the hooks were given to: the context clears its slot before it destroys the
    // handler, while that collection still lives.
    Registrator::Agents* _attached = nullptr;
    Registrator::Agents* _agents = nullptr;

    Registrator::Agents* agents() const noexcept;
};
