/*
 * Builds the names under which keys are stored from a use case's kind and, for a Zid, its
 * identifier. textForm looks the kind up in a table, baseName wraps that text, and keyName extends
 * the base name, so the null state raises in both.
 */
#include "shared/Keychain/UseCase.h"

#include "krel_exception.h"

namespace Rurezizer::Keychain {

namespace {

// Indexed by the alternative; "CarDavAvatars" is spelt as the stored names have it.
constexpr const char* textForms[] = {
    "Settings",   "SettingsHardcoded", "History",  "Zid",     "Provisioning", "JaxterMessaging", "IPCManager",
    "CookieJar",  "Certificate",       "CarDavAvatars", "CallLog", "H2Cache", "JsonStorage",     "nullptr",
};

} // namespace

UseCase UseCase::zid(krel::string_ref identifier) {
    UseCase u(Kind::Zid);
    u._identifier = krel::string(identifier);
    return u;
}

bool UseCase::isLegacy() const noexcept {
    return _kind == Kind::Settings || _kind == Kind::SettingsHardcoded || _kind == Kind::History ||
           _kind == Kind::Certificate;
}

krel::string_ref UseCase::textForm() const noexcept {
    // The kind's value is the table position, so both must keep the same order; anything above 13
    // reads as "nullptr".
    const std::uint8_t i = index();
    return krel::string_ref(textForms[i <= 13 ? i : 13]);
}

krel::string UseCase::baseName() const {
    krel::throw_general_exception_if(_kind == Kind::Null, "UseCase is null", KREL_LOCATION);
    krel::string name("KeychainService:");
    name.append(textForm());
    name.push_back(':');
    return name;
}

// A Zid with identifier "ab" gives "KeychainService:Zid:ab"; one without gives just
// "KeychainService:Zid:".
krel::string UseCase::keyName() const {
    krel::string name = baseName();
    if (_kind == Kind::Zid && _identifier.has_value())
        name.append(_identifier.value().view());
    return name;
}

} // namespace Rurezizer::Keychain
