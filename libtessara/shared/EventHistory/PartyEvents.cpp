/*
 * Creates call, message and file transfer events for one remote party. A SIP or XMPP address first
 * becomes a StreamParty, and createEventForParty turns that into an event with one remote user, a
 * timestamp, the effects of the incoming-call rules and a stream. Account data, preferences, time
 * and rules come through the callable hooks of a PartyEventsEnvironment, and the hooks called on
 * this path are tested first, so a caller may leave them unset. The typed create functions only
 * choose the kind and cast the result.
 */
#include "shared/EventHistory/PartyEvents.h"

#include <utility>

#include "krel_exception.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"
#include "shared/EventHistory/EventHistoryUtils.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer::EventHistory {

namespace {

PreferenceKeys::LibtessaraSharedKeys* sharedKeys() noexcept { return sharedKeysOrNull(); }

// The hooks look up their services when they are called and keep none of them, so the environment
// can be built before the services exist and follows them as they come and go. The
// incomingCallRules hook is not assigned here.
PartyEventsEnvironment makeSdkEnvironment() {
    PartyEventsEnvironment environment;
    environment.accountHost = [](krel::array_const_ref<char> accountId) {
        krel::shared_ptr<Account::AccountService> accounts;
        // A failed service lookup is not passed on: the pointer stays null and the check below
        // answers with an empty host.
        try {
            accounts = SdkServiceHolder::get<Account::AccountService>().lock();
        } catch (const krel::exception&) {
        }
        const Account::AccountSelector account(std::in_place_type<krel::string>, krel::string(accountId));
        if (!accounts || !accounts->getAccountSettings(account))
            return krel::string();
        const Account::TypeErasedProp host = accounts->getTypeErasedProp("host", Account::PropType::Text, account);
        // The property is type-erased, so get_if yields null unless it really holds text, and that
        // case gives an empty host too.
        const krel::string* text = std::get_if<krel::string>(&host.value);
        return text != nullptr ? *text : krel::string();
    };
    environment.normalizedNumber = [](krel::array_const_ref<char> number) {
        // Without a current context there is no detector to ask for, and the number is normalized
        // with a null one.
        return CountryCode::normalizedNumber(
            Context::currentOrNull() != nullptr ? Context::currentCountryCodeDetector() : nullptr, number);
    };
    environment.norec = [] {
        PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys();
        // Without preference keys the answer is false, which leaves automatic recording to the
        // call rules.
        return keys != nullptr && keys->norec.getCurrentValue();
    };
    environment.useLegacyStream = [] {
        // The preference decides when the keys are available; otherwise the current store's own
        // setting does, and without a store the answer is false.
        if (PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys())
            return keys->useLegacyStream.getCurrentValue();
        Storage* storage = currentStorage();
        return storage != nullptr && storage->useLegacyStream;
    };
    environment.now = [] { return krel::time::now_seconds_since_2001().value; };
    environment.diversionSettings = [](krel::array_const_ref<char> accountId) {
        // Stays empty when the account service, the preference keys or the account's settings
        // cannot be had, which a caller can tell apart from settings that are switched off.
        krel::optional<PartyEventsEnvironment::DiversionSettings> out;
        krel::shared_ptr<Account::AccountService> accounts;
        try {
            accounts = SdkServiceHolder::get<Account::AccountService>().lock();
        } catch (const krel::exception&) {
        }
        PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys();
        if (!accounts || keys == nullptr)
            return out;
        const auto settings =
            accounts->getAccountSettings(Account::AccountSelector(std::in_place_type<krel::string>, krel::string(accountId)));
        if (!settings)
            return out;
        const Registrator::Account account(*settings, *keys);
        out.emplace();
        out->showFirst = account.diversionHeaderToDisplay == Registrator::Account::DiversionHeaderToDisplayType::First;
        // Both switches are needed: allowing the header but not the matching still gives false.
        out->matchingAllowed = account.allowDiversionHeader && account.allowDiversionHeaderMatching;
        return out;
    };
    return environment;
}

} // namespace

// An empty scheme becomes "sip", and the '@' appears only with a host, so user "100" alone gives
// "sip:100". The parameters are appended as they are and must bring their own leading semicolon.
krel::string SipPartyAddress::uriText() const {
    krel::string out(scheme.empty() ? krel::string_ref("sip") : scheme.view());
    out.push_back(':');
    out.append(user);
    if (!hostPort.empty()) {
        out.push_back('@');
        out.append(hostPort);
    }
    out.append(parameters);
    return out;
}

// Without a user part the result is just the domain, with no stray '@' in front.
krel::string XmppPartyAddress::bareText() const {
    krel::string out(user);
    if (!user.empty())
        out.push_back('@');
    out.append(domain);
    return out;
}

// These texts are what applyIncomingCallAction writes into the event's attribute, so changing one
// changes the recorded value. None and unknown numbers give an empty text.
krel::array_const_ref<char> IncomingCallRuleResult::actionName(std::int32_t action) noexcept {
    switch (action) {
    case RejectCall: return "rejectCall";
    case ForwardCall: return "forwardCall";
    case AnswerImmediately: return "answerImmediately";
    default: return {};
    }
}

const PartyEventsEnvironment& sdkPartyEventsEnvironment() {
    // Built once, on first use, with the language guarding against concurrent initialization. The
    // object is deliberately never deleted, so references to it stay valid while other static
    // objects are destroyed at exit.
    static const auto* const environment = new PartyEventsEnvironment(makeSdkEnvironment());
    return *environment;
}

StreamParty partyFromSipAddress(const SipPartyAddress& address, krel::array_const_ref<char> externalId,
                                const PartyEventsEnvironment& environment) {
    const krel::string uri = address.uriText();
    StreamParty party{uri.view()};
    party.externalId = krel::string(externalId);
    // A real name from the address is kept; otherwise the normalized number takes its place, or
    // the plain user part when that hook is unset.
    party.displayName = address.displayName;
    // An anonymous caller is shown by its number, in the form the user would dial it.
    if (party.displayName.empty() || krel::equals_nocase(party.displayName, krel::string_ref("anonymous")))
        party.displayName = environment.normalizedNumber ? environment.normalizedNumber(address.user)
                                                         : krel::string(address.user);
    return party;
}

StreamParty partyFromXmppAddress(krel::array_const_ref<char> accountId, const XmppPartyAddress& address,
                                 krel::array_const_ref<char> externalId, const PartyEventsEnvironment& environment) {
    krel::string transport(krel::string_ref("xmpp:"));
    transport.append(address.bareText());
    StreamParty party{transport.view()};
    party.externalId = krel::string(externalId);
    const krel::string host = environment.accountHost ? environment.accountHost(accountId) : krel::string();
    // On the account's own host the user part is enough to recognise someone; for any other domain
    // the full user@domain form is shown. An unknown host reads as empty, so a party with a domain
    // then gets the long form.
    party.displayName = krel::equals_nocase(address.domain, host) ? address.user : address.bareText();
    return party;
}

void applyIncomingCallAction(Event& event, const IncomingCallRuleResult& result) {
    if (result.action != IncomingCallRuleResult::None) {
        event.setAttribute(CallEvent::incomingCallActionKey, IncomingCallRuleResult::actionName(result.action));
        if (!result.actionParameter.empty())
            event.setAttribute(CallEvent::incomingCallActionParamKey, result.actionParameter);
        return;
    }
    // With no action both keys are removed, so applying a new result to the same event does not
    // leave an earlier rule's action behind.
    event.removeAttribute(CallEvent::incomingCallActionKey);
    event.removeAttribute(CallEvent::incomingCallActionParamKey);
}

void mergeCustomHeaders(Event& event, const krel::array_map<krel::string, krel::string>& headers) {
    krel::json::object& member = event.transientData[krel::string(krel::string_ref("customHeaders"))];
    krel::json::dict& object = member.as_dict();
    // A header already present under the same name takes the new value, while headers of other
    // names stay.
    for (const auto& header : headers)
        object.insert_or_assign(header.first.view(), krel::json::object(header.second));
}

Event::Pointer createEventForParty(std::uint32_t kind, krel::array_const_ref<char> accountId, StreamParty& party,
                                   const PartyEventsEnvironment& environment) {
    // The rules see the party as the caller passed it, before matchAddress is given the chance to
    // change it.
    const IncomingCallRuleResult rules =
        environment.incomingCallRules ? environment.incomingCallRules(accountId, party) : IncomingCallRuleResult();
    StreamParty::matchAddress(party, accountId);

    Event::Pointer event = Event::create(kind);
    if (!event)
        return event;
    // The remote user is made from the party after address matching, so it carries the matched
    // form.
    event->remoteUsers.push_back(StreamParty::toRemoteUser(party));
    event->remoteUsers.back().markModified();
    event->markModified();
    event->setAccountId(accountId);

    // One reading of the clock serves both the event and its remote user, so timestamp and
    // timeSent are equal.
    const double now = environment.now ? environment.now() : krel::time::now_seconds_since_2001().value;
    event->timestamp = now;
    event->markModified();
    event->remoteUsers[0].timeSent = now;
    event->remoteUsers[0].markModified();
    event->markModified();

    const bool call = kind == EventType::Call;
    // Automatic recording needs a call, a rule that asks for it and norec not being set; an unset
    // norec hook does not block it.
    if (call && rules.autoRecording && !(environment.norec && environment.norec()))
        event->setAttribute(CallEvent::autoCallRecordingKey, krel::string_ref("1"));
    if (!rules.customAlert.empty()) {
        // Unlike the headers and the action below, the alert applies to every kind of event. It is
        // written to the object that ensureStream returns, since that pointer replaces the one
        // created above.
        event = Event::ensureStream(event);
        event->transientData.insert_or_assign(krel::string_ref(CallEvent::customAlertKey), krel::json::object(rules.customAlert));
    }
    if (call) {
        mergeCustomHeaders(*event, rules.customHeaders);
        applyIncomingCallAction(*event, rules);
    }
    return Event::ensureStream(event);
}

CallEvent::Pointer createCallEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                   const PartyEventsEnvironment& environment) {
    // The static cast relies on the kind passed here matching the target type, so the two must be
    // changed together; a null event stays null.
    return krel::static_pointer_cast<CallEvent>(createEventForParty(EventType::Call, accountId, party, environment));
}

MessageEvent::Pointer createMessageEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                         const PartyEventsEnvironment& environment) {
    return krel::static_pointer_cast<MessageEvent>(createEventForParty(EventType::Message, accountId, party, environment));
}

FileTransferEvent::Pointer createFileTransferEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                                   const PartyEventsEnvironment& environment) {
    return krel::static_pointer_cast<FileTransferEvent>(
        createEventForParty(EventType::FileTransfer, accountId, party, environment));
}

FileTransferEvent::Pointer createIncomingFileTransferEvent(krel::array_const_ref<char> accountId,
                                                           const SipPartyAddress& sender,
                                                           const PartyEventsEnvironment& environment) {
    // The sender's address comes without an external id, so the party is given an empty one.
    StreamParty party = partyFromSipAddress(sender, krel::string_ref(), environment);
    FileTransferEvent::Pointer event = createFileTransferEvent(accountId, party, environment);
    // createEventForParty sets neither direction nor sender, so the incoming side is filled in
    // afterwards.
    event->direction = DirectionIncoming;
    event->markModified();
    // Taken from the event's remote user rather than from the raw address, so the sender agrees
    // with the party stored in the event.
    event->setSender(getRemoteUser(*event).transportUri);
    event->markModified();
    return event;
}

} // namespace Rurezizer::EventHistory
