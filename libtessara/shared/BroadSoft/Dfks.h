// The device feature-key synchronisation client of one SIP account: it follows the server's
// do-not-disturb and call-forwarding states over an "as-feature-event" subscription to the account's
// own address, and asks the server to change them.
//
// Life: constructed idle (state 0); `start` subscribes over the account's user agent, and the first
// NOTIFY that reports a feature makes it synchronised (state 2). Every NOTIFY that changes the features
// (as features() tells them) calls the change callback, posted, never inside the SIP layer's handler. A subscription the
// server ends is started again once; one that fails stays down until the owner makes a new client
// (the owner does so whenever it rebuilds the user agent).
//
// The set operations record the account's wish. While synchronised, a set whose feature differs from
// what the server reported (or what was already asked) goes to the server as a Set request in a
// SUBSCRIBE body, one request at a time in the order asked; before that only the wish is kept: at
// subscription time the server's states win, since they may have changed while the device was away,
// and a wish made then is not sent later unless it is set again. State 0 in a set operation is
// ignored.
//
// Thread: the main thread (the user agent's engine dispatcher); no lock. The client must not outlive
// the user agent it was started with: its subscription lives on that user agent's engine.
#pragma once

#include <cstdint>
#include <deque>

#include "Diriziv_UserAgent.h"
#include "Sip_Subscription.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/BroadSoft/FeatureEvents.h"

namespace Broadsoft {

class Dfks {
public:
    // The client's states.
    static constexpr std::int32_t idle = 0;
    static constexpr std::int32_t synchronised = 2;

    using Callback = krel::callback<void()>;

    Dfks();
    // Withdraws posted callbacks; the subscription's dialog ends with an un-SUBSCRIBE.
    ~Dfks();
    Dfks(const Dfks&) = delete;
    Dfks& operator=(const Dfks&) = delete;

    // Subscribes to the account's own address (user and domain of the user agent's settings) with the
    // package "as-feature-event", accepting its body type. A second start while running does nothing.
    void start(Diriziv::UserAgent<Diriziv::Sip>& userAgent);
    // Ends the subscription without an un-SUBSCRIBE (the owner is going and sends nothing more).
    void stopSilently();
    // 0 until the first NOTIFY with a feature, then 2.
    std::int32_t state() const noexcept { return _state; }
    bool started() const noexcept { return _subscription.get() != nullptr; }
    // The subscription was refused or failed (a server without the package answers 489): the client
    // stays as it is, idle or with the last states heard.
    bool failed() const noexcept {
        return _subscription && _subscription->state() == Sip::Subscription::State::Error;
    }
    // Replaces the one callback; an empty one silences the client.
    void setCallback(Callback callback) { _callback = std::move(callback); }

    // The features as the server reported them, overlaid by the changes asked of it that it has not
    // reported on yet: each 0 (not reported), 1 (on) or 2 (off). A server's report of one feature
    // thus never undoes a change of another that is still on its way.
    const FeatureStates& features() const noexcept { return _view; }
    std::int32_t doNotDisturb() const noexcept { return _view.doNotDisturb; }
    std::int32_t forwardAlways() const noexcept { return _view.forwardAlways; }
    const krel::string& forwardAlwaysNumber() const noexcept { return _view.forwardAlwaysNumber; }
    std::int32_t forwardBusy() const noexcept { return _view.forwardBusy; }
    const krel::string& forwardBusyNumber() const noexcept { return _view.forwardBusyNumber; }
    std::int32_t forwardNoAnswer() const noexcept { return _view.forwardNoAnswer; }
    const krel::string& forwardNoAnswerNumber() const noexcept { return _view.forwardNoAnswerNumber; }

    // 1 on, 2 off; 0 and any other value ignored.
    void setDoNotDisturb(std::int32_t state);
    void setForwardingImmediate(std::int32_t state, krel::string_ref number);
    void setForwardingOnBusy(std::int32_t state, krel::string_ref number);
    void setForwardingOnNoAnswer(std::int32_t state, krel::string_ref number);

    // The account's wish as the set operations left it.
    const FeatureStates& wanted() const noexcept { return _wanted; }
    // Set requests waiting for the subscription to be free (the one in flight not counted).
    std::int32_t queuedRequests() const noexcept { return static_cast<std::int32_t>(_queue.size()); }

    // A NOTIFY body as the subscription hands it over: the content type without parameters, its
    // boundary parameter, the body. Refused bodies change nothing.
    void onNotify(krel::string_ref contentType, krel::string_ref boundary, krel::string_ref body);

private:
    void setForwarding(Forwarding which, std::int32_t state, krel::string_ref number);
    // Only once synchronised: the server's states are known then.
    bool requestsAllowed() const noexcept;
    void updateView();
    void send();
    void armStateNotice();
    void subscriptionStateChanged();

    std::int32_t _state = idle;
    FeatureStates _reported;
    FeatureStates _wanted;
    krel::string _device;
    Callback _callback;
    // Bodies waiting for the subscription to be Subscribed again; what they and those in flight ask
    // for, each feature until the server reports on it; and `_reported` overlaid by `_pending`.
    std::deque<krel::string> _queue;
    FeatureStates _pending;
    FeatureStates _view;
    bool _resubscribed = false;
    krel::auto_ptr<Sip::Subscription> _subscription;
    // Posts the change callbacks.
    krel::message::source _notices;
};

} // namespace Broadsoft
