// The telephony service on Linux: a desktop has no mobile network, so the mobile codes stay empty,
// and the country is the territory of the user's locale (LC_ALL, LC_MESSAGES or LANG, as ICU reads
// them), with its calling code from libphonenumber's region data. The C and POSIX locales name no
// country, and then neither is given. libphonenumber is loaded with the first calling code asked for
// a country; where it cannot be, the calling code is empty, as for a region it does not know.
//
// Registered (by the SDK module) under Telephony::TelephonyService in the platform step of the
// ContextFree stage.
//
// Thread: any; the answers are fixed once the process's default locale is.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Telephony/TelephonyService.h"

namespace Rurezizer::Telephony {

class TelephonyServiceImpl_Posix final : public TelephonyService {
public:
    static void registerService(krel::service_collection& bundle);

    krel::string countryCallingCode() override;
    krel::string countryCode() override;
};

} // namespace Rurezizer::Telephony
