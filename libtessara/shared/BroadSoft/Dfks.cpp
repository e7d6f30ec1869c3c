#include "shared/BroadSoft/Dfks.h"

#include <utility>

#include "Sip_Shared_Headers.h"
#include "Sip_UserAgent.h"
#include "krel_incident.h"
#include "shared/Logs/SdkLogScope.h"

namespace Broadsoft {

namespace {

bool validState(std::int32_t state) noexcept {
    return state == featureOn || state == featureOff;
}

// A forwarding wish matches the server when the states agree and, while on, the targets too: the
// target of a forwarding that is off is only kept, it forwards nothing.
bool sameForwarding(const FeatureStates& a, const FeatureStates& b, Forwarding which) {
    return a.state(which) == b.state(which) &&
           (a.state(which) != featureOn || a.number(which).view() == b.number(which).view());
}

} // namespace

Dfks::Dfks() = default;

Dfks::~Dfks() {
    _callback = Callback();
    _notices.cancel_all();
    _subscription.reset();
}

void Dfks::start(Diriziv::UserAgent<Diriziv::Sip>& userAgent) {
    if (_subscription)
        return;
    Sip::UserAgent& sip = userAgent.core().sipUserAgent();
    const Sip::Settings& settings = sip.settings();
    _device = krel::string(settings.UserName.view());
    krel::auto_ptr<Sip::Subscription::Parameters> parameters(new Sip::Subscription::Parameters());
    // The account subscribes to its own features: the request goes to its address of record.
    parameters->uri.user = krel::stable_array<char>(settings.UserName.view());
    parameters->uri.host = krel::stable_array<char>(settings.Domain.view());
    parameters->uri.port = krel::stable_array<char>(settings.Optional_.DomainPort.view());
    parameters->to = parameters->uri;
    parameters->package = krel::string("as-feature-event");
    parameters->accept.push_back(krel::string(featureEventContentType));
    _subscription = sip.newSubscription(
        std::move(parameters), Sip::Subscription::HeaderCallback([this](krel::auto_ptr<Sip::tree> header, krel::string body) {
            Sip::ContentType type;
            type.fromTree(*header);
            onNotify(type.type.view(), type.params.value_of(krel::string_ref("boundary")).view(), body.view());
        }));
    armStateNotice();
}

void Dfks::stopSilently() {
    if (_subscription)
        _subscription->resetSilently();
    _queue.clear();
    _pending = FeatureStates();
}

void Dfks::onNotify(krel::string_ref contentType, krel::string_ref boundary, krel::string_ref body) {
    FeatureStates delta;
    if (!readFeatureEventBody(contentType, boundary, body, delta)) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
            s.message("Dfks::onNotify: body refused (%{} bytes of %{})\n", body.size(), contentType);
        return;
    }
    if (delta.empty())
        return;
    // The server's word is the newest: against a wish made before the first report (the states may
    // have changed on the server while the device was away) and against a change asked of it (it
    // tells what it made of it). A change of another feature still in flight stays in the view.
    if (delta.doNotDisturb != featureNotReported)
        _pending.doNotDisturb = featureNotReported;
    for (Forwarding which : {Forwarding::Always, Forwarding::Busy, Forwarding::NoAnswer})
        if (delta.state(which) != featureNotReported) {
            _pending.state(which) = featureNotReported;
            _pending.number(which) = krel::string();
        }
    _wanted.update(delta);
    _reported.update(delta);
    const FeatureStates before = _view;
    updateView();
    if (_state == synchronised && _view == before)
        return;
    _state = synchronised;
    _notices.post(krel::make_message([this] {
        if (_callback)
            _callback();
    }));
}

void Dfks::setDoNotDisturb(std::int32_t state) {
    if (!validState(state))
        return;
    _wanted.doNotDisturb = state;
    if (!requestsAllowed())
        return;
    // Compared with what is already asked too: a wish asked twice goes once.
    if (state == _view.doNotDisturb)
        return;
    _queue.push_back(setDoNotDisturbBody(_device.view(), state == featureOn));
    _pending.doNotDisturb = state;
    updateView();
    send();
}

void Dfks::setForwardingImmediate(std::int32_t state, krel::string_ref number) {
    setForwarding(Forwarding::Always, state, number);
}
void Dfks::setForwardingOnBusy(std::int32_t state, krel::string_ref number) {
    setForwarding(Forwarding::Busy, state, number);
}
void Dfks::setForwardingOnNoAnswer(std::int32_t state, krel::string_ref number) {
    setForwarding(Forwarding::NoAnswer, state, number);
}

void Dfks::setForwarding(Forwarding which, std::int32_t state, krel::string_ref number) {
    if (!validState(state))
        return;
    _wanted.state(which) = state;
    _wanted.number(which) = krel::string(number);
    if (!requestsAllowed())
        return;
    if (sameForwarding(_wanted, _view, which))
        return;
    _queue.push_back(setForwardingBody(_device.view(), which, state == featureOn, number));
    _pending.state(which) = state;
    _pending.number(which) = krel::string(number);
    updateView();
    send();
}

void Dfks::updateView() {
    _view = _reported;
    _view.update(_pending);
}

bool Dfks::requestsAllowed() const noexcept {
    return _state == synchronised && _subscription;
}

void Dfks::send() {
    // The subscription carries one body per SUBSCRIBE and keeps only the latest waiting one: the
    // next request goes once the one in flight is answered.
    if (_queue.empty() || !_subscription || _subscription->state() != Sip::Subscription::State::Subscribed)
        return;
    Sip::ContentType type;
    type.type = krel::stable_array<char>(featureEventContentType);
    krel::string body = std::move(_queue.front());
    _queue.pop_front();
    _subscription->subscribe(type, std::move(body));
}

void Dfks::armStateNotice() {
    _subscription->notifyStateChanged(krel::make_message([this] { subscriptionStateChanged(); }));
}

void Dfks::subscriptionStateChanged() {
    armStateNotice();
    using State = Sip::Subscription::State;
    switch (_subscription->state()) {
    case State::Subscribed:
        _resubscribed = false;
        send();
        break;
    case State::Terminated:
        // A server that ends the subscription (a restart, a moved account) is asked once more; one
        // that ends every new one too is left alone. What was asked and not answered is forgotten,
        // but the view stays as the owner knows it until the new dialog's first NOTIFY, so that
        // the owner hears of every state the server does not confirm.
        _queue.clear();
        _pending = FeatureStates();
        if (!_resubscribed) {
            _resubscribed = true;
            // From scratch: a Set body whose request the ending cut short must not ride on the new
            // dialog's first SUBSCRIBE.
            _subscription->reset();
            armStateNotice();
            _subscription->subscribe();
        }
        break;
    case State::Error:
        _queue.clear();
        _pending = FeatureStates();
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
            s.message("Dfks: subscription failed with %{} %{}\n", _subscription->lastResponseCode(),
                      _subscription->lastResponsePhrase());
        break;
    default: break;
    }
}

} // namespace Broadsoft
