#include "shared/Placeholders/Impl/VariableResolverServiceImpl.h"

#include "krel_time.h"
#include "krel_type_id.h"
#include "shared/CampaignTracking/CampaignTrackingService.h"
#include "shared/Memory/GlobalMemoryService.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Telephony/TelephonyService.h"
#include "shared/Translations/LocaleService.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace Rurezizer::Placeholders {

namespace {

enum class Variable {
    UniqueId,
    DeviceAppIdHash,
    InstallId,
    AppId,
    Platform,
    PlatformVersion,
    LibraryVersion,
    Build,
    Version,
    AppName,
    Locale,
    Device,
    Cpu,
    Mnc,
    Mcc,
    ProductionBuild,
    CampaignTrackingUrl,
    Imei,
    LocalTime,
    UtcTime,
    PushAppId,
    PushToken,
    DefaultAccountId,
};

struct Entry {
    std::string_view name;
    std::string_view otherSpelling; // empty: one spelling only
    Variable variable;
    // Mnc/Mcc: whether the current subscription is asked, and the index. Push: the usage.
    bool current = false;
    int index = 0;
};

using PushUsage = PushToken::Usage;
constexpr int incoming = static_cast<int>(PushUsage::IncomingCall);
constexpr int other = static_cast<int>(PushUsage::Other);

// In the order names are compared; the first match decides.
constexpr Entry table[] = {
    {"uniqueId", "uniqueid", Variable::UniqueId},
    {"deviceAppIdHash", "deviceappidhash", Variable::DeviceAppIdHash},
    {"installId", "installid", Variable::InstallId},
    {"appId", "appid", Variable::AppId},
    {"platform", {}, Variable::Platform},
    {"platformVersion", "platformversion", Variable::PlatformVersion},
    {"libraryVersion", {}, Variable::LibraryVersion},
    {"build", {}, Variable::Build},
    {"version", {}, Variable::Version},
    {"appName", "appname", Variable::AppName},
    {"locale", {}, Variable::Locale},
    {"device", {}, Variable::Device},
    {"cpu", {}, Variable::Cpu},
    {"mnc", {}, Variable::Mnc, true, 0},
    {"mnc1", {}, Variable::Mnc, false, 0},
    {"mnc2", {}, Variable::Mnc, false, 1},
    {"mnc3", {}, Variable::Mnc, false, 2},
    {"mnc4", {}, Variable::Mnc, false, 3},
    {"mnc5", {}, Variable::Mnc, false, 4},
    {"mcc", {}, Variable::Mcc, true, 0},
    {"mcc1", {}, Variable::Mcc, false, 0},
    {"mcc2", {}, Variable::Mcc, false, 1},
    {"mcc3", {}, Variable::Mcc, false, 2},
    {"mcc4", {}, Variable::Mcc, false, 3},
    {"mcc5", {}, Variable::Mcc, false, 4},
    {"productionBuild", {}, Variable::ProductionBuild},
    {"campaignTrackingUrl", {}, Variable::CampaignTrackingUrl},
    {"imei", {}, Variable::Imei},
    {"localTime", {}, Variable::LocalTime},
    {"utcTime", {}, Variable::UtcTime},
    {"shopAppId", "shopappid", Variable::AppId},
    {"pushAppId", "pushappid", Variable::PushAppId, false, other},
    {"pushAppIdIncomingCall", "pushappid_incoming_call", Variable::PushAppId, false, incoming},
    {"pushAppIdOther", "pushappid_other", Variable::PushAppId, false, other},
    {"pushToken", "pushTokenOther", Variable::PushToken, false, other},
    {"pushTokenIncomingCall", {}, Variable::PushToken, false, incoming},
    {"defaultAccountId", {}, Variable::DefaultAccountId},
};

const Entry* find(krel::string_ref name) noexcept {
    const std::string_view wanted(name.data(), static_cast<std::size_t>(name.size()));
    for (const Entry& entry : table)
        if (wanted == entry.name || (!entry.otherSpelling.empty() && wanted == entry.otherSpelling))
            return &entry;
    return nullptr;
}

krel::stable_array<char> text(krel::array_const_ref<char> value) {
    return krel::stable_array<char>(value);
}

OptionalText present(krel::array_const_ref<char> value) {
    return OptionalText(text(value));
}

OptionalText orEmpty(const krel::optional<krel::string>& value) {
    return value ? present(value->view()) : present({});
}

OptionalText orEmpty(const krel::optional<krel::stable_array<char>>& value) {
    return value ? value : present({});
}

// The token of that usage; "" while no data set is known.
OptionalText tokenOf(const krel::optional<PushToken::DataSet>& data, int usage) {
    return data ? present(data->tokens[static_cast<std::size_t>(usage)].view()) : present({});
}

OptionalText propertyText(const Account::TypeErasedProp& prop) {
    if (const auto* value = std::get_if<krel::string>(&prop.value))
        return present(value->view());
    return {};
}

TextBelt constant(OptionalText value) {
    return krel::belts::just(std::move(value));
}

// "locale" follows the first entry of the published priority list.
TextBelt localeBelt(Translations::LocaleService& locale) {
    return locale.getBCP47LocalePriorityListOnBelt().map(
        [](const auto& list) { return list.empty() ? present({}) : present(list[0].view()); });
}

OptionalText preferredLocale(Translations::LocaleService& locale) {
    const auto preferred = locale.getPreferredBCP47Locale();
    return preferred ? present(preferred->view()) : present({});
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

void VariableResolverServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<VariableResolverServiceImpl, VariableResolverService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<VariableResolverServiceImpl>());
        }));
}

void VariableResolverServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accounts = resolver->resolve<Account::AccountService>();
    _runtime = resolver->resolve<Runtime::RuntimeInfoService>();
    _locale = resolver->resolve<Translations::LocaleService>();
    _telephony = resolver->resolve<Telephony::TelephonyService>();
    _campaign = resolver->resolve<CampaignTracking::CampaignTrackingService>();
    // No push layer is registered on the desktop yet: without one the push variables are empty.
    try {
        (void)resolver->resolve(krel::type_id_of<PushToken::PushTokenService>(),
                                krel::type_name_of<PushToken::PushTokenService>(), false);
        _push = resolver->resolve<PushToken::PushTokenService>();
    } catch (const krel::service_not_found_exception&) {
    }
    _memory = resolver->resolve<Memory::GlobalMemoryService>();
}

OptionalText VariableResolverServiceImpl::resolve(const Account::AccountSelector& account,
                                                  const krel::shared_ptr<SynchronousResolver>& resolver,
                                                  krel::string_ref name, const OptionalText& scope) {
    if (resolver)
        if (OptionalText answer = resolver->resolve(name, scope))
            return answer;
    return scope ? resolveScopedVariable(name, *scope, account) : resolveStandardVariable(name);
}

TextBelt VariableResolverServiceImpl::resolveOnBelt(const Account::AccountSelector& account,
                                                    const krel::shared_ptr<ReactiveResolver>& resolver,
                                                    krel::string_ref name, const OptionalText& scope) {
    OptionalBelt builtin = scope ? resolveScopedVariableOnBelt(name, *scope, account) : resolveStandardVariableOnBelt(name);
    TextBelt base = builtin ? std::move(*builtin) : constant({});
    if (!resolver)
        return base;
    // The caller's value while it has one; the built-in one shows through while it has none.
    TextBelt shownThrough = base.distinct_until_changed();
    krel::belts::belt<TextBelt> chosen =
        resolver->resolveOnBelt(name, scope).distinct_until_changed().map([shownThrough](const OptionalText& value) {
            return value ? krel::belts::just(value) : shownThrough;
        });
    return krel::belts::switch_on_next(chosen);
}

OptionalText VariableResolverServiceImpl::resolveScopedVariable(krel::string_ref name, const krel::stable_array<char>& scope,
                                                                const Account::AccountSelector& account) {
    if (scope.view() == krel::string_ref("account")) {
        const auto accounts = _accounts.lock();
        return accounts ? propertyText(accounts->getTypeErasedProp(name, Account::PropType::Text, account)) : OptionalText();
    }
    if (scope.view() == krel::string_ref("global")) {
        const auto memory = _memory.lock();
        return memory ? memory->getValue(name) : OptionalText();
    }
    return {};
}

VariableResolverServiceImpl::OptionalBelt
VariableResolverServiceImpl::resolveScopedVariableOnBelt(krel::string_ref name, const krel::stable_array<char>& scope,
                                                         const Account::AccountSelector& account) {
    if (scope.view() == krel::string_ref("account")) {
        const auto accounts = _accounts.lock();
        if (!accounts)
            return constant({});
        return accounts->getTypeErasedPropOnBelt(name, Account::PropType::Text, account).map(&propertyText);
    }
    if (scope.view() == krel::string_ref("global")) {
        const auto memory = _memory.lock();
        return memory ? memory->getValueOnBelt(name) : constant({});
    }
    return {};
}

OptionalText VariableResolverServiceImpl::resolveStandardVariable(krel::string_ref name) {
    const Entry* entry = find(name);
    if (!entry)
        return {};
    switch (entry->variable) {
    case Variable::ProductionBuild: return present("1");
    case Variable::Imei: return present({});
    case Variable::LocalTime: return timestampText(true);
    case Variable::UtcTime: return timestampText(false);
    case Variable::Locale: {
        const auto locale = _locale.lock();
        return locale ? preferredLocale(*locale) : present({});
    }
    case Variable::Mnc:
    case Variable::Mcc: {
        const auto telephony = _telephony.lock();
        if (!telephony)
            return present({});
        return present(entry->variable == Variable::Mnc ? telephony->mobileNetworkCode(entry->current, entry->index).view()
                                                        : telephony->mobileCountryCode(entry->current, entry->index).view());
    }
    case Variable::CampaignTrackingUrl: {
        const auto campaign = _campaign.lock();
        return campaign ? orEmpty(campaign->campaignTrackingUrl()) : present({});
    }
    case Variable::PushAppId: {
        const auto push = _push.lock();
        return push ? present(push->getApplicationIdForPush(static_cast<PushUsage>(entry->index)).view()) : present({});
    }
    case Variable::PushToken: {
        const auto push = _push.lock();
        return push ? tokenOf(push->getDataSet(), entry->index) : present({});
    }
    case Variable::DefaultAccountId: {
        const auto accounts = _accounts.lock();
        return accounts ? orEmpty(accounts->getAccountId(Account::AccountSelector(Account::DefaultAccountMarker{})))
                        : present({});
    }
    default: break;
    }
    const auto runtime = _runtime.lock();
    if (!runtime)
        return {};
    switch (entry->variable) {
    case Variable::UniqueId: return present(runtime->getUniqueId().view());
    case Variable::DeviceAppIdHash: return present(runtime->getDeviceAppIdHash().view());
    case Variable::InstallId: return present(runtime->getInstallId().view());
    case Variable::AppId: return present(runtime->getAppId().view());
    case Variable::Platform: return present(runtime->getPlatformName().view());
    case Variable::PlatformVersion: return present(runtime->getPlatformVersion().view());
    case Variable::LibraryVersion: return present(runtime->getLibraryVersion().view());
    case Variable::Build: {
        const std::string digits = std::to_string(runtime->getBuildNumber());
        return present(krel::string_ref(digits.data(), static_cast<std::int32_t>(digits.size())));
    }
    case Variable::Version: return present(runtime->getVersion().view());
    case Variable::AppName: return present(runtime->getAppName().view());
    case Variable::Device: return present(runtime->getDeviceModel().view());
    case Variable::Cpu: return present(runtime->getCpuArchitecture().view());
    default: return {};
    }
}

VariableResolverServiceImpl::OptionalBelt VariableResolverServiceImpl::resolveStandardVariableOnBelt(krel::string_ref name) {
    const Entry* entry = find(name);
    if (!entry)
        return {};
    switch (entry->variable) {
    case Variable::PushAppId:
        if (const auto push = _push.lock())
            return push->getApplicationIdForPushOnBelt(static_cast<PushUsage>(entry->index))
                .map([](const krel::string& id) { return present(id.view()); });
        break;
    case Variable::PushToken:
        if (const auto push = _push.lock())
            return push->getDataSetOnBelt().map(
                [usage = entry->index](const krel::optional<PushToken::DataSet>& data) { return tokenOf(data, usage); });
        break;
    case Variable::DefaultAccountId:
        if (const auto accounts = _accounts.lock())
            return accounts->getAccountIdOnBelt(Account::AccountSelector(Account::DefaultAccountMarker{}));
        break;
    case Variable::Locale:
        if (const auto locale = _locale.lock())
            return localeBelt(*locale);
        break;
    default: break;
    }
    // The rest is fixed when the belt is made (the times too).
    return constant(resolveStandardVariable(name));
}

krel::stable_array<char> VariableResolverServiceImpl::timestampText(bool local) {
    std::int64_t seconds = floorDiv(krel::time::current_clock().realtime_us(), 1'000'000);
    if (local) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm fields{};
        if (localtime_r(&t, &fields))
            seconds += fields.tm_gmtoff;
    }
    const krel::time::parts p = krel::time::calendar_from_seconds64(krel::time::unix_timestamp64{seconds});
    char out[48];
    const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", int{p.year}, int{p.month},
                                int{p.day}, int{p.hour}, int{p.minute}, int{p.second});
    return krel::stable_array<char>(krel::string_ref(out, n));
}

} // namespace Rurezizer::Placeholders
