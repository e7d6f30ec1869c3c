// Rurezizer::Call::CallControlServiceImpl: the call control service over the SDK's call repository,
// redirection manager and media bridge (weak references, resolved with the service's dependencies)
// and the running context's call handler, which is taken anew for every operation because the
// context owns it and may replace it.
//
// Registration: registerService, from the softphone GUI module's ContextBound stage; it follows the
// SDK's call repository, redirection manager and media bridge.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "gui.softphone/shared/Call/CallControlService.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/Call/CallHandler.h"

class CallHandler;

namespace Call {
class Base;
class Repository;
namespace Redirection {
class Manager;
}
} // namespace Call
namespace Rtp::Bridge {
class Controller;
}

namespace Rurezizer::Call {

class CallControlServiceImpl final : public CallControlService {
public:
    // The handler of the running SDK context (null without one).
    using CallHandlerSource = krel::callback<::CallHandler*()>;

    // The reason the call handler records for every hang-up this service asks for.
    static constexpr char hangupReason[] = "Hangup from function";

    // Whether the user's microphone is muted now; empty while no media bridge is reachable.
    using MuteSource = krel::callback<krel::optional<bool>()>;

    // Empty sources stand for the SDK's: the current context's handler and the media bridge resolved
    // with the dependencies. Tests hand in their own.
    explicit CallControlServiceImpl(CallHandlerSource handler = {}, MuteSource muted = {});

    static void registerService(krel::service_collection& bundle);

    // CallControlService
    bool answer(const CallId& callId, std::int32_t intent) override;
    bool reject(const CallId& callId, const RejectMode& mode) override;
    bool ignore(const CallId& callId) override;
    bool hangup(const CallScreenScope& scope) override;
    bool hangupOrReject(const CallScreenScope& scope, const RejectMode& mode) override;
    bool toggleMute() override;
    bool toggleHold(const CallScreenScope& scope) override;
    bool toggleRecord(const CallScreenScope& scope) override;
    bool blindTransfer(const CallId& callId, const krel::string& target) override;
    bool attendedTransfer(const CallId& sourceCallId, const CallId& targetCallId) override;

    // A new outgoing call event for the transfer target: its one remote user is the address matched
    // against the contacts under the rules of the transferred call's account, whose id it takes.
    static EventHistory::CallEvent::Pointer makeTransferTargetEvent(const ::Call::Base& transferred,
                                                                    krel::string_ref target);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    bool hangupCall(::CallHandler& handler, ::Call::Base& call);

    krel::optional<bool> bridgeMuted();

    CallHandlerSource _handler;
    MuteSource _muted;
    krel::weak_ptr<::Call::Repository> _callRepository;
    krel::weak_ptr<::Call::Redirection::Manager> _redirectionManager;
    krel::weak_ptr<::Rtp::Bridge::Controller> _bridgeController;
};

} // namespace Rurezizer::Call
