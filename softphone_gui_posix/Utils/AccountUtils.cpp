/*
 * Composes the account title shown on screen, once or as a belt, and tells whether a network and
 * an enabled account are both there. Both title functions read the "title" and "username"
 * properties through textOf and leave the choice between them to titleFrom, so the fall-back order
 * lives in one place. Each entry point locks the services it needs for the length of its own work
 * and has an answer ready when one is gone.
 */
#include "Utils/AccountUtils.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "shared/NetworkStatusService.h"
#include "shared/NetworkType.h"
#include "shared/SdkServiceHolder.h"

namespace AccountUtils {

namespace {

using Rurezizer::Account::AccountSelector;
using Rurezizer::Account::AccountService;
using Rurezizer::Account::PropType;
using Rurezizer::Account::TypeErasedProp;
using OptionalText = krel::optional<krel::stable_array<char>>;

// A property that holds anything but a string counts as absent, so titleFrom moves on to its next
// choice.
OptionalText textOf(const TypeErasedProp& prop) {
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        return krel::stable_array<char>(text->view());
    return OptionalText();
}

// An empty title or user name is passed over like a missing one. The service may be null.
QString titleFrom(const OptionalText& title, const OptionalText& username, const AccountSelector& account,
                  AccountService* accounts) {
    if (title && !title->empty())
        return krel::qt::to_qstring(title->view());
    if (username && !username->empty())
        return krel::qt::to_qstring(username->view());
    // With a service, the id is resolved through it; without one, it can come just from a selector
    // that carries the id as text. Any other selector ends at "---".
    krel::optional<krel::stable_array<char>> id;
    if (accounts != nullptr)
        id = accounts->getAccountId(account);
    else if (const auto* owned = std::get_if<krel::string>(&account))
        id = krel::stable_array<char>(owned->view());
    else if (const auto* shared = std::get_if<krel::stable_array<char>>(&account))
        id = *shared;
    if (id)
        return krel::qt::to_qstring(id->view());
    return QStringLiteral("---");
}

} // namespace

QString getAccountTitle(const AccountSelector& account) {
    const auto accounts = Rurezizer::SdkServiceHolder::get<AccountService>().lock();
    if (!accounts)
        return titleFrom({}, {}, account, nullptr);
    const OptionalText username = textOf(accounts->getTypeErasedProp("username", PropType::Text, account));
    const OptionalText title = textOf(accounts->getTypeErasedProp("title", PropType::Text, account));
    return titleFrom(title, username, account, accounts.get());
}

krel::belts::belt<QString> getAccountTitleOnBelt(const AccountSelector& account) {
    // The service is looked up once, here: without it the belt carries the fall-back title and
    // does not switch over when a service appears later.
    const auto accounts = Rurezizer::SdkServiceHolder::get<AccountService>().lock();
    if (!accounts)
        return krel::belts::just(titleFrom({}, {}, account, nullptr));
    return krel::belts::combine_latest(
        accounts->getTypeErasedPropOnBelt("title", PropType::Text, account).map(&textOf),
        accounts->getTypeErasedPropOnBelt("username", PropType::Text, account).map(&textOf),
        [account](const OptionalText& title, const OptionalText& username) {
            // The id is asked for when the title is composed: the default account may have changed.
            const auto service = Rurezizer::SdkServiceHolder::get<AccountService>().lock();
            // The service may have gone since the subscription; titleFrom then gets null and uses
            // the id in the captured selector. The local handle keeps the service alive during the
            // call.
            return titleFrom(title, username, account, service.get());
        });
}

krel::belts::belt<bool> hasNetworkAndEnabledAccountOnBelt() {
    const auto accounts = Rurezizer::SdkServiceHolder::get<AccountService>().lock();
    const auto network = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
    if (!accounts || !network)
        return krel::belts::just(false);
    return krel::belts::combine_latest(
        network->getNetworkTypeOnBelt(), accounts->getAccountIdsOnBelt(Rurezizer::Account::enabledAccounts),
        [](Rurezizer::Network::Type type, const krel::array<krel::stable_array<char>>& ids) {
            // A network type with the value 0 counts as no network.
            return static_cast<std::int32_t>(type) != 0 && !ids.empty();
        });
}

QString getMessageSendAccountTooltip(const AccountSelector& account) {
    // The title is read at the time of the call, so the text does not follow later changes of the
    // account.
    return krel::qt::to_qstring(krel::qt::translate("message_send_account_tooltip", {getAccountTitle(account)}));
}

} // namespace AccountUtils
