// Whether an account may talk to its servers now: a network at all, the one interface kind the
// account may use, and the Wi-Fi name lists. Every answer is logged with its reason, since support
// has nothing else to tell why an account stays silent.
#include <string_view>

#include "krel_incident.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/RegistratorInterfaceKinds.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

using krel::network::interface_kind;

std::string_view trimmed(std::string_view s) noexcept {
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Elements are trimmed; empty ones stay in the list but never equal a (non-empty) name.
bool listNames(std::string_view list, std::string_view name) noexcept {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (trimmed(list.substr(0, comma)) == name)
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

struct GlobalLists {
    krel::string constraint{"unspecified"};
    krel::string allowed;
    krel::string disallowed;
};

// The shared keys' values, or their defaults while the keys are not there.
template <class Service> GlobalLists globalLists(const Service& weak) {
    GlobalLists out;
    if (auto service = weak.lock())
        if (auto* keys = service->keysPointer(); keys && service->isLoaded()) {
            out.constraint = keys->networkConstraint.getStringValue();
            out.allowed = keys->allowedWiFiSSIDs.getStringValue();
            out.disallowed = keys->disallowedWifiSsids.getStringValue();
        }
    return out;
}

} // namespace

std::int32_t Agents::effectiveNetworkConstraint(const Account& account) {
    interface_kind kind = interface_kind::unspecified;
    (void)krel::network::parse_kind(globalLists(_sharedKeys).constraint.view(), kind);
    if (!(account.networkConstraint.view() == krel::string_ref("auto")))
        (void)krel::network::parse_kind(account.networkConstraint.view(), kind);
    return static_cast<std::int32_t>(kind);
}

bool Agents::hasNetworkConstraint(const Account& account) {
    return effectiveNetworkConstraint(account) != 0;
}

bool Agents::checkSsidLists(krel::string_ref allowed, krel::string_ref disallowed) {
    if (allowed.empty() && disallowed.empty())
        return true;
    const krel::string ssid = currentWifiSsid();
    if (ssid.empty()) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("current WIFI SSID is empty\n");
        return true;
    }
    const std::string_view name = ssid.view();
    if (!disallowed.empty() && listNames(std::string_view(disallowed.data(), disallowed.size()), name)) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("current WIFI SSID %{} disallowed\n", ssid);
        return false;
    }
    if (!allowed.empty() && !listNames(std::string_view(allowed.data(), allowed.size()), name)) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("current WIFI SSID %{} not allowed\n", ssid);
        return false;
    }
    return true;
}

bool Agents::isSsidAllowed(const Account& account) {
    if (account.overrideGlobalSsidLists)
        return checkSsidLists(account.allowedWifiSsids.view(), account.disallowedWifiSsids.view());
    const GlobalLists global = globalLists(_sharedKeys);
    return checkSsidLists(global.allowed.view(), global.disallowed.view());
}

// The desktop has no API this program uses for the Wi-Fi network's name: always empty, so the name
// lists never deny.
krel::string Agents::currentWifiSsid() const { return {}; }

void Agents::setSysfsNetRoot(std::string root) { _sysfsNetRoot = std::move(root); }

bool Agents::isCommunicationAllowed(const Account& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto verdict = [](const char* text, krel::optional<std::int32_t> constraint) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("Registrator::Agents::isCommunicationAllowed");
            if (constraint)
                s.add_field("Effective Transport",
                            krel::network::kind_display_name(static_cast<interface_kind>(*constraint)));
            s.add_field("Verdict", text);
        }
    };
    auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
    // No status service means nothing can tell a network is there: as without one.
    if (!status || status->getNetworkType() == Rurezizer::Network::Type::None) {
        verdict("FALSE - no network", {});
        return false;
    }
    const std::int32_t constraint = effectiveNetworkConstraint(account);
    const auto kind = static_cast<interface_kind>(constraint);
    if ((kind == interface_kind::unspecified || kind == interface_kind::wifi) && !isSsidAllowed(account)) {
        verdict("FALSE - SSID not allowed", krel::optional<std::int32_t>(constraint));
        return false;
    }
    if (kind == interface_kind::unspecified) {
        verdict("TRUE - unrecognized interface transport", krel::optional<std::int32_t>(constraint));
        return true;
    }
    krel::network::interface_snapshot snapshot = status->getInterfaceSnapshot();
    classifyFromSysfs(_sysfsNetRoot, snapshot);
    krel::array<interface_kind> allowed;
    allowed.push_back(kind);
    const bool passed = satisfiesInterfaceConstraint(allowed, snapshot);
    verdict(passed ? "TRUE - constraint passed" : "FALSE - constraint failed",
            krel::optional<std::int32_t>(constraint));
    return passed;
}

} // namespace Registrator
