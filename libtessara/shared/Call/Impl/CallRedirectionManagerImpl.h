// The call redirection manager of the SDK (see CallRedirectionManager.h).
//
// The flow is one record (source, target, flow type, state and the attended-transfer extras); every
// change goes through one step that installs the new record, tells the observers what changed and
// writes one "Redirect state changed" log entry. The manager follows the calls through the call
// repository's call-state, change and transfer-result notifications, which it subscribes to when the
// SDK's services have started and gives up when the SDK context is destroyed.
//
// A finished flow ("Succeeded", "Failed") keeps its record, and so its references on the call
// events, until both calls have left the repository.
//
// Registration: the SDK module's ContextBound stage.
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallState.h"
#include "shared/WeakCallbackList.h"

#include <cstdint>
#include <utility>

namespace Registrator {
class Account;
class RegistratorAgentService;
} // namespace Registrator

namespace Rurezizer {
class ContextCallbacksService;
}

namespace Call {
class Base;
class Repository;
} // namespace Call

namespace Call::Redirection {

class ManagerImpl : public Manager, public krel::enable_handle2_disposer {
public:
    // What the manager asks of the SDK beyond the call repository; tests give their own.
    struct Environment {
        // The registration agents' account of an id (borrowed for this turn); null when unknown.
        krel::callback<const Registrator::Account*(krel::string_ref accountId)> account;
        // Holds or resumes the call, as the user would (the current context's call handler).
        krel::callback<void(const EventPointer& call, bool held)> setHeld;
        // The caller-ID record of a SIP call as JSON text; none for other kinds of call.
        krel::callback<krel::optional<krel::string>(Base& call)> callerIds;
        // Asks the source call to send a blind-transfer REFER to the party of the target event.
        krel::callback<void(Base& source, const EventPointer& target)> transferToAddress;
        // Seconds since 1970, UTC.
        krel::callback<std::int64_t()> now;
    };

    // The flow record. Copies take references on both call events.
    class RedirectStateHolder {
    public:
        struct AttendedExtras {
            krel::string sourceCallerIds;
            RedirectionParticipantType referDirection = RedirectionParticipantType::Source();
        };

        RedirectStateHolder() = default;
        // A new flow for the source: "SourceAssigned", and extras only for an attended transfer.
        RedirectStateHolder(EventPointer source, RedirectType flowType);
        RedirectStateHolder(const RedirectStateHolder&) = default;
        RedirectStateHolder& operator=(const RedirectStateHolder&) = default;
        virtual ~RedirectStateHolder() = default;

        EventPointer source;
        EventPointer target;
        RedirectType flowType = RedirectType::None();
        // Stored as the plain value.
        std::int32_t state = 0;
        krel::optional<AttendedExtras> extras;

        RedirectState redirectState() const noexcept { return RedirectState(state); }
    };

    // The SDK's environment; the repository, the registration agents and the context's callbacks
    // come from the service registry.
    ManagerImpl();
    // For tests: the given environment and repository; no registry.
    ManagerImpl(Environment environment, krel::weak_ptr<Repository> repository);
    ~ManagerImpl() override;

    static void registerService(krel::service_collection& bundle);
    static Environment sdkEnvironment();

    // Subscribes to the repository's call-state, change and transfer-result notifications (what
    // services_started does; tests call it themselves).
    void start();
    // Gives up the repository's keyed change and transfer-result registrations (on the context's end).
    void stop();

    // Manager
    [[nodiscard]] krel::handle2 addSourceChangeCallback(SourceChangeCallback callback) override;
    [[nodiscard]] krel::handle2 addTargetChangeCallback(TargetChangeCallback callback) override;
    [[nodiscard]] krel::handle2 addStateChangeCallback(StateChangeCallback callback) override;
    [[nodiscard]] krel::handle2 addSuccessfulRedirectCallback(SuccessfulRedirectCallback callback) override;
    RedirectState getState() const override;
    RedirectType getFlowType() const override;
    bool canStartRedirect() const override;
    RedirectCapabilities getRedirectCapabilities(EventPointer call) override;
    const EventPointer& getSource() const override;
    const EventPointer& getTarget() const override;
    krel::optional<krel::string> getSourceCallerIds() const override;
    void setBlindTransferSource(EventPointer call) override;
    void setForwardSource(EventPointer call) override;
    void setAttendedTransferSource(EventPointer call) override;
    void setAttendedTransferTarget(EventPointer call) override;
    void cancelRedirect() override;
    bool isBlindTransferSource(const EventPointer& call) const override;
    bool isBlindTransferTarget(const EventPointer& call) const override;
    bool isForwardSource(const EventPointer& call) const override;
    bool isRedirectParticipant(const EventPointer& call) const override;
    bool isAttendedTransferSource(const EventPointer& call) const override;
    bool isAttendedTransferTarget(const EventPointer& call) const override;
    void completeBlindTransfer(EventPointer target) override;
    void blindTransfer(EventPointer source, EventPointer target) override;
    void completeForward(EventPointer target) override;
    void completeAttendedTransfer() override;
    void attendedTransfer(EventPointer source, EventPointer target) override;

    // The repository's notifications (public so that the subscriptions and tests reach them).
    void onCallStateChanged(const EventPointer& call, State::Type state);
    void onCallsChanged();
    void onTransferResult(const EventPointer& call, bool succeeded);

    const RedirectStateHolder& record() const noexcept { return _record; }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    void setSource(EventPointer call, RedirectType type);
    void startRedirect(RedirectType type, EventPointer source, EventPointer target);
    void cancel(bool byUser);
    void finish(bool succeeded);
    void apply(RedirectStateHolder next);
    void logRecord() const;
    bool participant(const EventPointer& call, RedirectType type, RedirectionParticipantType kind) const;
    bool expectedReferSender(const EventPointer& call) const;
    RedirectionParticipantType referDirectionOf(const EventPointer& call) const;
    bool attendedTransferCheck(const EventPointer& a, const EventPointer& b) const;
    void setHeld(const EventPointer& call, bool held);
    Base* findCall(const EventPointer& call) const;
    bool inRepository(const EventPointer& call) const;
    const Registrator::Account* accountOf(const EventPointer& call) const;
    const Registrator::Account* accountById(krel::string_ref accountId) const;
    krel::shared_ptr<Repository> repository() const;

    // Observers, one list per kind: source, target, state, successful redirect.
    Rurezizer::WeakCallbackList<void(const Callbacks::SourceChangeData&)> _sourceObservers;
    Rurezizer::WeakCallbackList<void(const Callbacks::TargetChangeData&)> _targetObservers;
    Rurezizer::WeakCallbackList<void(const Callbacks::StateChangeData&)> _stateObservers;
    Rurezizer::WeakCallbackList<void(const Callbacks::SuccessfulRedirectData&)> _successObservers;
    RedirectStateHolder _record;
    Environment _environment;
    krel::weak_ptr<Rurezizer::ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Registrator::RegistratorAgentService> _agents;
    krel::weak_ptr<Repository> _repository;
    // Whether the repository holds the keyed registrations of this manager.
    bool _registered = false;
    // Checks the public operations' thread (the main one) in debug builds.
    [[no_unique_address]] krel::sequence_checker _sequence;
};

} // namespace Call::Redirection
