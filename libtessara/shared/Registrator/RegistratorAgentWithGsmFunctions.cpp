#include "shared/Registrator/RegistratorAgentWithGsmFunctions.h"

#include <utility>

namespace Registrator {

AgentWithGsmFunctions::~AgentWithGsmFunctions() = default;

bool AgentWithGsmFunctions::startCallThrough(CallEventPointer event, const NumberRewriting::Context& rewriting,
                                             CallThroughCompletion done) {
    if (!event || !done || callThroughRunning())
        return false;
    if (!sendCallThrough(event, rewriting))
        return false;
    _callThrough.event = std::move(event);
    _callThrough.done = std::move(done);
    return true;
}

bool AgentWithGsmFunctions::startWebCallback(CallEventPointer event, WebCallbackCompletion done) {
    if (!event || !done || webCallbackRunning())
        return false;
    if (!sendWebCallback(event))
        return false;
    _webCallback.event = std::move(event);
    _webCallback.done = std::move(done);
    return true;
}

template <class Completion> void AgentWithGsmFunctions::stop(Running<Completion>& running) {
    running.done = Completion();
    CallEventPointer event = std::exchange(running.event, CallEventPointer());
    if (!event)
        return;
    event->setAttribute(Rurezizer::EventHistory::CallEvent::callResultKey, krel::string_ref(cancelledCallResult));
    // The facet's reference is the request's; letting it go writes the modified event.
    event = CallEventPointer();
}

void AgentWithGsmFunctions::stopCallThrough() {
    if (!callThroughRunning())
        return;
    abortCallThrough();
    stop(_callThrough);
}

void AgentWithGsmFunctions::stopWebCallback() {
    if (!webCallbackRunning())
        return;
    abortWebCallback();
    stop(_webCallback);
}

bool AgentWithGsmFunctions::finishCallThrough(bool success, const krel::string& message) {
    if (!callThroughRunning())
        return false;
    CallThroughCompletion done = std::exchange(_callThrough.done, CallThroughCompletion());
    CallEventPointer event = std::exchange(_callThrough.event, CallEventPointer());
    return done(std::move(event), success, message);
}

void AgentWithGsmFunctions::finishWebCallback(bool success, const krel::string& message) {
    if (!webCallbackRunning())
        return;
    WebCallbackCompletion done = std::exchange(_webCallback.done, WebCallbackCompletion());
    _webCallback.event = CallEventPointer();
    done(success, message);
}

} // namespace Registrator
