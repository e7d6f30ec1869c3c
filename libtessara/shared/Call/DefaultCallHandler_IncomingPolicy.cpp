// The default call handler's policy for new incoming calls and its video filter, run by
// Call::IncomingCallPolicy over the handler's own view of the SDK: its environment (agents,
// location engine), its registered services and its application interface.

#include "shared/Call/DefaultCallHandler.h"

#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/IncomingCallPolicy.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <utility>

namespace {

Call::IncomingCallPolicy::Environment policyEnvironment(DefaultCallHandler& handler,
                                                        const DefaultCallHandler::Services& services) {
    // The SDK's parts the handler has no view of (the agents' network constraint, the event
    // factory) come from the policy's own SDK environment.
    Call::IncomingCallPolicy::Environment environment = Call::IncomingCallPolicy::sdkEnvironment();
    environment.settings = [keys = services.sharedKeys] {
        Call::IncomingCallPolicy::Settings settings;
        const auto service = keys.lock();
        if (!service)
            return settings;
        const auto& shared = service->keys();
        settings.locationPolicy = shared.locationPolicy.getStringValue();
        settings.locationPolicyIntervalSeconds = shared.locationPolicyIntervalSeconds.getStringValue();
        settings.forwardingEnabled = shared.forwardingEnabled.getCurrentValue();
        settings.forwardingNumber = shared.forwardingNumber.getStringValue();
        settings.smartContactsVideoFilter = shared.smartContactsVideoFilter.getStringValue();
        return settings;
    };
    environment.defaultAccountId = [accounts = services.accounts]() -> krel::optional<krel::string> {
        const auto service = accounts.lock();
        if (!service)
            return {};
        const auto id = service->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
        if (!id)
            return {};
        return krel::string(id->view());
    };
    // The manager outlives this call: the registry holds it for the context's life.
    environment.redirection = [redirection = services.redirection]() -> Call::Redirection::Manager* {
        return redirection.lock().get();
    };
    environment.locationEngine = [&handler] { return handler.environment().locationEngine(); };
    // Each position of the subscription goes into the location header of the live calls.
    environment.locationUpdate = [&handler](const krel::optional<Rurezizer::Location>& location) {
        handler.updateLocationHeader(location);
    };
    environment.account = [&handler](krel::string_ref accountId) { return handler.environment().accountById(accountId); };
    environment.isCommunicationAllowed = [&handler](const Registrator::Account& account) {
        return handler.environment().isCommunicationAllowed(account);
    };
    environment.showCustomAlert = [&handler](const krel::string& text) {
        if (SoftphoneAppInterface* application = handler.appInterface())
            application->showCustomAlert(text);
    };
    return environment;
}

} // namespace

void DefaultCallHandler::onIncomingCall(Call::Base& call, Completion done) {
    Call::IncomingCallPolicy policy(this, policyEnvironment(*this, _services));
    policy.onIncomingCall(call, std::move(done));
}

bool DefaultCallHandler::allowsVideoWithParty(bool smartContactsEnabled, const krel::generic_peer_address& remoteParty,
                                              bool remoteIsSmartContact, const Registrator::Account& account) {
    Call::IncomingCallPolicy policy(this, policyEnvironment(*this, _services));
    return policy.allowsVideoWithParty(smartContactsEnabled, remoteParty, remoteIsSmartContact, account);
}
