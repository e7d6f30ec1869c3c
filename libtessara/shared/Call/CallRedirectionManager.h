// The call redirection manager: the SDK service that hands a call to somebody else. It runs one
// redirect flow at a time: forwarding an incoming call that is still offered, a blind transfer of an
// established call to a dialled destination, or an attended transfer that joins two calls of this
// phone so that their far ends talk to each other.
//
// A call is named by its history event; two calls are the same call when they are the same event
// object. Requests that arrive in the wrong state are refused with an Info log entry and change
// nothing; none of them raises. Their outcome is seen through the queries and the observers.
//
// Observers: each add* returns the registration's handle; releasing it is the only way to
// unregister. They are called synchronously while a change is installed, in registration order, and
// may call back into the manager (they then see the new flow).
//
// Registration: the SDK module's ContextBound stage, under this interface (it follows the call
// repository of the context).
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Call/RedirectionData.h"

namespace Call::Redirection {

class Manager : public virtual krel::service_base {
public:
    using SourceChangeCallback = krel::callback<void(Callbacks::SourceChangeData)>;
    using TargetChangeCallback = krel::callback<void(Callbacks::TargetChangeData)>;
    using StateChangeCallback = krel::callback<void(Callbacks::StateChangeData)>;
    using SuccessfulRedirectCallback = krel::callback<void(Callbacks::SuccessfulRedirectData)>;

    ~Manager() override = default;

    // ---- observers
    [[nodiscard]] virtual krel::handle2 addSourceChangeCallback(SourceChangeCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addTargetChangeCallback(TargetChangeCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addStateChangeCallback(StateChangeCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addSuccessfulRedirectCallback(SuccessfulRedirectCallback callback) = 0;

    // ---- queries
    virtual RedirectState getState() const = 0;
    virtual RedirectType getFlowType() const = 0;
    // True unless a redirect is in progress.
    virtual bool canStartRedirect() const = 0;
    // What the screens may offer for the call; all false and no candidates for a call the repository
    // does not hold.
    virtual RedirectCapabilities getRedirectCapabilities(EventPointer call) = 0;
    virtual const EventPointer& getSource() const = 0;
    virtual const EventPointer& getTarget() const = 0;
    // The attended transfer's source caller IDs (JSON text), for the consultation call; empty unless
    // the flow is an attended transfer.
    virtual krel::optional<krel::string> getSourceCallerIds() const = 0;

    // ---- assigning sources and targets (a blind or attended source is put on hold)
    virtual void setBlindTransferSource(EventPointer call) = 0;
    virtual void setForwardSource(EventPointer call) = 0;
    virtual void setAttendedTransferSource(EventPointer call) = 0;
    virtual void setAttendedTransferTarget(EventPointer call) = 0;
    // The user's cancel: a blind or attended source still waiting for its target is resumed. A flow in
    // progress cannot be cancelled.
    virtual void cancelRedirect() = 0;

    // ---- participants of the current flow (false for a null call and while there is no flow)
    virtual bool isBlindTransferSource(const EventPointer& call) const = 0;
    virtual bool isBlindTransferTarget(const EventPointer& call) const = 0;
    virtual bool isForwardSource(const EventPointer& call) const = 0;
    virtual bool isRedirectParticipant(const EventPointer& call) const = 0;
    virtual bool isAttendedTransferSource(const EventPointer& call) const = 0;
    virtual bool isAttendedTransferTarget(const EventPointer& call) const = 0;

    // ---- starting redirects
    // The destination of a blind transfer or forward whose source waits.
    virtual void completeBlindTransfer(EventPointer target) = 0;
    virtual void blindTransfer(EventPointer source, EventPointer target) = 0;
    virtual void completeForward(EventPointer target) = 0;
    virtual void completeAttendedTransfer() = 0;
    virtual void attendedTransfer(EventPointer source, EventPointer target) = 0;
};

} // namespace Call::Redirection
