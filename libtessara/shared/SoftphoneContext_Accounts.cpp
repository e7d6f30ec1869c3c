#include "shared/SoftphoneContext.h"

#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

void Context::deleteAccount(krel::string_ref id, bool force) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto accounts = SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accounts || !accounts->getAccountSettings(Account::AccountSelector(std::in_place_type<krel::string>, id)))
        return;
    const auto settingsService = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>().lock();
    ::PreferenceKeys::Settings* settings = settingsService ? settingsService->settings() : nullptr;
    if (!settings)
        return;
    if (!settings->removeAccount(id, force))
        return;
    if (!settings->save())
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Settings could not be saved");
            s.add_field("accountId", id);
        }
    if (const auto callbacks = SdkServiceHolder::get<ContextCallbacksService>().lock())
        callbacks->onAccountDeleted(krel::string(id));
}

krel::array<unsigned char> Context::relayProtectionKey() {
    krel::array<unsigned char> key;
    const auto keysService = _sharedKeysService.lock();
    if (!keysService)
        return key;
    const krel::string text = keysService->keys().localPelso.commProtectionKey.getStringValue();
    if (krel::base64::append_decoded_bytes(key, text.view()) != text.size()) {
        // What a bad text let through is key material all the same.
        if (!key.empty())
            krel::hidden::bytes::wipe(key.data(), static_cast<std::size_t>(key.size()));
        key.clear();
    }
    return key;
}

void Context::refreshNetworkStatus() {
    if (const auto status = SdkServiceHolder::get<NetworkStatusService>().lock())
        status->dispatchNetworkParametersChanged();
}

} // namespace Rurezizer
