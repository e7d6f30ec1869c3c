#include "Call/DefaultCallHandler_Desktop.h"

#include "krel_incident.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <utility>

DefaultCallHandler_Desktop::DefaultCallHandler_Desktop(SoftphoneAppInterface* appInterface, Services services,
                                                       Desktop desktop)
    : DefaultCallHandler_Desktop(appInterface, std::move(services), std::move(desktop), Codes()) {}

DefaultCallHandler_Desktop::DefaultCallHandler_Desktop(SoftphoneAppInterface* appInterface, Services services,
                                                       Desktop desktop, Codes codes,
                                                       std::unique_ptr<CallHandlerEnvironment> environment)
    : DefaultCallHandler(appInterface, std::move(services), std::move(environment)),
      _desktop(std::move(desktop)), _codes(codes) {}

DefaultCallHandler_Desktop::~DefaultCallHandler_Desktop() = default;

std::optional<std::string_view> DefaultCallHandler_Desktop::specialCode(std::string_view dialled) noexcept {
    if (dialled.size() < 3 || !dialled.starts_with("*#") || !dialled.ends_with('#'))
        return std::nullopt;
    return dialled.substr(2, dialled.size() - 3);
}

bool DefaultCallHandler_Desktop::sipTrafficLoggingOn() const {
    const auto keys = services().sharedKeys.lock();
    return keys && Call::SpecialNumbers::isOnText(keys->keys().sipTrafficLogging.getStringValue().view());
}

bool DefaultCallHandler_Desktop::handleSpecialNumber(const krel::string& number) {
    assertSequence();
    const std::optional<std::string_view> code = specialCode(number.view());
    if (!code || code->empty())
        return false;
    // The debug viewer shows the SIP traffic; while nothing is logged its code is nobody's here, and
    // goes on like any other.
    if (!_codes.debugViewer.empty() && *code == _codes.debugViewer && sipTrafficLoggingOn()) {
        if (_desktop.showDebugViewer)
            _desktop.showDebugViewer();
        return true;
    }
    if (!_codes.reprovisioning.empty() && *code == _codes.reprovisioning) {
        if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
            s.message("Requesting reprovisioning");
        if (_desktop.reprovision)
            _desktop.reprovision();
        return true;
    }
    return DefaultCallHandler::handleSpecialNumber(number);
}

bool DefaultCallHandler_Desktop::doCall(CallEventPointer event, Call::DesiredMedia media) {
    assertSequence();
    if (!event)
        return false;
    bool placed = false;
    {
        const auto repository = services().callRepository.lock();
        placed = repository && repository->getCall(event) != nullptr;
    }
    // A call object for the event means this event's call went out already: a second INVITE would
    // be a second call to the same party under one history entry.
    if (!placed)
        placed = DefaultCallHandler::doCall(event, media);
    if (placed && _desktop.callPlaced)
        _desktop.callPlaced(std::move(event));
    return placed;
}
