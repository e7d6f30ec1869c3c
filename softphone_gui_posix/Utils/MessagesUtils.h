// MessagesUtils: may messaging be offered now. The SMS-tab rule: "always" shows it, "never" hides
// it, "auto" shows it while messaging is not disabled by its activation and some enabled account can
// message. Answers are computed at the call or come as belts that follow every input.
//
// "showSmsTab" comes from provisioning: a text that names no policy is logged as a Warning and read
// as "auto", so that a bad value cannot throw inside a screen's slot.
//
// Services are looked up at each call; without one the answer is its neutral value (no messaging,
// activation "unknown").
//
// Thread: the main thread, where the SDK's services and belts deliver.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Messaging/MessagingActivationService.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

namespace MessagesUtils {

using Policy = Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy;
using Rurezizer::Messaging::ActivationState;

bool evaluateShowSmsTabPolicy(Policy policy, const ActivationState& state, const bool& anyAccountCanMessage);
// The policy a stored text names, in any case; "auto" with a Warning for any other text.
Policy showSmsTabPolicyOf(krel::string_ref text);

bool shouldShowSmsTab();
krel::belts::belt<bool> shouldShowSmsTabOnBelt();
// The rule over belts of its three inputs: a value once all three have one, then one for each change.
krel::belts::belt<bool> shouldShowSmsTabOnBelt(krel::belts::belt<krel::string> policyText,
                                               krel::belts::belt<ActivationState> state,
                                               krel::belts::belt<bool> anyAccountCanMessage);
// The SMS-tab rule while "messagingContactFilters" is empty.
krel::belts::belt<bool> shouldShowMessagingButtonOnKeypadOnBelt();
krel::belts::belt<bool> shouldShowMessagingButtonOnKeypadOnBelt(krel::belts::belt<bool> smsTab,
                                                                krel::belts::belt<bool> contactFiltersSet);
// The branded messaging client: this build has none.
bool isJaxterMessagingAvailable();
// "jaxterMessagingUIHost"; absent when empty.
krel::optional<krel::string> getJaxterMessagingUIHost();
// The default account exists and can message.
bool canDefaultAccountSendMessages();

} // namespace MessagesUtils
