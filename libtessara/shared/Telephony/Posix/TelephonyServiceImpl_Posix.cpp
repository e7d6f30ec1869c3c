#include "shared/Telephony/Posix/TelephonyServiceImpl_Posix.h"

#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>

#include <cstring>
#include <string>

namespace Rurezizer::Telephony {

void TelephonyServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TelephonyServiceImpl_Posix, TelephonyService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TelephonyServiceImpl_Posix>()); }));
}

krel::string TelephonyServiceImpl_Posix::countryCode() {
    const icu::Locale& locale = icu::Locale::getDefault();
    // ICU reads the C and POSIX locales as en_US_POSIX: that is no statement of where the user is.
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        return {};
    const char* country = locale.getCountry();
    // Two letters only: a numeric region ("419") has no calling code.
    if (std::strlen(country) != 2)
        return {};
    return krel::string(krel::string_ref(country, 2));
}

krel::string TelephonyServiceImpl_Posix::countryCallingCode() {
    const krel::string country = countryCode();
    if (country.empty())
        return {};
    const int code = i18n::phonenumbers::PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(
        std::string(country.data(), static_cast<std::size_t>(country.size())));
    if (code <= 0)
        return {};
    const std::string text = std::to_string(code);
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace Rurezizer::Telephony
