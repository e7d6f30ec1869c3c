// The dial-action sheets of a number and of a message: the built-in actions the account and the
// network allow, then the provisioned ones (DialActionSheetRules.h).

#include "shared/Call/DefaultCallHandler.h"

#include "shared/Call/DialActionSheetRules.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"

namespace {

// Only the id is given for a built-in action; the second text stays empty.
Rurezizer::DialActionSheet::Action builtIn(const char* id) {
    return Rurezizer::DialActionSheet::Action{krel::string(krel::string_ref(id)), krel::string()};
}

} // namespace

// An unknown account gets the default sheet back, without even the actions that are otherwise
// offered unconditionally. The remote user is unnamed because nothing here depends on it; what is
// known of the party arrives through smartContactFound.
Rurezizer::DialActionSheet DefaultCallHandler::getDialActions(const krel::string& accountId,
                                                              const Rurezizer::EventHistory::RemoteUser&,
                                                              bool gsmOptions, bool smartContactFound) {
    assertSequence();
    Rurezizer::DialActionSheet sheet;
    const Registrator::Account* account = environment().accountById(accountId);
    if (account == nullptr)
        return sheet;
    const Rurezizer::Network::Type network = networkType();
    const bool networkUp = network != Rurezizer::Network::Type::None;
    // gsmOptions withdraws both voice and text, but only voice also asks isCommunicationAllowed.
    // With the network up, gsmOptions false and communication not allowed, voiceCall is left out
    // while text can still be offered.
    const bool voiceAllowed = networkUp && environment().isCommunicationAllowed(*account) && !gsmOptions;
    const bool textAllowed = networkUp && !gsmOptions;
    Rurezizer::DialAction::Storage* storage = environment().dialActionStorage();
    const auto keys = services().sharedKeys.lock();
    // When the preference keys are gone, the cellular option counts as switched off.
    const bool showGsm = keys && keys->keys().showGsmCallOption.getCurrentValue();

    // The order of the rows is the order of the built-in actions in the sheet. callThrough is
    // handed networkUp instead of being cut off by it, so the environment decides what a missing
    // network means there, whereas webCallback is never offered without one.
    const struct {
        const char* id;
        bool offered;
    } builtIns[] = {
        {"autoCall", true},
        {"voiceCall", voiceAllowed},
        {"forceOffnet", smartContactFound},
        {"gsmCall", environment().canPlaceCellularCalls() && showGsm},
        {"openUrl", !account->customActionUrl.view().empty()},
        {"webCallback", networkUp && environment().isWebCallbackAvailable(accountId)},
        {"callThrough", environment().isCallThroughAvailable(accountId, networkUp)},
        // Only classic messaging can be told apart here: the account's messaging reaches the party.
        {"text", textAllowed && environment().isMessagingAvailable(accountId)},
        {"copyNumber", true},
    };
    // An offered action is still dropped when the storage overrides its id. Without a network,
    // voiceCall, webCallback and text fall away, while autoCall and copyNumber stay unless
    // overridden.
    for (const auto& action : builtIns)
        if (action.offered && !Call::DialActionSheets::isOverridden(storage, action.id))
            sheet.actions.push_back(builtIn(action.id));

    // Depends on autoSendVideo for this account and network, not on the actions gathered above.
    sheet.defaultActionId =
        krel::string(krel::string_ref(environment().autoSendVideo(accountId, network) ? "videoCall" : "voiceCall"));
    sheet.accountId = accountId;
    const Call::DialActionSheets::ConditionInputs inputs{"call", network, smartContactFound,
                                                         environment().canPlaceCellularCalls()};
    // Runs after the built-ins are in place, so that they come first; a result above zero is what
    // sets the flag.
    sheet.hasUnlistedActions = Call::DialActionSheets::collect(sheet, krel::xml::tree(), storage, inputs) > 0;
    return sheet;
}

// The account only has to exist: text is added without asking about the network or messaging.
Rurezizer::DialActionSheet DefaultCallHandler::getMessageDialActions(const krel::string& accountId,
                                                                     bool smartContactFound) {
    assertSequence();
    Rurezizer::DialActionSheet sheet;
    if (environment().accountById(accountId) == nullptr)
        return sheet;
    sheet.actions.push_back(builtIn("text"));
    sheet.defaultActionId = krel::string(krel::string_ref("text"));
    sheet.accountId = accountId;
    // "msg" takes the place of the "call" used for a number's sheet; the network type matters only
    // here, as an input to the conditions.
    const Call::DialActionSheets::ConditionInputs inputs{"msg", networkType(), smartContactFound,
                                                         environment().canPlaceCellularCalls()};
    sheet.hasUnlistedActions =
        Call::DialActionSheets::collect(sheet, krel::xml::tree(), environment().dialActionStorage(), inputs) > 0;
    return sheet;
}
