// The built-in variables: facts about the installation (identifiers, version, platform, locale, mobile
// network codes, campaign URL) as a JSON dictionary of strings, sorted by name, for provisioning
// requests and templates. The runtime-information service hands them out; they exist only while an SDK
// context does.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_json.h"
#include "krel_location.h"

namespace Rurezizer::Runtime {
class RuntimeInfoService;
}
namespace Rurezizer::Telephony {
class TelephonyService;
}
namespace Rurezizer::Translations {
class LocaleService;
}
namespace Rurezizer::CampaignTracking {
class CampaignTrackingService;
}

namespace Rurezizer {

// The sixteen variables from the services given: "installid", "appid", "mcc", "mcc1", "mnc", "mnc1",
// "uniqueid", "build", "platform", "platformversion", "version", "appname", "locale", "cpu", "device",
// "campaignTrackingUrl". A locale service or campaign service that has no answer (or none given) gives
// the empty text.
// A telephony service not given answers as the desktop's does: four empty codes.
void builtinVariables(krel::json::dict& out, Runtime::RuntimeInfoService& runtime, Telephony::TelephonyService* telephony,
                      Translations::LocaleService* locale, CampaignTracking::CampaignTrackingService* campaign);

// The same from the registered services. A missing runtime-information service raises
// krel::runtime_exception "Runtime::RuntimeInfoService not available"; the desktop registers no
// telephony service, and without one (or a locale or campaign service) those variables are empty.
void builtinVariables(krel::json::dict& out, krel::location where = krel::location::current());

// The variables while a context is current; the empty dictionary, without asking any service, when
// none is.
krel::json::dict builtinVariablesOfCurrent();

} // namespace Rurezizer
