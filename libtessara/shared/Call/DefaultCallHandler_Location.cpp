// Calls that wait for the caller's position, and the "X-Location" header that carries it while
// calls are active. A waiting call subscribes under its own event and consumes exactly one report:
// the first one places (or answers) it, or turns it away when its policy requires a position and
// the engine found none.

#include "shared/Call/DefaultCallHandler.h"

#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view locationHeader = "X-Location";
// A waiting call's wait for its first position, unless "locationPolicyWaitSeconds" names another;
// the most it may name keeps the loop's millisecond timer in range.
constexpr std::int32_t defaultLocationWaitSeconds = 15;
constexpr std::int32_t maxLocationWaitSeconds = 24 * 3600;
// The requests themselves, their provisional and their final answers.
constexpr std::string_view headerResponseClasses[] = {"", "18x", "2xx"};

void logInfo(krel::string_ref message) {
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        log.message(message);
}

bool requiresPosition(const Rurezizer::EventHistory::CallEvent& event) {
    return event.attribute(krel::string_ref("locationPolicy")).value.view() == krel::string_ref("required");
}

// The whole text as a decimal integer; anything else counts as 0.
std::int32_t wholeDecimal(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A double the way the header writes it: fixed point, the fewest digits that read back the same,
// always with a decimal point (20 is "20.0").
void appendCoordinate(krel::string& out, double value) {
    krel::string text;
    krel::format(text, "%{f}", value);
    out.append(text.view());
    std::string_view written(text.data(), static_cast<std::size_t>(text.size()));
    if (written.find('.') == std::string_view::npos && written.find_first_of("ni") == std::string_view::npos)
        out.append(krel::string_ref(".0"));
}

} // namespace

krel::string DefaultCallHandler::locationHeaderValue(const Rurezizer::Location& location) {
    // A geo URI (RFC 5870) with its uncertainty in meters.
    krel::string value(krel::string_ref("geo:"));
    appendCoordinate(value, location.latitude);
    value.append(krel::string_ref(","));
    appendCoordinate(value, location.longitude);
    value.append(krel::string_ref(";u="));
    appendCoordinate(value, location.accuracy);
    return value;
}

bool DefaultCallHandler::subscribeWaitingCall(const CallEventPointer& event, Rurezizer::LocationEngine::Callback callback,
                                              krel::auto_ptr<krel::message> atLimit) {
    Rurezizer::LocationEngine* engine = environment().locationEngine();
    if (!engine || !event)
        return false;
    Rurezizer::LocationEngine::SubscriptionOptions options;
    std::int32_t waitSeconds = defaultLocationWaitSeconds;
    const auto keys = services().sharedKeys.lock();
    if (keys) {
        const krel::string interval = keys->keys().locationPolicyIntervalSeconds.getStringValue();
        options.minimumIntervalSeconds =
            wholeDecimal(std::string_view(interval.data(), static_cast<std::size_t>(interval.size())));
        if (const std::int32_t configured = keys->keys().locationPolicyWaitSeconds.getCurrentValue(); configured >= 1)
            waitSeconds = std::min(configured, maxLocationWaitSeconds);
    } else {
        options.minimumIntervalSeconds = 2;
    }
    options.option = 0;
    options.callback = std::move(callback);
    if (!engine->subscribeForLocationChanges(event.get(), std::move(options)))
        return false;
    // An engine may never report (no fix indoors, a service that hangs): the caller is not left
    // waiting on it for ever.
    auto limit = std::make_unique<krel::message::source>();
    limit->post_delayed(std::move(atLimit), waitSeconds * 1000);
    _locationWaits[event.get()] = std::move(limit);
    return true;
}

void DefaultCallHandler::endWaitingSubscription(const CallEventPointer& event) {
    // The limit's own message may be the one running: destroying its source only cancels what is
    // still pending.
    _locationWaits.erase(event.get());
    if (Rurezizer::LocationEngine* engine = environment().locationEngine())
        engine->unsubscribeFromLocationChanges(event.get());
}

void DefaultCallHandler::endLocationWaits() {
    if (Rurezizer::LocationEngine* engine = environment().locationEngine())
        for (const auto& [key, limit] : _locationWaits)
            engine->unsubscribeFromLocationChanges(key);
    _locationWaits.clear();
}

bool DefaultCallHandler::locationRequiredCall(CallEventPointer event, Call::DesiredMedia media) {
    assertSequence();
    if (_appInterface)
        _appInterface->showLocationFetchingAlert();
    const bool subscribed = subscribeWaitingCall(
        event,
        Rurezizer::LocationEngine::Callback([this, event, media](const krel::optional<Rurezizer::Location>& location) {
            onOutgoingLocation(event, media, location);
        }),
        krel::make_message([this, event, media] {
            logInfo("No location data within the wait, the call goes on as without them.");
            onOutgoingLocation(event, media, krel::optional<Rurezizer::Location>());
        }));
    if (!subscribed) {
        logInfo("Subscription for location data failed, will display an alert.");
        if (_appInterface)
            _appInterface->updateLocationFetchingAlertForNoLocationFound(true);
        return false;
    }
    return true;
}

void DefaultCallHandler::onOutgoingLocation(CallEventPointer event, Call::DesiredMedia media,
                                            krel::optional<Rurezizer::Location> location) {
    assertSequence();
    if (!location && requiresPosition(*event)) {
        logInfo("Location data are missing, will display an alert.");
        if (_appInterface)
            _appInterface->updateLocationFetchingAlertForNoLocationFound(true);
    } else {
        if (_appInterface)
            _appInterface->dismissLocationFetchingAlert();
        if (doCall(event, media) && location)
            updateLocationHeader(location);
    }
    endWaitingSubscription(event);
}

bool DefaultCallHandler::answerIncomingLocationRequired(CallEventPointer event, const IncomingCallMediaOrIntent& answer) {
    assertSequence();
    if (_appInterface)
        _appInterface->showLocationFetchingAlert();
    const bool subscribed = subscribeWaitingCall(
        event,
        Rurezizer::LocationEngine::Callback([this, event, answer](const krel::optional<Rurezizer::Location>& location) {
            onIncomingLocation(event, answer, location);
        }),
        krel::make_message([this, event, answer] {
            logInfo("No location data within the wait, the call is settled as without them.");
            onIncomingLocation(event, answer, krel::optional<Rurezizer::Location>());
        }));
    if (subscribed)
        return true;
    // No report will ever come: the call is settled now as on an empty one, rather than left ringing
    // with nobody to answer or refuse it. Another subscription under the same key is not ours to end.
    logInfo("Subscription for location data failed, the call is settled as without them.");
    if (event)
        settleIncomingLocation(event, answer, krel::optional<Rurezizer::Location>());
    else if (_appInterface)
        _appInterface->updateLocationFetchingAlertForNoLocationFound(false);
    return false;
}

void DefaultCallHandler::onIncomingLocation(CallEventPointer event, IncomingCallMediaOrIntent answer,
                                            krel::optional<Rurezizer::Location> location) {
    assertSequence();
    settleIncomingLocation(event, answer, location);
    endWaitingSubscription(event);
}

void DefaultCallHandler::settleIncomingLocation(const CallEventPointer& event, const IncomingCallMediaOrIntent& answer,
                                                const krel::optional<Rurezizer::Location>& location) {
    const auto repository = services().callRepository.lock();
    if (!location && requiresPosition(*event)) {
        Call::Base* call = repository ? repository->getCall(event) : nullptr;
        if (call)
            (void)call->rejectIncoming(Call::RejectReason(krel::string(krel::string_ref("rejected based on location policy")),
                                                          Call::RejectReason::Type::LocationPolicy()));
        if (_appInterface)
            _appInterface->updateLocationFetchingAlertForNoLocationFound(false);
        onIncomingLocationResult(event, location);
    } else {
        if (_appInterface)
            _appInterface->dismissLocationFetchingAlert();
        // The header rules first, so that the answer carries the position.
        if (location)
            updateLocationHeader(location);
        if (repository) {
            if (const auto* media = std::get_if<Call::DesiredMedia>(&answer))
                (void)repository->acceptIncomingCall(event, *media);
            else
                (void)repository->acceptIncomingCall(event, std::get<AnswerIntent>(answer));
        }
        onIncomingLocationResult(event, location);
    }
}

void DefaultCallHandler::updateLocationHeader(krel::optional<Rurezizer::Location> location) {
    assertSequence();
    const krel::string value = location ? locationHeaderValue(*location) : krel::string();
    const auto accounts = services().accounts.lock();
    const auto repository = services().callRepository.lock();
    if (!accounts)
        return;
    const krel::array<Call::Repository::Listed> calls = repository ? repository->listCalls() : krel::array<Call::Repository::Listed>();
    for (const krel::stable_array<char>& id : accounts->getAccountIds(Rurezizer::Account::allAccounts)) {
        const krel::string_ref accountId(id.data(), id.size());
        bool active = false;
        for (const Call::Repository::Listed& call : calls)
            active = active || (call.accountId.view() == accountId && !Call::isTerminalState(call.state));
        if (!active) {
            for (const std::string_view responses : headerResponseClasses)
                environment().removeCustomHeader(accountId, krel::string_ref("*"), krel::string_ref(responses),
                                                 krel::string_ref(locationHeader));
            continue;
        }
        // An empty report leaves an active account's header as it was.
        if (!location)
            continue;
        for (const std::string_view responses : headerResponseClasses)
            environment().setCustomHeader(accountId, krel::string_ref("*"), krel::string_ref(responses),
                                          krel::string_ref(locationHeader), value.view());
        for (const Call::Repository::Listed& listed : calls) {
            if (Call::isTerminalState(listed.state) || !listed.event)
                continue;
            const CallEventPointer event(const_cast<Rurezizer::EventHistory::CallEvent*>(listed.event));
            if (Call::Base* call = repository->getCall(event))
                call->sendLocationUpdate();
        }
    }
}
