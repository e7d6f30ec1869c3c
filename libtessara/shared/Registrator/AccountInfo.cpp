/*
 * Copies a few attributes and children of an account element into a small value, resolving the
 * incoming-call mode against the application's.
 */
#include "shared/Registrator/AccountInfo.h"

#include "shared/Registrator/Account.h"

namespace Registrator {

AccountInfo::AccountInfo(const krel::xml::tree& account) : AccountInfo(account, CurrentPreferences::current().icm) {}

AccountInfo::AccountInfo(const krel::xml::tree& account, Rurezizer::IncomingCallsMode applicationMode) {
    const auto child = [&account](std::string_view name) { return AccountValues::keyText(account, name); };
    title = krel::string(child("title"));
    id = krel::string(account.attributes.value_of("id").view());
    type = krel::string(account.attributes.value_of("type").view());
    disabled = std::string_view(account.attributes.value_of("disabled").view()) == "1";
    needsRegistrationToCallOut = child("needsRegistrationToCallOut") == "1";
    icm = Rurezizer::IncomingCallsMode::fromText(krel::string_ref(child("icm")));
    // Value 0 is the deferring mode; the application's mode is then taken as it is, without a
    // second check.
    if (icm.value == 0)
        icm = applicationMode;
}

} // namespace Registrator
