// AccountUtils: what the screens show of an account. The title of an account is its "title", else
// its "username", else the id the selector names (an id that no account has is shown as it stands),
// else "---" (the default account while there is none). The flag belt says whether calls and messages
// can go anywhere: a network and at least one enabled account.
//
// Services are looked up at each call; a missing account service gives the fall-backs, a missing
// network status service a flag that stays false. Belts deliver on the main thread, where the SDK's
// services run; the caller's handle ends the subscription.
#pragma once

#include "krel_belts.h"
#include "shared/Account/AccountService.h"

#include <QString>

namespace AccountUtils {

QString getAccountTitle(const Rurezizer::Account::AccountSelector& account);
// Nothing until both the title and the user name have been delivered; then a text for each change.
krel::belts::belt<QString> getAccountTitleOnBelt(const Rurezizer::Account::AccountSelector& account);
krel::belts::belt<bool> hasNetworkAndEnabledAccountOnBelt();
// "message_send_account_tooltip" with the account's title.
QString getMessageSendAccountTooltip(const Rurezizer::Account::AccountSelector& account);

} // namespace AccountUtils
