// The "autoCall" dial action: a provisioned script chooses how the call is placed. With a network
// and a network meter, the script waits for a fresh measurement of the path so that it can choose by
// round trip and loss; whenever none can be had (no network, no meter, the meter refusing to start)
// it runs at once without one rather than holding the call. A script that fails or asks for
// "autoCall" again places no call: a script must not be able to loop the dial action.

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/AutoCallScript.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/EventHistory/Event.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/NetworkMeter/NetworkMeter.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace {

template <class T> krel::shared_ptr<T> optionalService() {
    try {
        return Rurezizer::SdkServiceHolder::get<T>().lock();
    } catch (const krel::exception&) {
        // No registry running (a tool, a shutdown): the script goes without.
        return {};
    }
}

void logAutoCall(const char* line) {
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        s.message(line);
}

} // namespace

bool DefaultCallHandler::handleAutoCallAction(CallEventPointer event, bool networkAvailable) {
    assertSequence();
    if (!event)
        return false;
    const krel::optional<Call::AutoCall::NetworkConditions> none;
    if (!networkAvailable)
        return runAutoCallScript(std::move(event), none);
    const auto service = _services.networkMeter.lock();
    Rurezizer::NetworkMeter::Base* meter = service ? service->meter() : nullptr;
    if (meter == nullptr)
        return runAutoCallScript(std::move(event), none);

    logAutoCall("DefaultCallHandler: autoCall - check network conditions");
    auto request = std::make_unique<AutoCallRequest>();
    request->event = event;
    AutoCallRequest* waiting = request.get();
    krel::handle2 subscription(meter->addListener(Rurezizer::NetworkMeter::Base::Listener(
        [this, waiting](const krel::optional<Rurezizer::NetworkConditions>& conditions) {
            onAutoCallNetworkConditions(waiting, conditions);
        })));
    if (meter->start()) {
        request->subscription = std::move(subscription);
        logAutoCall("******************** RQ start ************************");
        _autoCallRequests.push_back(std::move(request));
        if (_appInterface != nullptr)
            _appInterface->setNetworkMeterAlertVisible(true);
        return true;
    }
    // A measurement already running belongs to an earlier call; this one does not wait for it.
    logAutoCall("DefaultCallHandler: autoCall - check network conditions FAILED");
    return runAutoCallScript(std::move(event), none);
}

void DefaultCallHandler::onAutoCallNetworkConditions(AutoCallRequest* request,
                                                     const krel::optional<Rurezizer::NetworkConditions>& conditions) {
    assertSequence();
    logAutoCall("******************** RQ end ************************");
    // The first report ends the wait the alert shows, whoever it was for.
    if (_appInterface != nullptr)
        _appInterface->setNetworkMeterAlertVisible(false);
    logAutoCall("DefaultCallHandler: onAutoCallNetworkConditions");
    const auto found = std::find_if(_autoCallRequests.begin(), _autoCallRequests.end(),
                                    [request](const auto& entry) { return entry.get() == request; });
    if (found == _autoCallRequests.end())
        return;
    std::unique_ptr<AutoCallRequest> taken = std::move(*found);
    _autoCallRequests.erase(found);
    // The request (and with it this listener's registration, which the meter holds strongly for
    // the call) goes once the script has run.
    (void)runAutoCallScript(taken->event, conditions);
}

bool DefaultCallHandler::readAutoCallScript(krel::string& text) {
    const auto paths = optionalService<Rurezizer::Filesystem::PathService>();
    if (!paths)
        return false;
    const std::filesystem::path file =
        std::filesystem::path(std::string(paths->getProvisionedPath().to_string().view())) / "scripts" / "autoCall.lua";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = krel::string(std::string_view(content));
    return true;
}

krel::array<Call::AutoCall::NetworkInterface> DefaultCallHandler::autoCallInterfaces() {
    return Call::AutoCall::usableLocalInterfaces();
}

bool DefaultCallHandler::runAutoCallScript(CallEventPointer event,
                                           krel::optional<Call::AutoCall::NetworkConditions> conditions) {
    assertSequence();
    const krel::string accountId(event->accountId);
    krel::string script;
    if (!readAutoCallScript(script))
        return call(event, accountId.view(), Rurezizer::DialAction::id("autoMediaCall"));
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message("got script").details(script.view());

    Call::AutoCall::Inputs inputs;
    const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*event);
    // As the dialler keeps it: trimmed, and a telephone number reduced to its dial characters.
    inputs.remoteUser.uri = krel::generic_peer_address::parse(party.transportUri).text;
    inputs.remoteUser.displayName = party.displayName;
    inputs.remoteUser.smart =
        party.attributes.find(krel::string_ref(Rurezizer::EventHistory::RemoteUser::smartUriKey)) != nullptr;
    inputs.conditions = conditions;
    inputs.interfaces = autoCallInterfaces();

    Rurezizer::Lua::AppInfo app;
    if (const auto info = optionalService<Rurezizer::Runtime::RuntimeInfoService>()) {
        app.buildNumber = info->getBuildNumber();
        app.buildCommitId = info->getBuildCommitId();
        app.appId = info->getAppId();
    }
    ::PreferenceKeys::KeyRing* keys = nullptr;
    if (const auto settings = services().settings.lock()) {
        try {
            keys = settings->settings();
        } catch (const krel::exception&) {
            // Without a settings object the script's prefKeys find no key.
        }
    }
    const krel::optional<krel::string> chosen = Call::AutoCall::chooseDialAction(script.view(), inputs, app, keys);
    if (!chosen)
        return false;
    if (chosen->view() == krel::string_ref("autoCall")) {
        if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
            s.message("The autoCall script chose autoCall: no call");
        return false;
    }
    return call(event, accountId.view(), Rurezizer::DialAction::id(std::string_view(chosen->data(), chosen->size())));
}
