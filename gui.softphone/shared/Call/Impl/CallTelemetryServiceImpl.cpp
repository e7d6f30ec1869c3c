#include "gui.softphone/shared/Call/Impl/CallTelemetryServiceImpl.h"

#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallDelivery.h"
#include "shared/Call/CallRepository.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace Rurezizer::Call {

namespace {

template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

double now() {
    return krel::time::now_seconds_since_2001().value;
}

// The stamp under the key, when it holds a finite number written in full; any other value counts as
// absent.
krel::optional<double> stamp(const EventHistory::CallEvent& event, const TelemetryTimestamp& key) {
    const EventHistory::Attribute* found = event.attributes.find(key.to_string());
    if (found == nullptr || found->type != EventHistory::AttributeText)
        return {};
    const krel::string_ref text = found->value.view();
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
        return {};
    return value;
}

// The attribute is set without marking the event: it is written with the event's next save.
void recordTimestamp(EventHistory::CallEvent& event, const TelemetryTimestamp& key) {
    if (stamp(event, key))
        return;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, now());
    if (error != std::errc())
        return;
    EventHistory::Attribute& attribute = event.attributes[krel::string(key.to_string())];
    attribute.type = EventHistory::AttributeText;
    attribute.value = krel::string(krel::string_ref(buffer, static_cast<std::int32_t>(end - buffer)));
}

// Seconds to whole microseconds. The stamps are seconds since 2001 in a double, whose last bit is
// about a tenth of a microsecond today: the difference is rounded to the nearest microsecond, as
// truncating would turn an exact 1.5 s into 1499999 us. A span that runs backwards (the wall clock
// was set back) is 0, and one beyond the 64-bit range is capped.
std::int64_t microseconds(double seconds) {
    const double us = std::round(seconds * 1000.0 * 1000.0);
    if (!(us > 0))
        return 0;
    if (us >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(us);
}

} // namespace

void TelemetryServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TelemetryServiceImpl, TelemetryService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TelemetryServiceImpl>()); }));
}

void TelemetryServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _callRepository = resolveOptional<::Call::Repository>(resolver);
}

void TelemetryServiceImpl::services_started() {
    const auto repository = _callRepository.lock();
    if (!repository) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("call repository not available, calls get no ringing times");
        return;
    }
    add(repository->subscribeToCallStateChanged(
        [this](const EventHistory::CallEvent::Pointer& event, ::Call::State::Type state) {
            onCallStateChanged(event, state);
        }));
}

void TelemetryServiceImpl::onCallStateChanged(const EventHistory::CallEvent::Pointer& event,
                                              ::Call::State::Type state) {
    if (!event)
        return;
    if (state == ::Call::State::IncomingRinging)
        recordTimestamp(*event, TelemetryTimestamp::startedRingingTimestamp());
    else if (state == ::Call::State::Established || ::Call::isTerminalState(state))
        recordTimestamp(*event, TelemetryTimestamp::finishedRingingTimestamp());
}

krel::optional<std::int64_t>
TelemetryServiceImpl::computeIncomingRingingDuration(const EventHistory::CallEvent::Pointer& pointer) {
    EventHistory::CallEvent& event = *pointer;
    const krel::optional<double> started = stamp(event, TelemetryTimestamp::startedRingingTimestamp());
    if (!started)
        return {};
    double end = 0;
    if (const krel::optional<double> finished =
            stamp(event, TelemetryTimestamp::finishedRingingTimestamp())) {
        end = *finished;
    } else {
        end = now();
        // A call that stopped ringing without a state change this service heard of (it was asked
        // before the change arrived) gets its end now, so that later answers no longer grow.
        if (const auto repository = _callRepository.lock()) {
            const ::Call::Base* call = repository->getCallConst(pointer);
            if (call != nullptr && call->state() != ::Call::State::IncomingRinging &&
                call->state() != ::Call::State::IncomingIgnored)
                recordTimestamp(event, TelemetryTimestamp::finishedRingingTimestamp());
        }
    }
    return microseconds(end - *started);
}

CallTelemetry TelemetryServiceImpl::getCallTelemetry(const ::Call::Base& call) {
    CallTelemetry telemetry;
    const EventHistory::CallEvent::Pointer& event = call.event();
    if (event) {
        telemetry.startTime = event->timestamp;
        telemetry.duration = telemetry.startTime == 0 ? 0 : microseconds(now() - telemetry.startTime);
        telemetry.incomingRingingDuration = computeIncomingRingingDuration(event);
    }
    const char* method = "unknown";
    if (call.asSipDelayed() != nullptr || ::Call::announcedByPush(call))
        method = "pushed";
    else if (call.asSip() != nullptr)
        method = "direct";
    telemetry.deliveryMethod = krel::stable_array<char>(method);
    return telemetry;
}

} // namespace Rurezizer::Call
