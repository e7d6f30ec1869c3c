#include "shared/Telephony/Posix/TelephonyServiceImpl_Posix.h"

#include "shared/Runtime/Posix/SharedLibrary_Posix.h"

#include "krel_icu.h"

#include <phonenumbers/phonenumberutil.h>

#include <string>

namespace Rurezizer::Telephony {

namespace {

using i18n::phonenumbers::PhoneNumberUtil;

// A const member function of C as the plain function the Itanium C++ ABI calls it as: the object's
// address first, then the declared parameters.
template <class Member>
struct AsPlainFunction;
template <class R, class C, class... Args>
struct AsPlainFunction<R (C::*)(Args...) const> {
    using type = R (*)(const C*, Args...);
};

// libphonenumber is a C++ library without C entry points, so its two functions are looked up by
// their mangled names. GetInstance is a static member, called as an ordinary function;
// GetCountryCodeForRegion is a non-virtual member, called with the singleton as its first argument.
// Both types come from the class's declarations, so a changed signature fails the build rather
// than the call.
struct PhoneNumberFunctions {
    static constexpr const char* soname = "libphonenumber.so.8";

    decltype(&PhoneNumberUtil::GetInstance) getInstance = nullptr;
    AsPlainFunction<decltype(&PhoneNumberUtil::GetCountryCodeForRegion)>::type getCountryCodeForRegion = nullptr;

    bool resolve(const Runtime::posix::SharedLibrary& library) {
        const bool instance = library.resolve(getInstance, "_ZN4i18n12phonenumbers15PhoneNumberUtil11GetInstanceEv");
        const bool code = library.resolve(getCountryCodeForRegion,
                                          "_ZNK4i18n12phonenumbers15PhoneNumberUtil23GetCountryCodeForRegionERKNSt7"
                                          "__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
        return instance && code;
    }
};

} // namespace

void TelephonyServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TelephonyServiceImpl_Posix, TelephonyService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TelephonyServiceImpl_Posix>()); }));
}

krel::string TelephonyServiceImpl_Posix::countryCode() {
    krel::icu::locale_subtags locale = krel::icu::default_locale_subtags();
    // ICU reads the C and POSIX locales as en_US_POSIX: that is no statement of where the user is.
    if (locale.variant == krel::string_ref("POSIX"))
        return {};
    // Two letters only: a numeric region ("419") has no calling code.
    if (locale.region.size() != 2)
        return {};
    return std::move(locale.region);
}

krel::string TelephonyServiceImpl_Posix::countryCallingCode() {
    const krel::string country = countryCode();
    if (country.empty())
        return {};
    // Without the library the region's code is as unknown as an unlisted region's.
    const PhoneNumberFunctions* phoneNumbers = Runtime::posix::functionTable<PhoneNumberFunctions>();
    if (phoneNumbers == nullptr)
        return {};
    const int code = phoneNumbers->getCountryCodeForRegion(
        phoneNumbers->getInstance(), std::string(country.data(), static_cast<std::size_t>(country.size())));
    if (code <= 0)
        return {};
    const std::string text = std::to_string(code);
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace Rurezizer::Telephony
