#include "shared/Context/BuiltinVariables.h"

#include "krel_exception.h"
#include "krel_shared_ptr.h"

#include "shared/CampaignTracking/CampaignTrackingService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/Telephony/TelephonyService.h"
#include "shared/Translations/LocaleService.h"

#include <string>

namespace Rurezizer {

namespace {

void put(krel::json::dict& out, const char* name, krel::string value) {
    krel::json::object text(std::move(value));
    out.insert_or_assign(krel::string_ref(name), text);
}

krel::string orEmpty(const krel::optional<krel::string>& value) {
    return value ? *value : krel::string();
}

} // namespace

void builtinVariables(krel::json::dict& out, Runtime::RuntimeInfoService& runtime, Telephony::TelephonyService* telephony,
                      Translations::LocaleService* locale, CampaignTracking::CampaignTrackingService* campaign) {
    // The base's answers are the desktop's: no mobile network.
    struct Desktop final : Telephony::TelephonyService {
        krel::string countryCallingCode() override { return {}; }
    } desktop;
    Telephony::TelephonyService& codes = telephony ? *telephony : desktop;
    put(out, "installid", runtime.getInstallId());
    put(out, "appid", runtime.getAppId());
    put(out, "mcc", codes.mobileCountryCode(true, 0));
    put(out, "mcc1", codes.mobileCountryCode(false, 0));
    put(out, "mnc", codes.mobileNetworkCode(true, 0));
    put(out, "mnc1", codes.mobileNetworkCode(false, 0));
    put(out, "uniqueid", runtime.getUniqueId());
    const std::string build = std::to_string(runtime.getBuildNumber());
    put(out, "build", krel::string(krel::string_ref(build.data(), static_cast<std::int32_t>(build.size()))));
    put(out, "platform", runtime.getPlatformName());
    put(out, "platformversion", runtime.getPlatformVersion());
    put(out, "version", runtime.getVersion());
    put(out, "appname", runtime.getAppName());
    put(out, "locale", locale ? orEmpty(locale->currentLocale()) : krel::string());
    put(out, "cpu", runtime.getCpuArchitecture());
    put(out, "device", runtime.getDeviceModel());
    put(out, "campaignTrackingUrl", campaign ? orEmpty(campaign->campaignTrackingUrl()) : krel::string());
}

void builtinVariables(krel::json::dict& out, krel::location where) {
    const auto telephony = SdkServiceHolder::get<Telephony::TelephonyService>(where).lock();
    const auto runtime = SdkServiceHolder::get<Runtime::RuntimeInfoService>(where).lock();
    const auto locale = SdkServiceHolder::get<Translations::LocaleService>(where).lock();
    const auto campaign = SdkServiceHolder::get<CampaignTracking::CampaignTrackingService>(where).lock();
    if (!runtime)
        krel::raise(krel::runtime_exception("Runtime::RuntimeInfoService not available"), where);
    builtinVariables(out, *runtime, telephony.get(), locale.get(), campaign.get());
}

krel::json::dict builtinVariablesOfCurrent() {
    krel::json::dict out;
    if (Context::currentOrNull() == nullptr)
        return out;
    builtinVariables(out);
    return out;
}

} // namespace Rurezizer
