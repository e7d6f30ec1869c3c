// Placing outgoing calls: from a number or a prepared event to one dial action on one account.
// placeCall chooses the account and the dial action (global rules, then the accounts' own rules),
// call checks the callee and the account and dispatches the dial action.

#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Call/DialActionSheetRules.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/NetworkStatusService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Placeholders/Request.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/Account.h"

#include <string_view>
#include <utility>

namespace Ids = Rurezizer::DialAction::Ids;
using Rurezizer::DialAction::Id;

namespace {

// The waiting-call code reads this attribute back: the value "required" turns a call away when no
// position arrives. Several steps below write it, and the last writer wins: the preference, then
// the global rules, then the accounts' rules, then the rules of a stored dial action.
constexpr char locationPolicyKey[] = "locationPolicy";
constexpr char autoCallRecordingKey[] = "autoCallRecording";
// Written by applyStoredDialAction and read by placeCall, so an event that passes through placing
// again is matched by its rewritten number instead of the party's address.
constexpr char rewrittenUriKey[] = "dialActionRewrittenTransportUri";

bool is(const Id& id, std::string_view text) noexcept { return std::string_view(id.text.view()) == text; }

krel::string textOf(krel::array_const_ref<char> text) { return krel::string(text); }

const Rurezizer::EventHistory::RemoteUser& remoteParty(const Rurezizer::EventHistory::CallEvent& event) {
    return Rurezizer::EventHistory::getRemoteUser(event);
}

krel::generic_peer_address remoteAddress(const Rurezizer::EventHistory::CallEvent& event) {
    return krel::generic_peer_address::parse(krel::string(remoteParty(event).transportUri));
}

// The identifier for an account kind; an entry that holds no identifier counts as none, so that a
// map read with a missing key never turns "choose" into "call".
Id dialActionForKind(const CallParameters& parameters, std::int32_t kind) {
    const Id found = Rurezizer::DialAction::actionForKind(parameters, kind);
    // An entry with an empty text would match none of the dispatch tests in call and would end up
    // as a media call; the sheet is opened instead.
    if (!found.text.empty())
        return found;
    return Rurezizer::DialAction::id(kind == 3 ? Ids::gsmOptions : Ids::options);
}

// A placeholder source answering only the callee, for the custom action URL.
class CalleeResolver final : public Rurezizer::Placeholders::SynchronousResolver {
public:
    explicit CalleeResolver(krel::string callee) : _callee(std::move(callee)) {}
    krel::optional<krel::stable_array<char>> resolve(krel::string_ref name,
                                                     const krel::optional<krel::stable_array<char>>&) override {
        // The URL template can name only "uri" here; for other names the empty result tells the
        // placeholder code that this source has no answer.
        if (std::string_view(name) != "uri")
            return {};
        return krel::stable_array<char>(_callee);
    }

private:
    krel::string _callee;
};

} // namespace

// The key under which a call's parameters hold the dial action for an account kind. Kind 1 uses
// the empty key, the same one placeCall reads as the main action, and kind 3 uses "gsm". An
// unknown kind gets "?", so an action stored for it does not overwrite the entries of the known
// kinds.
krel::string transportKeyForAccountKind(std::int32_t kind) {
    switch (kind) {
    case 1:
        return krel::string();
    case 2:
        return krel::string(krel::string_ref("xmpp"));
    case 3:
        return krel::string(krel::string_ref("gsm"));
    default:
        return krel::string(krel::string_ref("?"));
    }
}

// Merges the headers into the event's transient data rather than replacing the set. placeCall adds
// those of the global rules first and applyStoredDialAction those of the stored action later, so
// for a name that both use, the stored action's text remains.
void addCustomHeadersToEvent(Rurezizer::EventHistory::CallEvent& event,
                             const krel::array<std::pair<krel::string, krel::string>>& headers) {
    krel::json::object& value = event.transientData[krel::string(krel::string_ref("customHeaders"))];
    // Any other kind of value there is replaced: the agents read only an object of texts.
    krel::json::dict& members = value.as_dict();
    for (const auto& [name, text] : headers)
        members.insert_or_assign(name.view(), krel::json::object(text));
}

// Needs a default account even if another account ends up taking the call: the event is created
// under the default one, and placeCall may still move it to an account whose rules claim the
// number. False comes back when the account service, the default account or the event is missing.
bool DefaultCallHandler::callNumber(krel::array_const_ref<char> number, CallParameters parameters) {
    assertSequence();
    const auto accounts = services().accounts.lock();
    if (!accounts)
        return false;
    const auto defaultId = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
    if (!defaultId)
        return false;
    // The new event's conversation look-up and the call's first writes share one commit, made
    // after this turn rather than before the INVITE.
    if (Rurezizer::EventHistory::Storage* storage = Rurezizer::EventHistory::currentStorage())
        storage->deferCommit();
    const Rurezizer::EventHistory::StreamParty party(number);
    CallEventPointer event = createOutgoingCallEvent(defaultId->view(), party);
    if (!event)
        return false;
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    event->markModified();
    return placeCall(std::move(event), std::move(parameters));
}

namespace {

// Long enough for a placed call's INVITE to leave (a few loop turns after callNumber), short enough
// that the address is in the file long before anyone could miss it there.
constexpr std::int32_t lastDialledSaveDelayMs = 200;

} // namespace

// Gathers save requests: the first one starts the delay, and those that follow within it return at
// once without extending it. Three numbers dialled within 200 ms lead to one write, which holds
// the last of them because the preference itself is set before each request.
void DefaultCallHandler::saveLastDialledSoon() {
    if (_lastDialledSavePending)
        return;
    // Without a message loop a delayed message would have nothing to run it, so the file is
    // written on the spot.
    if (!krel::message_loop::exists()) {
        saveLastDialled();
        return;
    }
    _lastDialledSavePending = true;
    _lastDialledSave.post_delayed(krel::make_message([this] { saveLastDialled(); }), lastDialledSaveDelayMs);
}

void DefaultCallHandler::saveLastDialled() {
    // Cleared before the write, so that even after a failed save the next dialled number can
    // schedule a new one.
    _lastDialledSavePending = false;
    // When this is called directly while a delayed save is pending, the pending one is dropped and
    // the file is not written a second time for the same change.
    _lastDialledSave.cancel_all();
    if (const auto settings = services().settings.lock())
        if (::PreferenceKeys::Settings* file = settings->settings())
            if (!file->save())
                if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
                    s.message("The last dialled address could not be saved");
}

// True means that the request was dealt with, not that a call was placed: switched-off dialling, a
// copied number, a completed redirection and a forced-dialling alert all return true as well.
bool DefaultCallHandler::placeCall(CallEventPointer event, CallParameters parameters) {
    assertSequence();
    if (!event)
        return false;
    const Id* mainFound = parameters.find(krel::string_ref(""));
    const Id* gsmFound = parameters.find(krel::string_ref("gsm"));
    // A missing main entry becomes an empty identifier, which matches none of the tests below, so
    // the choice is left to the account rules and the parameters.
    const Id main = mainFound ? *mainFound : Id{};
    // Both entries must be off for dialling to stop here. With main off and gsm set to something
    // else the search goes on, since an account of kind 3 may still take the call.
    if (is(main, Ids::off) && gsmFound && is(*gsmFound, Ids::off))
        return true;
    if (is(main, Ids::copyNumber))
        return _appInterface && _appInterface->copyNumber(remoteParty(*event).transportUri);
    if (is(main, Ids::text) || is(main, Ids::jaxterText)) {
        // If no message can be composed, the request is not dropped: both entries are overwritten
        // with the option sheets, and the user is asked once an account has been found.
        if (composeMessageForCall(event, main.text))
            return true;
        parameters.set(krel::string(), Rurezizer::DialAction::id(Ids::options));
        parameters.set(krel::string(krel::string_ref("gsm")), Rurezizer::DialAction::id(Ids::gsmOptions));
    }
    if (const auto redirection = services().redirection.lock())
        if (redirection->getState() == Call::Redirection::RedirectState::SourceAssigned()) {
            const Call::Redirection::RedirectType flow = redirection->getFlowType();
            const bool blind = flow == Call::Redirection::RedirectType::BlindTransfer();
            const bool forward = flow == Call::Redirection::RedirectType::Forward();
            if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
                s.message("CallRedirectionManager is in source assigned state");
                s.add_field("isBlindTransferPending", blind ? "true" : "false");
                s.add_field("isForwardPending", forward ? "true" : "false");
            }
            // The number dialled is the target the waiting flow needs; no call is placed for it.
            if (blind) {
                redirection->completeBlindTransfer(event);
                return true;
            }
            if (forward) {
                redirection->completeForward(event);
                return true;
            }
        }

    // The preference is only the starting value, written before any rules run so that they can
    // override it. Without the preference service the policy is "none".
    const auto keys = services().sharedKeys.lock();
    event->setAttribute(krel::string_ref(locationPolicyKey),
                        keys ? keys->keys().locationPolicy.getStringValue() : krel::string(krel::string_ref("none")));

    const krel::string& rewritten = event->attribute(krel::string_ref(rewrittenUriKey)).value;
    // Held as a string of its own because numberText points into it and is used until the end of
    // the method, while the event's attributes keep changing.
    const krel::string number = rewritten.empty() ? remoteParty(*event).transportUri : rewritten;
    const auto accounts = services().accounts.lock();
    if (!accounts)
        return false;
    const auto defaultId = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
    krel::string pendingOverride;
    const std::string_view numberText(number.view());

    // Only phone numbers go through the global rules and the search for an account that claims
    // them. Other addresses go straight to the event's own account or the default one.
    if (remoteAddress(*event).kind == krel::generic_peer_address::phone_number) {
        const NumberRewriting::Context context = NumberRewriting::ContextFactoryService::contextFor(event->accountId);
        NumberRewriting::Result result;
        if (const NumberRewriting::Rewriter* rules = environment().outgoingRewriter())
            result = rules->rewrite(numberText, context);
        // The alert only informs; the call goes on after it.
        if (!result.alertText.empty() && _appInterface)
            _appInterface->showCustomAlert(result.alertText);
        // The norec preference outranks the rule's wish to record.
        if (result.recordCallFlag && !(keys && keys->keys().norec.getCurrentValue()))
            event->setAttribute(krel::string_ref(autoCallRecordingKey), krel::string_ref("1"));
        if (!result.locationPolicyText.empty())
            event->setAttribute(krel::string_ref(locationPolicyKey), result.locationPolicyText);
        // The weakest override: an action imposed by the account that takes the call replaces it,
        // here in the loop or in the fallback below.
        if (!result.dialActionId.empty())
            pendingOverride = result.dialActionId;
        addCustomHeadersToEvent(*event, result.headers);

        // Accounts are tried in the order the service lists them, and the loop ends at the first
        // claim, so that order decides when the rules of two accounts match the same number.
        for (const krel::stable_array<char>& id : accounts->getAccountIds(Rurezizer::Account::allAccounts)) {
            const Registrator::Account* account = environment().accountById(id.view());
            if (account == nullptr)
                continue;
            krel::string policy;
            // Tested before the claim, so an account's location rule counts even if that account
            // does not take the call, and a later match replaces an earlier one. Accounts after
            // the claiming one are not asked.
            if (account->rewriteLocationPolicy(numberText, policy))
                event->setAttribute(krel::string_ref(locationPolicyKey), policy);
            bool tellUser = false;
            if (!account->rewriteDialsOut(numberText, tellUser))
                continue;
            // The first account whose rules claim the number takes the call.
            krel::string imposed;
            if (account->rewriteDialAction(numberText, imposed))
                pendingOverride = imposed;
            const std::int32_t kind = static_cast<std::int32_t>(account->kind);
            // The override goes into the parameters, not straight into the call, because the
            // forced-dialling alert below receives the parameters too. For an account of kind 3 it
            // is stored under "gsm".
            if (!pendingOverride.empty())
                parameters.set(transportKeyForAccountKind(kind), Id{pendingOverride});
            const bool isDefault = defaultId && std::string_view(defaultId->view()) == std::string_view(id.view());
            // The user is told only when the rules move the call away from the default account and
            // ask for it. The interface then gets the event and the parameters, and nothing is
            // dialled here.
            if (!isDefault && tellUser) {
                if (_appInterface)
                    _appInterface->alertForcedDialing(textOf(id.view()), event, parameters);
                return true;
            }
            return call(std::move(event), id.view(), dialActionForKind(parameters, kind));
        }
    }

    // No account claimed the number, or it was no phone number: the account already set on the
    // event comes first, the default one second.
    krel::string accountId = event->accountId;
    if (accountId.empty() && defaultId)
        accountId = textOf(defaultId->view());
    if (accountId.empty()) {
        if (auto s = Rurezizer::callsLogScope.log_error(KREL_LOCATION))
            s.message("No account found for outgoing call");
        return false;
    }
    if (!accounts->getAccountSettings(accountId)) {
        if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
            s.message(krel::string::format("Could not find accountXml for accountId: %{}", accountId));
        return false;
    }
    // The agent may be missing at this point, which only skips its rule; call looks it up again
    // and refuses the call without it.
    if (const Registrator::Account* account = environment().accountById(accountId)) {
        krel::string imposed;
        if (account->rewriteDialAction(numberText, imposed))
            pendingOverride = imposed;
    }
    // An override from the rules bypasses the parameters, so it also wins over an action the
    // caller asked for explicitly.
    if (!pendingOverride.empty())
        return call(std::move(event), accountId, Id{pendingOverride});
    // An unknown kind is treated as kind 1.
    const auto kind = accounts->getAccountKind(accountId);
    return call(std::move(event), accountId,
                dialActionForKind(parameters, kind ? static_cast<std::int32_t>(*kind) : 1));
}

// Runs in a fixed order: checks, last-dialled bookkeeping, resolving a stored action, replacing an
// unavailable one, then dispatch. True means the action was carried out or handed to the
// interface, false that it was refused or failed.
bool DefaultCallHandler::call(CallEventPointer event, krel::array_const_ref<char> accountIdRange, Id dialAction) {
    assertSequence();
    if (is(dialAction, Ids::off))
        return true;
    if (!event)
        return false;
    const krel::string accountId(accountIdRange);
    event->timestamp = krel::time::now_seconds_since_2001().value;
    event->markModified();

    const krel::string callee = remoteParty(*event).transportUri;
    const std::string_view calleeText(callee.view());
    // Only the part before the first comma counts as the number: "555,,12" passes with "555",
    // while ",,12" is refused because nothing precedes its first comma. Without a comma the whole
    // text is taken.
    if (calleeText.empty() || calleeText.substr(0, calleeText.find(',')).empty()) {
        logRefusal("callee did not meet sanity check for empty number", callee);
        return false;
    }
    const auto accounts = services().accounts.lock();
    if (!accounts || !accounts->getAccountSettings(accountId)) {
        logRefusal("account did not exist", callee);
        return false;
    }
    // Handling such a number is all that happens: false tells the caller that no call follows, and
    // because the check comes before the bookkeeping below, the number is not remembered as the
    // last one dialled.
    if (handleSpecialNumber(callee)) {
        logRefusal("special number was entered", callee);
        return false;
    }
    // Once per event, however often a dial action runs for it.
    krel::json::object& saved = event->transientData[krel::string(krel::string_ref("lastDialerUriSaved"))];
    // The kind is tested before the value is read because a fresh entry holds no bool yet; the
    // assignment further down gives it one.
    const bool* alreadySaved = saved.get_kind() == krel::json::bool_kind ? &saved.as_bool() : nullptr;
    if (alreadySaved == nullptr || !*alreadySaved) {
        if (const auto keys = services().sharedKeys.lock())
            keys->keys().lastDialedUri.setStringValue(callee);
        saveLastDialledSoon();
        saved.as_bool() = true;
    }

    krel::xml::tree extraData;
    // A stored action is resolved before any dispatch test, since its rules replace dialAction
    // with the action that is really to run. An identifier that is not in the storage is used as
    // it stands, and extraData stays empty.
    if (Rurezizer::DialAction::Storage* storage = environment().dialActionStorage())
        if (const Rurezizer::Mergeable::MergedTree* stored = storage->find(dialAction.text))
            applyStoredDialAction(*stored, event, dialAction, extraData);

    const Registrator::Account* account = environment().accountById(accountId);
    if (account == nullptr) {
        logRefusal("account was nullptr", callee);
        return false;
    }
    if (account->rewriteRecordsCall(calleeText))
        event->setAttribute(krel::string_ref(autoCallRecordingKey), krel::string_ref("1"));

    // placeCall deals with copying and texting before it looks for an account, but they can turn
    // up again here when call is entered directly, or when a rule or a stored action names them.
    if (is(dialAction, Ids::copyNumber))
        return _appInterface && _appInterface->copyNumber(callee);
    if (is(dialAction, Ids::text)) {
        (void)composeMessageForCall(event, dialAction.text);
        return true;
    }
    if (is(dialAction, Ids::jaxterText))
        return composeMessageForCall(event, dialAction.text);
    // The account's own URL serves as a template in which "uri" stands for the callee. An account
    // without one refuses the action.
    if (is(dialAction, Ids::openUrl)) {
        if (account->customActionUrl.empty())
            return false;
        Rurezizer::Placeholders::Request request;
        request.setTemplateText(krel::stable_array<char>(account->customActionUrl));
        request.setAccountSelector(Rurezizer::Placeholders::Request::AccountSelector(accountId));
        request.setParameterEncoding(Rurezizer::Placeholders::ParameterEncoding::url());
        request.setMaskSecrets(Rurezizer::Placeholders::Request::MaskSecrets::decideAfterReplacement());
        auto resolvers = krel::shared_ptr<Rurezizer::Placeholders::ResolverList>(new Rurezizer::Placeholders::ResolverList());
        resolvers->push_back(krel::shared_ptr<Rurezizer::Placeholders::SynchronousResolver>(new CalleeResolver(callee)));
        request.setResolvers(resolvers);
        const auto placeholders = services().placeholders.lock();
        // Without the placeholder service the template is used unexpanded.
        const krel::string url = placeholders ? placeholders->resolveSync(request) : account->customActionUrl;
        // Only the lower-case scheme is ours: any other spelling is an ordinary URL.
        if (!std::string_view(url.view()).starts_with("app:"))
            return _appInterface && _appInterface->openUrl(url);
        // Links with our scheme are handled inside the SDK and never reach the interface's
        // openUrl, not even when they turn out to be unknown.
        if (environment().handleSmartLink(url))
            return true;
        if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION)) {
            s.message("Not a Smart Link");
            s.add_field("url", url);
        }
        return false;
    }

    // An unavailable action does not fail the call; the user gets the sheet to choose another. A
    // voice call on an account that may not communicate at the moment, for example, becomes
    // options.
    if (!isDialActionAvailable(event, accountId, dialAction))
        dialAction = Rurezizer::DialAction::id(Ids::options);
    const bool networkUp = networkIsUp();
    if (is(dialAction, Ids::gsmOptions) &&
        (!environment().isCallThroughAvailable(accountId, networkUp) || !environment().isWebCallbackAvailable(accountId) ||
         !networkUp) &&
        !environment().canPlaceCellularCalls())
        dialAction = Rurezizer::DialAction::id(Ids::gsmCall);
    const std::int32_t kind = static_cast<std::int32_t>(account->kind);
    // Must follow the availability check: on an account of kind 3 an unavailable action has just
    // become options, and this turns it into the matching sheet.
    if (kind == 3 && is(dialAction, Ids::options))
        dialAction = Rurezizer::DialAction::id(Ids::gsmOptions);
    // Set only after the replacements above, so the event records the action that really runs, and
    // before the dispatch, so the branches below get an event with its final account.
    event->setAttribute(krel::string_ref("dialAction"), dialAction.text);
    event->setAccountId(accountId);

    // These four actions leave before the smart contact look-up, so it adds no smart address to
    // their events.
    if (is(dialAction, Ids::gsmCall))
        return environment().placeGsmCall(accountId, event);
    if (is(dialAction, Ids::callThrough))
        return requestCallThrough(event, accountId);
    if (is(dialAction, Ids::webCallback))
        return requestWebCallback(event, accountId);
    if (is(dialAction, Ids::autoCall))
        return handleAutoCallAction(event, networkUp);

    // Enabled says that smart contacts are in use at all, found that this callee has one. The
    // contact's address is kept beside the dialled number, not in place of it, and
    // desiredMediaForCall later reads its presence to decide about video.
    bool smartContactsEnabled = false;
    bool smartContactFound = false;
    if (Rurezizer::Contacts::SmartContactsInterface* smart = environment().smartContacts()) {
        smartContactsEnabled = smart->inUse();
        const krel::generic_peer_address address = remoteAddress(*event);
        if (smartContactsEnabled && address.kind == krel::generic_peer_address::phone_number) {
            const krel::generic_peer_address contact = smart->peerAddressFor(address);
            if (contact.kind != krel::generic_peer_address::none && !event->remoteUsers.empty()) {
                event->remoteUsers[0].attributes[krel::string(krel::string_ref("smartUri"))].value = contact.text;
                event->remoteUsers[0].markModified();
                event->markModified();
                smartContactFound = true;
            }
        }
    }

    if (is(dialAction, Ids::options) || is(dialAction, Ids::gsmOptions)) {
        Rurezizer::DialActionSheet sheet =
            getDialActions(accountId, remoteParty(*event), is(dialAction, Ids::gsmOptions), smartContactFound);
        // The sheet carries the event so that the user's choice can go on with the same one; no
        // call has been placed when this returns.
        sheet.event = event;
        if (_appInterface)
            _appInterface->presentDialActionSheet(sheet);
        return true;
    }
    if (is(dialAction, Ids::customOptions)) {
        // The entries come from the extra data of the stored action's rules.
        Rurezizer::DialActionSheet sheet;
        const Call::DialActionSheets::ConditionInputs inputs{"call", networkType(), smartContactFound,
                                                             environment().canPlaceCellularCalls()};
        sheet.hasUnlistedActions =
            Call::DialActionSheets::collect(sheet, extraData, environment().dialActionStorage(), inputs) > 0;
        sheet.accountId = accountId;
        sheet.event = event;
        if (_appInterface) {
            // A sheet without entries would leave nothing to choose, so its message is shown as an
            // alert instead.
            if (sheet.actions.empty())
                _appInterface->showCustomAlert(sheet.message);
            else
                _appInterface->presentDialActionSheet(sheet);
        }
        return true;
    }

    // What is left are the media calls, along with any identifier that isDialActionAvailable does
    // not know and therefore lets through.
    const Call::DesiredMedia media = desiredMediaForCall(event, dialAction, *account, smartContactsEnabled);
    PlaceCallProcedure procedure = placeCallProcedure(event, accountId, media);
    // The availability test takes over a copy, because the original is still needed here when the
    // test passes.
    PlaceCallProcedure retry = procedure;
    if (!testCallOutAvailabilityForCallEvent(event, accountId, media, std::move(retry)))
        return false;
    return procedure();
}

// Says whether the action can run on this account right now; call replaces a refused one with the
// options sheet. Call-through gets the network state passed in, while web callback and messaging
// need the network up before they are even asked about.
bool DefaultCallHandler::isDialActionAvailable(const CallEventPointer&, krel::string_ref accountId, const Id& dialAction) {
    if (is(dialAction, Ids::autoMediaCall) || is(dialAction, Ids::voiceCall) || is(dialAction, Ids::videoCall) ||
        is(dialAction, Ids::incomingOnlyVideoCall) || is(dialAction, Ids::forceOffnet)) {
        const Registrator::Account* account = environment().accountById(accountId);
        return account != nullptr && environment().isCommunicationAllowed(*account);
    }
    if (is(dialAction, Ids::callThrough))
        return environment().isCallThroughAvailable(accountId, networkIsUp());
    if (is(dialAction, Ids::webCallback))
        return networkIsUp() && environment().isWebCallbackAvailable(accountId);
    if (is(dialAction, Ids::text) || is(dialAction, Ids::forceOffnetText))
        return networkIsUp() && environment().isMessagingAvailable(accountId);
    if (is(dialAction, Ids::gsmCall) || is(dialAction, Ids::gsmOptions))
        return environment().canPlaceCellularCalls();
    // Refusing off matters for stored actions: call tests for off before it resolves them, so one
    // that resolves to off arrives here and ends in the sheet.
    if (is(dialAction, Ids::shareImage) || is(dialAction, Ids::shareAudio) || is(dialAction, Ids::shareVideo) ||
        is(dialAction, Ids::shareLocation) || is(dialAction, Ids::off))
        return false;
    // Sheets, URLs and automatic calls, as well as unknown identifiers, count as available.
    return true;
}

// Runs the stored action's own rules on the callee and spreads the outcome: the action to run goes
// to dialAction, the entries for a custom sheet to extraData, and the rest onto the event.
void DefaultCallHandler::applyStoredDialAction(const Rurezizer::Mergeable::MergedTree& storedAction,
                                               const CallEventPointer& event, Id& dialAction,
                                               krel::xml::tree& extraData) {
    const NumberRewriting::Context context = NumberRewriting::ContextFactoryService::contextFor(event->accountId);
    const std::unique_ptr<NumberRewriting::Rewriter> rules = Rurezizer::DialAction::itemRewriter(storedAction);
    const krel::string& number = remoteParty(*event).transportUri;
    NumberRewriting::Result result;
    if (rules)
        result = rules->rewrite(std::string_view(number.view()), context);
    else
        result.number = number;
    const auto keys = services().sharedKeys.lock();
    if (result.recordCallFlag && !(keys && keys->keys().norec.getCurrentValue()))
        event->setAttribute(krel::string_ref(autoCallRecordingKey), krel::string_ref("1"));
    dialAction = result.dialActionId.empty() ? Rurezizer::DialAction::id(Ids::off) : Id{result.dialActionId};
    if (!result.locationPolicyText.empty())
        event->setAttribute(krel::string_ref(locationPolicyKey), result.locationPolicyText);
    addCustomHeadersToEvent(*event, result.headers);
    // The party's address stays as dialled; only this attribute holds the rewritten form.
    event->setAttribute(krel::string_ref(rewrittenUriKey), result.number);
    extraData = result.dialActionElement;
}

// Audio is requested in every case. Video is added in steps: the party must be allowed it, then
// the account's codecs and preferences decide, and finally the dial action can override them.
Call::DesiredMedia DefaultCallHandler::desiredMediaForCall(const CallEventPointer& event, const Id& dialAction,
                                                           const Registrator::Account& account,
                                                           bool smartContactsEnabled) {
    Call::DesiredMedia media;
    media.audio = true;
    const Rurezizer::EventHistory::RemoteUser& party = remoteParty(*event);
    const bool partyIsSmart = party.attributes.find(krel::string_ref("smartUri")) != nullptr;
    // The same policy as for incoming calls; when it refuses, even an explicit video call goes out
    // with audio only.
    if (!allowsVideoWithParty(smartContactsEnabled, remoteAddress(*event), partyIsSmart, account))
        return media;
    const Rurezizer::Network::Type network = networkType();
    // Any network other than Wi-Fi, no network included, uses the mobile codec list.
    const krel::string& codecs =
        network == Rurezizer::Network::Type::Wifi ? account.mediaWifi.videoCodecOrder : account.media3G.videoCodecOrder;
    // The list counts as filled once it holds anything but separators: ", ;" offers no codec,
    // "VP8,H264" does.
    bool hasCodec = false;
    for (const char c : std::string_view(codecs.view()))
        if (c != ',' && c != ' ' && c != ';')
            hasCodec = true;
    const bool videoPossible = account.allowVideo && hasCodec;
    const bool sending = videoPossible && environment().autoSendVideo(account.id(), network);
    const bool receiving = videoPossible && environment().autoReceiveVideo(account.id(), network);
    // The receiving preference applies to every action that gets this far, so a plain voice call
    // may still receive video.
    media.receiveVideo = receiving;
    if (is(dialAction, Ids::autoMediaCall)) {
        media.sendVideo = sending;
    } else if (is(dialAction, Ids::videoCall)) {
        // An explicit video call asks for both directions even when the preferences or an empty
        // codec list would have said no.
        media.receiveVideo = true;
        media.sendVideo = true;
    } else if (is(dialAction, Ids::incomingOnlyVideoCall)) {
        // Receiving still follows the preference here, and sendVideo is left untouched.
        media.fifth = true;
    }
    return media;
}
