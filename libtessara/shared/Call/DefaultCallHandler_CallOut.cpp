// The checks a real call passes before it goes out, the procedure that places it, and its creation.
// The procedure checks everything again whenever it runs: the application may keep it behind a
// permission alert and run it much later, when the network, the registration or the number of
// calls may have changed.

#include "krel_incident.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"
#include "shared/SoftphoneContext.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace {

using Rurezizer::Permissions::PermissionKind;

std::string_view locationPolicyOf(const Rurezizer::EventHistory::CallEvent& event) {
    return event.attribute(krel::string_ref("locationPolicy")).value.view();
}

// The whole text as a decimal integer; anything else (empty, signs of words, trailing text) is 0.
std::int32_t wholeDecimal(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

void logInfo(const char* text) {
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        s.message(text);
}

} // namespace

bool DefaultCallHandler::testCallOutAvailabilityForCallEvent(const CallEventPointer& event,
                                                             krel::array_const_ref<char> accountId,
                                                             const Call::DesiredMedia& media,
                                                             PlaceCallProcedure&& retry) {
    // Only the permission alert keeps the procedure; every other outcome drops it here.
    PlaceCallProcedure procedure = std::exchange(retry, PlaceCallProcedure());
    const Registrator::Account* account = environment().accountById(accountId);
    if (account == nullptr || !event)
        return false;
    if (networkType() == Rurezizer::Network::Type::None) {
        if (_appInterface)
            _appInterface->showWiFiAlert(event);
    } else if (!environment().isCommunicationAllowed(*account)) {
        if (_appInterface)
            _appInterface->showNoNetworkAlert();
        return false;
    }
    const auto keys = services().sharedKeys.lock();
    const bool withoutMicrophone = !keys || keys->keys().allowCallsWithoutMicrophone.getCurrentValue();
    if (!withoutMicrophone && !environment().canCaptureAudio()) {
        if (_appInterface)
            _appInterface->showMicrophoneAlert();
        return false;
    }
    if (account->needsRegistrationToCallOut && !environment().readyForIncoming(accountId)) {
        if (_appInterface)
            _appInterface->showRegistrationAlert();
        return false;
    }
    // An application without an interface cannot ask the user: nothing counts as missing.
    krel::array<PermissionKind> missing;
    if (_appInterface) {
        if (media.audio && !_appInterface->hasPermission(PermissionKind::Microphone))
            missing.push_back(PermissionKind::Microphone);
        if (media.sendVideo && !_appInterface->hasPermission(PermissionKind::Camera))
            missing.push_back(PermissionKind::Camera);
        if (locationPolicyOf(*event) == "required" && !_appInterface->hasPermission(PermissionKind::Location))
            missing.push_back(PermissionKind::Location);
    }
    if (missing.empty())
        return true;
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        s.message("Permissions are missing, will display an alert.");
        s.add_field("permission", Rurezizer::Permissions::permissionName(missing[0]));
    }
    _appInterface->showPermissionMissingAlert(missing, std::move(procedure));
    return false;
}

DefaultCallHandler::PlaceCallProcedure DefaultCallHandler::placeCallProcedure(CallEventPointer event,
                                                                              krel::string accountId,
                                                                              Call::DesiredMedia media) {
    return PlaceCallProcedure([this, event = std::move(event), accountId = std::move(accountId), media]() -> bool {
        if (!testCallOutAvailabilityForCallEvent(event, accountId, media, PlaceCallProcedure())) {
            logInfo("DefaultCallHandler::PlaceCallLambda: testCallOutAvailabilityForCallEvent() returned false!");
            return false;
        }
        const auto keys = services().sharedKeys.lock();
        std::int32_t limit = keys ? wholeDecimal(keys->keys().maxNumberOfConcurrentCalls.getStringValue().view()) : 0;
        const bool business = keys && keys->keys().isBusiness.getCurrentValue();
        // A limit of 0 means one call at a time, except in a business build, where it means none.
        if (limit == 0 && !business)
            limit = 1;
        if (limit > 0) {
            const auto repository = services().callRepository.lock();
            const std::int32_t active = repository ? Call::activeCallCount(*repository) : 0;
            if (limit <= active) {
                if (_appInterface)
                    _appInterface->showMaxCallAlert(limit);
                logInfo("DefaultCallHandler::PlaceCallLambda: max concurrent call limit reached!");
                return false;
            }
        }
        if (!environment().readyForOutgoing(accountId)) {
            logInfo("DefaultCallHandler::PlaceCallLambda: registrator agents not ready for outgoing call!");
            return false;
        }
        const std::string_view policy = locationPolicyOf(*event);
        if (policy == "required" || policy == "optionalWithWait") {
            logInfo("DefaultCallHandler::PlaceCallLambda: placing call with location");
            return locationRequiredCall(event, media);
        }
        logInfo("DefaultCallHandler::PlaceCallLambda: placing regular call");
        return doCall(event, media);
    });
}

bool DefaultCallHandler::doCall(CallEventPointer event, Call::DesiredMedia media) {
    std::unique_ptr<Call::Base> call = environment().createCall(event, media);
    if (!call)
        return false;
    const auto repository = services().callRepository.lock();
    if (!repository)
        return false;
    if (!repository->addCall(std::move(call)))
        return false;
    // The group of the new call becomes the active one, through the handler the context owns (a
    // platform's handler may decide otherwise); this handler when it is not the context's.
    const krel::optional<krel::string> group = repository->getGroupId(event);
    CallHandler* handler = Rurezizer::Context::currentCallHandler();
    (handler ? handler : this)->activateGroup(group);
    if (locationPolicyOf(*event) != "none")
        if (Rurezizer::LocationEngine* engine = environment().locationEngine()) {
            Rurezizer::LocationEngine::SubscriptionOptions options;
            const auto keys = services().sharedKeys.lock();
            options.minimumIntervalSeconds =
                keys ? wholeDecimal(keys->keys().locationPolicyIntervalSeconds.getStringValue().view()) : 2;
            options.callback = Rurezizer::LocationEngine::Callback(
                [this](const krel::optional<Rurezizer::Location>& location) { updateLocationHeader(location); });
            // Refused while the handler's subscription for an earlier call exists, which serves this
            // call as well.
            (void)engine->subscribeForLocationChanges(this, std::move(options));
        }
    return true;
}
