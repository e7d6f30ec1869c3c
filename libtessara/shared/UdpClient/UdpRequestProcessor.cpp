/*
 * Carries one request over a link until it is answered or given up. sendAttempt is the hub,
 * entered by the owner, by the resend timer and when the link turns Up: it either writes the
 * packet and arms the resend timer, or arms the wait timer when the link refuses the write. A
 * response, an expired wait and the retry limit all end in complete, where _completed lets the
 * first one through and turns later ones away.
 */
#include "shared/UdpClient/UdpRequestProcessor.h"

#include "krel_incident.h"

namespace Rurezizer::UdpClient {

RequestProcessor::RequestProcessor(krel::shared_ptr<LinkBase> link, krel::auto_ptr<AbstractPacket> request)
    : _request(std::move(request)), _link(std::move(link)) {
    _link->addStateObserver(this, [this](LinkBase::State::Type state) { onLinkStateChanged(state); });
}

RequestProcessor::~RequestProcessor() {
    // The timers, the observer and the response handler hold a raw this, so they are withdrawn
    // before the members are released. _request must still be there at that point, since its id is
    // the key for removing the handler.
    cancelTimers();
    _link->removeStateObserver(this);
    _link->removeResponseHandler(_request->requestId().view());
    _link = {};
    _request = {};
    _completion = {};
}

// Each flag is cleared with its timer: a _waitArmed left set, for one, would keep sendAttempt from
// scheduling a new wait.
void RequestProcessor::cancelTimers() {
    _resendTimer.cancel_all();
    _resendArmed = false;
    _waitTimer.cancel_all();
    _waitArmed = false;
    _failureTimer.cancel_all();
    _failureArmed = false;
}

void RequestProcessor::sendAttempt() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_completed)
        return;
    // The link may turn Up while a resend is still pending; dropping that resend keeps a single
    // retransmission chain.
    _resendTimer.cancel_all();
    _resendArmed = false;
    if (_attempts >= maxAttempts) {
        // Until the posted failure runs, another Up can lead here again; the flag keeps it from
        // being logged and posted twice.
        if (_failureArmed)
            return;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::UdpClient::RequestProcessor::sendAttempt\nretry limit reached");
            s.add_field("Request id", _request->requestId());
            s.add_field("Attempts", _attempts);
            s.add_field("Maximum attempts", maxAttempts);
            s.add_field("Link state", _link->state());
        }
        _failureArmed = true;
        // Posted, not run here: sendAttempt runs inside the link's observer walk and the owner may
        // destroy the processor (and the link) from its completion.
        _failureTimer.post(krel::make_message([this] { onRetryLimitFailure(); }));
        return;
    }
    // Registered before the write, so the handler is in place by the time an answer can arrive.
    _link->addResponseHandler(_request->requestId().view(),
                              [this](const AbstractPacket& response) { onResponse(response); });
    if (_link->send(*_request)) {
        const bool wasWaiting = _waitArmed;
        _waitTimer.cancel_all();
        _waitArmed = false;
        // Counts accepted writes only, and is raised before the delay is computed: after the third
        // write the next attempt is due in 3 * 500 = 1500 ms. The sixth write arms the timer too,
        // leaving 3000 ms for a response before the attempt it starts finds the limit reached.
        ++_attempts;
        _resendArmed = true;
        _resendTimer.post_delayed(krel::make_message([this] { sendAttempt(); }), _attempts * retransmissionStepMs);
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Rurezizer::UdpClient::RequestProcessor::sendAttempt\nsend attempt");
            s.add_field("Request id", _request->requestId());
            s.add_field("Attempt", _attempts);
            s.add_field("Maximum attempts", maxAttempts);
            s.add_field("Link state", _link->state());
            s.add_field("Result", "written");
            s.add_field("Next action", "wait for response");
            s.add_field("If no response",
                        _attempts < maxAttempts ? "retry send" : "report retry limit and fail request");
            if (_attempts < maxAttempts)
                s.add_field("Next retry in milliseconds", _attempts * retransmissionStepMs);
            if (wasWaiting)
                s.add_field("Recovery", "resumed after wait for link");
        }
        return;
    }
    // A refused write uses up no attempt. The resend timer was cancelled above, so the next try
    // comes from the link turning Up. The deadline counts from the first refusal: further refusals
    // leave the armed timer alone and cannot push it back.
    const bool newlyScheduled = !_waitArmed;
    if (newlyScheduled) {
        _waitArmed = true;
        _waitTimer.post_delayed(krel::make_message([this] { onWaitForLinkTimeout(); }), waitForLinkMs);
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::RequestProcessor::sendAttempt\nsend deferred");
        s.add_field("Request id", _request->requestId());
        s.add_field("Completed attempts", _attempts);
        s.add_field("Maximum attempts", maxAttempts);
        s.add_field("Link state", _link->state());
        s.add_field("Next action", "wait for link");
        s.add_field("Wait deadline", newlyScheduled ? "newly scheduled" : "already pending");
        if (newlyScheduled)
            s.add_field("Wait timeout in milliseconds", waitForLinkMs);
    }
}

void RequestProcessor::onResponse(const AbstractPacket& response) {
    if (_completed || response.requestId().view() != _request->requestId().view())
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::RequestProcessor::onResponse\nrequest completed");
        s.add_field("Request id", _request->requestId());
        s.add_field("Attempts", _attempts);
        s.add_field("Link state", _link->state());
        s.add_field("Result", "response received");
    }
    complete(&response);
}

// Other states need no action: a pending resend keeps running and, if its write is refused, starts
// the wait for the link itself.
void RequestProcessor::onLinkStateChanged(LinkBase::State::Type state) {
    if (state == LinkBase::State::Up)
        sendAttempt();
}

void RequestProcessor::onWaitForLinkTimeout() {
    _waitArmed = false;
    if (_completed)
        return;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::RequestProcessor::onWaitForLinkTimeout\nwait for link timed out; request failed");
        s.add_field("Request id", _request->requestId());
        s.add_field("Completed attempts", _attempts);
        s.add_field("Maximum attempts", maxAttempts);
        s.add_field("Link state", _link->state());
        s.add_field("Configured wait in milliseconds", waitForLinkMs);
    }
    _failureArmed = false;
    complete(nullptr);
}

void RequestProcessor::onRetryLimitFailure() {
    _failureArmed = false;
    complete(nullptr);
}

void RequestProcessor::complete(const AbstractPacket* response) {
    if (_completed)
        return;
    // Set before the callback runs, so a nested call stops at the check above.
    _completed = true;
    cancelTimers();
    // The id and the callback are copied to the stack because the members may be gone before the
    // callback returns.
    krel::array<char> requestId = _request->requestId();
    const Completion completion = _completion;
    _link->removeResponseHandler(requestId.view());
    // The owner may destroy this processor from inside the completion: nothing of it is touched after.
    if (completion)
        completion(std::move(requestId), response);
}

} // namespace Rurezizer::UdpClient
