// The cellular-functions facet of an agent: call-through and web callback through the operator's
// services. This class keeps, for each kind, the one request that runs (its call event and its
// completion); a subclass talks to the service and reports the outcome through finish*.
//
// No agent of this build offers the facet (its requests go to operator web services not built
// yet): gsmFunctionsFeature answers null everywhere, and tests bring their own subclass.
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace NumberRewriting {
class Context;
}

namespace Registrator {

class AgentWithGsmFunctions {
public:
    using CallEventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>;
    // Its answer goes back to the service side: whether the outcome was taken care of.
    using CallThroughCompletion = krel::callback<bool(CallEventPointer, bool success, const krel::string& message)>;
    using WebCallbackCompletion = krel::callback<void(bool success, const krel::string& message)>;

    // The callResult text of a request stopped before its outcome.
    static constexpr char cancelledCallResult[] = "64";

    virtual ~AgentWithGsmFunctions();

    virtual bool isWebCallbackAvailable() const = 0;
    virtual bool isCallThroughAvailable(bool networkPresent) const = 0;

    // Starts the request; false, with the completion released uncalled, when the service refuses it
    // or a request of the same kind still runs (its completion would otherwise be lost).
    bool startCallThrough(CallEventPointer event, const NumberRewriting::Context& rewriting,
                          CallThroughCompletion done);
    bool startWebCallback(CallEventPointer event, WebCallbackCompletion done);

    // Stops the running request: the service is told, the completion is dropped (no outcome is
    // reported later), the event gets callResult 64 and is released, which stores it in the
    // history. Nothing when none runs.
    void stopCallThrough();
    void stopWebCallback();

    bool callThroughRunning() const noexcept { return static_cast<bool>(_callThrough.done); }
    bool webCallbackRunning() const noexcept { return static_cast<bool>(_webCallback.done); }

protected:
    // The service side. send* answers whether the service took the request.
    virtual bool sendCallThrough(const CallEventPointer& event, const NumberRewriting::Context& rewriting) = 0;
    virtual bool sendWebCallback(const CallEventPointer& event) = 0;
    virtual void abortCallThrough() = 0;
    virtual void abortWebCallback() = 0;

    // The service's outcome of the running request; nothing (false) when none runs. The request is
    // over before the completion is called, so the completion may start the next one.
    bool finishCallThrough(bool success, const krel::string& message);
    void finishWebCallback(bool success, const krel::string& message);

private:
    template <class Completion> struct Running {
        CallEventPointer event;
        Completion done;
    };
    template <class Completion> static void stop(Running<Completion>& running);

    Running<CallThroughCompletion> _callThrough;
    Running<WebCallbackCompletion> _webCallback;
};

} // namespace Registrator
