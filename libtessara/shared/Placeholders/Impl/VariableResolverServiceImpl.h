// The built-in placeholder variables and the two scopes, behind the caller's own resolver.
//
// Names (each matched exactly, in one of the two spellings given; any other mixture of letter case is
// an unknown name, which has no value): "uniqueId"/"uniqueid", "deviceAppIdHash"/"deviceappidhash",
// "installId"/"installid", "appId"/"appid", "platform", "platformVersion"/"platformversion",
// "libraryVersion", "build", "version", "appName"/"appname", "device", "cpu" (the runtime-information
// service's answers); "locale" (the preferred locale, "" without one; on a belt the first entry of each locale priority
// list the locale service publishes); "mnc", "mcc" (the current
// subscription's codes) and "mnc1".."mnc5", "mcc1".."mcc5" (by index); "productionBuild" ("1");
// "campaignTrackingUrl" ("" without one); "imei" (always ""); "localTime" and "utcTime" (the clock as
// "YYYY-MM-DDThh:mm:ss.000Z", the local time written with the same "Z", as servers parse it);
// "shopAppId"/"shopappid" (as "appId"); "pushAppId"/"pushappid", "pushAppIdOther"/"pushappid_other",
// "pushAppIdIncomingCall"/"pushappid_incoming_call" (the push application ids); "pushToken",
// "pushTokenOther", "pushTokenIncomingCall" (the push tokens, "" while none is known);
// "defaultAccountId" ("" without a default account; on a belt absent until there is one).
//
// Scopes, compared exactly: "account" (the selected account's property as text; absent when the
// account, the property or a text value is missing) and "global" (the global memory's value). Any other
// scope has no values.
//
// Belts follow the sources that change (the default account, account properties, global memory, push
// data, the locale list); the other values, the times included, are fixed when the belt is made. Nothing is cached
// between calls and nothing is logged: account properties include secrets.
//
// The four own operations are virtual so that an edition can answer further names first and hand the
// rest on. The clock is krel::time's (tests install a fake one); local time follows TZ.
//
// Registered by the SDK module in the ContextFree stage. Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"
#include "shared/Placeholders/VariableResolverService.h"

namespace Rurezizer::Runtime {
class RuntimeInfoService;
}
namespace Rurezizer::Translations {
class LocaleService;
}
namespace Rurezizer::Telephony {
class TelephonyService;
}
namespace Rurezizer::CampaignTracking {
class CampaignTrackingService;
}
namespace Rurezizer::PushToken {
class PushTokenService;
}
namespace Rurezizer::Memory {
class GlobalMemoryService;
}

namespace Rurezizer::Placeholders {

class VariableResolverServiceImpl : public VariableResolverService {
public:
    using OptionalBelt = krel::optional<TextBelt>;

    static void registerService(krel::service_collection& bundle);

    // VariableResolverService
    OptionalText resolve(const Account::AccountSelector& account, const krel::shared_ptr<SynchronousResolver>& resolver,
                         krel::string_ref name, const OptionalText& scope) override;
    TextBelt resolveOnBelt(const Account::AccountSelector& account, const krel::shared_ptr<ReactiveResolver>& resolver,
                           krel::string_ref name, const OptionalText& scope) override;

    virtual OptionalText resolveScopedVariable(krel::string_ref name, const krel::stable_array<char>& scope,
                                               const Account::AccountSelector& account);
    virtual OptionalText resolveStandardVariable(krel::string_ref name);
    // No belt for a scope (a name) this resolver does not know.
    virtual OptionalBelt resolveScopedVariableOnBelt(krel::string_ref name, const krel::stable_array<char>& scope,
                                                     const Account::AccountSelector& account);
    virtual OptionalBelt resolveStandardVariableOnBelt(krel::string_ref name);

    // The clock's time now as "YYYY-MM-DDThh:mm:ss.000Z": UTC, or the local wall-clock time written
    // the same way. Seconds are counted in 64 bits, so every year to 9999 prints.
    static krel::stable_array<char> timestampText(bool local);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtime;
    krel::weak_ptr<Translations::LocaleService> _locale;
    krel::weak_ptr<Telephony::TelephonyService> _telephony;
    krel::weak_ptr<CampaignTracking::CampaignTrackingService> _campaign;
    // Empty while no push layer is registered: the tokens and push ids are then "".
    krel::weak_ptr<PushToken::PushTokenService> _push;
    krel::weak_ptr<Memory::GlobalMemoryService> _memory;
};

} // namespace Rurezizer::Placeholders
