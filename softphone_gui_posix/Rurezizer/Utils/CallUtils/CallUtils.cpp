/*
 * Answers the screens' questions about calls and call groups, builds the texts shown for them, and
 * carries out a few actions such as ending calls or picking one up. There are two sources: the
 * SDK's conferences area, which lists groups and their calls, and the call repository, which also
 * reaches the store of ended calls. Small helpers wrap both and cope with an SDK that is not
 * running, so lists come back empty and counts zero. Nothing is cached between questions, so two
 * questions in a row may see different states.
 */
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Call/CallManagerService.h"

#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "gui.softphone/shared/Call/CallStateTexts.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/SdkServiceHolder.h"

// Qt's headers come after the SDK's.
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <utility>

namespace CallUtils {

namespace {

using Rurezizer::EventHistory::CallEvent;
using Calls = Rurezizer::Instance::Calls;
using Conferences = Rurezizer::Instance::Calls::Conferences;
using CallSet = Calls::CallEventSet;

// The pointer belongs to the SDK instance and is null when there is none. Fetch it anew for each
// question instead of storing it.
Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

Conferences* conferences() {
    Calls* const calls = callsArea();
    return calls != nullptr ? calls->conferences() : nullptr;
}

krel::shared_ptr<Call::Repository> repository() {
    // The repository is a service of the running SDK: asked for only while there is one, so that a
    // question from a screen never brings the SDK's services up on its own.
    if (Rurezizer::instance() == nullptr)
        return {};
    return Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
}

// Returns a set of its own, so a loop over it keeps its footing while calls are closed or hung up
// inside the loop.
Conferences::GroupIdSet groups() {
    Conferences* const c = conferences();
    return c != nullptr ? c->getGroups() : Conferences::GroupIdSet();
}

CallSet callsOf(const krel::string& groupId) {
    Conferences* const c = conferences();
    return c != nullptr ? c->getGroupCalls(groupId) : CallSet();
}

bool isListed(const krel::string& groupId) {
    return groups().count(groupId) > 0;
}

// A null call, or a missing SDK, reads as Terminated, so the filters for live calls drop it
// without a check of their own.
Call::State::Type stateOf(const CallEventPointer& call) {
    Calls* const calls = callsArea();
    return calls != nullptr && call ? calls->getState(call) : Call::State::Terminated;
}

Call::HoldState holdOf(const CallEventPointer& call) {
    Calls* const calls = callsArea();
    return calls != nullptr && call ? calls->getHoldStates(call) : Call::HoldState{};
}

// Just the held value counts; a side that is active or unknown is not on hold.
bool isHeld(std::int32_t side) {
    return side == Call::HoldState::held;
}

// Whether any call of any group is in one of the states.
template <class Wanted> bool anyCall(Wanted wanted) {
    // Stops at the first match. States are read during the walk and ended calls are offered too,
    // so the test has to rule them out itself.
    for (const krel::string& group : groups())
        for (const CallEventPointer& call : callsOf(group))
            if (wanted(stateOf(call)))
                return true;
    return false;
}

// Keeps the set's order, and since a set holds no duplicates the list has none either.
CallList listOf(const CallSet& set) {
    CallList out;
    out.reserve(static_cast<std::int32_t>(set.size()));
    for (const CallEventPointer& call : set)
        out.push_back(call);
    return out;
}

QString text(const char* key, const krel::array<krel::qt::translation_arg>& arguments = {}) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key), arguments));
}

// ---- the keys of call states and results

const char* stateKey(Call::State::Type state, krel::string_ref status) {
    // The GUI library's keys are literals that live as long as the program.
    return Rurezizer::CallStateTexts::callStateTranslationKey(state, status).data();
}

// Packs the stored values into the summary the shared texts expect. An empty reject reason is not
// parsed and leaves the summary's default.
const char* resultKey(std::int32_t result, krel::string_ref errorCode, krel::string_ref rejectReason) {
    using Reason = Call::RejectReason::Type;
    Rurezizer::CallStateTexts::CallResultSummary summary;
    summary.result = result;
    summary.errorCode = krel::string(errorCode);
    // The stored reason is the enumeration's own name, compared as it was written.
    if (!rejectReason.empty())
        summary.rejectReason = Reason::from_string(rejectReason, true);
    return Rurezizer::CallStateTexts::callResultBaseKey(summary).data();
}

// Compared for equality in transferredCallText, not tested as a bit.
constexpr std::int32_t transferredResult = 2048;

QString stateTextWithCode(Call::State::Type state, const CallEventPointer& call) {
    // Held in a local variable because stateKey takes a view, which must stay valid during the
    // call. Without a call the code is empty.
    const krel::string code = call ? Rurezizer::EventHistory::callErrorCode(*call) : krel::string();
    return text(stateKey(state, code.view()));
}

// The seconds from `start` to `now`, rounded down; none when the start lies in the future.
krel::optional<std::int64_t> secondsSince(double start, double now) {
    const double seconds = std::floor(now - start);
    // Written as a negated comparison so that NaN is refused too. A start of 100 and a now of
    // 165.9 give 65; a now of 99.5 gives -1 after rounding down, hence no value.
    if (!(seconds >= 0) || seconds > double(std::numeric_limits<std::int32_t>::max()))
        return {};
    return static_cast<std::int64_t>(seconds);
}

// When the call connected (its first remote party's delivery time); 0 while it never did.
double connectedAt(const CallEventPointer& call) {
    return call ? Rurezizer::EventHistory::getRemoteUser(*call).timeDelivered : 0;
}

// Gives no value when the account service is not there. The result owns its characters, so a view
// of it is good for as long as the returned object is kept.
krel::optional<krel::stable_array<char>> defaultAccountId() {
    namespace Account = Rurezizer::Account;
    const auto accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accounts)
        return {};
    return accounts->getAccountId(Account::AccountSelector(Account::DefaultAccountMarker{}));
}

void logInfo(const krel::string& line) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(line.view());
}

} // namespace

// ---- calls and groups

CallList groupCalls(const krel::string& groupId, bool endedStore) {
    // Searches the repository instead of the conferences area, which is how it can reach ended
    // calls. endedStore picks the store and also decides the filter: without it terminal calls are
    // left out, with it they are kept.
    const auto calls = repository();
    if (!calls)
        return {};
    CallSet found;
    for (Call::Base* call : calls->getAllCalls(endedStore)) {
        // Entries without an event are skipped, since the event is what identifies the call and is
        // handed to the caller.
        if (call == nullptr || !call->event())
            continue;
        if (!endedStore && Call::isTerminalState(call->state()))
            continue;
        // A call that belongs to no group has no value here and is left out.
        const krel::optional<krel::string> group = calls->getGroupId(call->event());
        if (group && group->view() == groupId.view())
            found.insert(call->event());
    }
    return listOf(found);
}

CallList liveCalls() {
    // Collected in a set, so a call found in two groups is listed once.
    CallSet found;
    for (const krel::string& group : groups())
        for (const CallEventPointer& call : callsOf(group))
            if (!Call::isTerminalState(stateOf(call)))
                found.insert(call);
    return listOf(found);
}

std::int32_t liveCallCount() {
    const auto calls = repository();
    // Counts over the repository, whereas liveCalls walks the groups, so the two need not agree at
    // every moment.
    return calls ? Call::countLiveCalls(*calls) : 0;
}

std::int32_t liveCallCountInGroup(const krel::string& groupId) {
    const auto calls = repository();
    return calls ? Call::countLiveCallsInGroup(*calls, groupId) : 0;
}

CallEventPointer firstCallOfGroup(const krel::string& groupId) {
    if (!isListed(groupId))
        return {};
    const CallSet calls = callsOf(groupId);
    // First in the set's order, whatever its state, so it may be a call that has ended.
    // mainCallOfGroup is the one that chooses by state.
    return calls.empty() ? CallEventPointer() : *calls.begin();
}

CallEventPointer liveCallWithId(std::uint32_t eventId) {
    // The state is tested together with the id, so the id of an ended call finds nothing.
    for (const krel::string& group : groups())
        for (const CallEventPointer& call : callsOf(group))
            if (call->eventId == eventId && !Call::isTerminalState(stateOf(call)))
                return call;
    return {};
}

krel::string firstLiveGroup() {
    for (const krel::string& group : groups())
        if (groupHasLiveCall(group))
            return group;
    return {};
}

krel::string groupOfCall(const CallEventPointer& call) {
    if (!call)
        return {};
    // Goes by membership alone without looking at the state, so an ended call still finds its
    // group while it is listed there.
    for (const krel::string& group : groups())
        if (callsOf(group).count(call) > 0)
            return group;
    return {};
}

// Picks the call that best stands for the group: an established one, then outgoing, then incoming,
// then ignored. With a ringing and an established call, the ringing one (class 1) is taken first
// and then replaced by the established one (class 0), whichever order they come in.
CallEventPointer mainCallOfGroup(const krel::string& groupId) {
    using namespace Call::State;
    // The classes in the order they are preferred.
    constexpr int classes = 4;
    const auto classOf = [](Call::State::Type state) {
        switch (state) {
        case Established:
            return 0;
        case Trying:
        case Ringing:
            return 1;
        case IncomingAnswered:
        case IncomingTrying:
        case IncomingRinging:
            return 2;
        case IncomingIgnored:
            return 3;
        default:
            return classes;
        }
    };
    CallEventPointer best;
    // Starts at the class of the states not listed above. As the comparison below is strict, such
    // a call is never chosen, and among calls of equal class the first one stays.
    int bestClass = classes;
    for (const CallEventPointer& call : groupCalls(groupId)) {
        const int c = classOf(stateOf(call));
        if (c < bestClass) {
            best = call;
            bestClass = c;
        }
    }
    return best;
}

Call::State::Type callState(const CallEventPointer& call) {
    return stateOf(call);
}

bool groupHasLiveCall(const krel::string& groupId) {
    for (const CallEventPointer& call : callsOf(groupId))
        if (!Call::isTerminalState(stateOf(call)))
            return true;
    return false;
}

bool hasLiveCall() {
    return anyCall([](Call::State::Type s) { return !Call::isTerminalState(s); });
}

bool hasEstablishedCall() {
    return anyCall([](Call::State::Type s) { return s == Call::State::Established; });
}

// Covers calls still waiting for an answer; answered and ignored incoming calls are not counted.
bool hasIncomingRingingCall() {
    return anyCall([](Call::State::Type s) {
        return s == Call::State::IncomingTrying || s == Call::State::IncomingRinging;
    });
}

bool hasOutgoingRingingCall() {
    return anyCall([](Call::State::Type s) { return s == Call::State::Trying || s == Call::State::Ringing; });
}

std::int32_t liveGroupCount() {
    // Counts groups, not calls: a conference with three live members adds 1.
    std::int32_t count = 0;
    for (const krel::string& group : groups())
        if (groupHasLiveCall(group))
            ++count;
    return count;
}

bool isConference(const krel::string& groupId) {
    // Counts the group's calls without asking for their states.
    return isListed(groupId) && callsOf(groupId).size() > 1;
}

// For a single call these are the call's own hold states. A conference has no such pair, so it is
// derived from which group is active, and the members' own states are not consulted.
Call::HoldState groupHoldStates(const krel::string& groupId) {
    if (!isListed(groupId))
        return {};
    // An empty group also comes here: the first call is then null and the default hold state is
    // returned.
    if (callsOf(groupId).size() < 2)
        return holdOf(firstCallOfGroup(groupId));
    Conferences* const c = conferences();
    const krel::optional<krel::string> active =
        c != nullptr ? c->getActiveGroupId() : krel::optional<krel::string>();
    if (active && active->view() == groupId.view())
        return {Call::HoldState::active, Call::HoldState::active};
    // A conference that is not the active group counts as held on this side, also when no group is
    // active at all. Nothing is known about the remote side.
    return {Call::HoldState::held, Call::HoldState::unknown};
}

bool isGroupOnHold(const krel::string& groupId) {
    if (!isListed(groupId))
        return false;
    const Call::HoldState hold = groupHoldStates(groupId);
    return isHeld(hold.local) || isHeld(hold.remote);
}

bool isCallOnHold(const CallEventPointer& call) {
    const Call::HoldState hold = holdOf(call);
    return isHeld(hold.local) || isHeld(hold.remote);
}

// Looks at this side alone, while isCallOnHold is also true when the remote party holds the call.
bool isCallHeldLocally(const CallEventPointer& call) {
    return isHeld(holdOf(call).local);
}

bool showsIncomingCallNotification() {
    using DesktopKeys =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
    const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* const set = keys ? keys->keysPointer() : nullptr;
    // Until the preferences are loaded the notification is shown, so an early incoming call does
    // not go unnoticed.
    if (set == nullptr || !keys->isLoaded())
        return true;
    const krel::string mode = set->incomingCallDisplayMode.getCurrentValue();
    // Compared as exact text; any other mode, an empty one included, means no notification.
    return mode.view() == krel::string_ref("all") || mode.view() == krel::string_ref("notification");
}

// ---- texts

QString groupStatusText(const krel::string& groupId) {
    // The connection times are compared with this clock, so callers that pass their own time must
    // also count seconds since 2001.
    return groupStatusText(groupId, krel::time::now_seconds_since_2001().value);
}

// A conference shows hold first, then the time since its earliest connected member, and otherwise
// the state of its main call. A single call shows its state until established, and after that a
// transfer, a hold or its duration, in that order.
QString groupStatusText(const krel::string& groupId, double now) {
    using namespace Call::State;
    CallEventPointer call;
    if (isConference(groupId)) {
        if (isGroupOnHold(groupId))
            return text("on_hold");
        // Zero means that no start has been found yet, which works because unknown starts are zero
        // as well and are skipped.
        double earliest = 0;
        for (const CallEventPointer& member : groupCalls(groupId)) {
            if (stateOf(member) != Established)
                continue;
            const double start = connectedAt(member);
            // Starts that are unknown or still in the future are ignored. With members connected
            // at 100 and 160 and a now of 225, the start is 100 and the text "2:05".
            if (start > 0 && start <= now && (earliest == 0 || start < earliest))
                earliest = start;
        }
        if (earliest > 0) {
            const krel::optional<std::int64_t> seconds = secondsSince(earliest, now);
            return seconds ? durationText(*seconds) : QString();
        }
        // Reached when no established member has a usable start, for instance while the members
        // are still being called.
        call = mainCallOfGroup(groupId);
    } else {
        // This may be an ended call, whose state text, with its error code, then tells how it
        // ended.
        call = firstCallOfGroup(groupId);
    }
    // Happens for a group that is not listed or has no calls, and for a conference without a call
    // that mainCallOfGroup accepts.
    if (!call)
        return text("empty_string");

    const Call::State::Type state = stateOf(call);
    switch (state) {
    case Trying:
    case Ringing:
        return text("calling");
    case IncomingAnswered:
        return text("connecting");
    case IncomingTrying:
    case IncomingRinging:
        return text("incoming_call");
    // Only an established call goes on to the checks below; the other cases have returned.
    case Established:
        break;
    default:
        return stateTextWithCode(state, call);
    }

    // Asked before the hold states, because a call being transferred may be on hold as well and
    // would then read just "on_hold".
    if (const auto redirection = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock()) {
        if (redirection->getState() == Call::Redirection::RedirectState::InProgress() &&
            redirection->isRedirectParticipant(call)) {
            if (redirection->isAttendedTransferSource(call) || redirection->isAttendedTransferTarget(call) ||
                redirection->isBlindTransferSource(call))
                return text("transfer_in_progress");
            // A participant in none of these roles gets no redirection text and falls through to
            // the hold and duration texts.
            if (redirection->isForwardSource(call))
                return text("forward_in_progress");
        }
    }
    const Call::HoldState hold = holdOf(call);
    // This side's hold wins when both sides hold the call.
    if (isHeld(hold.local))
        return text("on_hold");
    if (isHeld(hold.remote))
        return text("placed_on_hold");
    // A call whose connection time is unknown or still to come shows its state rather than a
    // duration counted from the epoch or a negative one.
    const double start = connectedAt(call);
    const krel::optional<std::int64_t> seconds =
        start > 0 ? secondsSince(start, now) : krel::optional<std::int64_t>();
    return seconds ? durationText(*seconds) : callStateText(Established);
}

QString callStateText(Call::State::Type state) {
    return text(stateKey(state, krel::string_ref()));
}

QString callResultText(const CallEvent& call) {
    const std::int32_t result = Rurezizer::EventHistory::callResult(call);
    // With a result of 0 there is no outcome to describe, so the text gives the direction instead.
    if (result != 0) {
        const krel::string code = Rurezizer::EventHistory::callErrorCode(call);
        return text(resultKey(result, code.view(), call.attribute(CallEvent::rejectReasonKey).value.view()));
    }
    return text(call.direction == Rurezizer::EventHistory::DirectionOutgoing ? "outgoing_call"
                                                                             : "incoming_call");
}

QString callResultText(const CallEventPointer& call) {
    return call ? callResultText(*call) : QString();
}

QString transferredCallText(const CallEventPointer& call) {
    // Empty text means the call was not transferred; a transferred call without a recorded target
    // still gets the general text below.
    if (!call || Rurezizer::EventHistory::callResult(*call) != transferredResult)
        return {};
    const krel::string& target = call->attribute(CallEvent::xfrKey).value;
    if (target.empty())
        return text("transferred_call");
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(target.view()));
    // The party starts with just the address, and matchAddress may fill in a display name from the
    // contacts. Its return value is dropped because the name being empty or not decides what is
    // shown.
    Rurezizer::EventHistory::StreamParty party(address.text.view());
    if (const krel::optional<krel::stable_array<char>> account = defaultAccountId())
        (void)Rurezizer::EventHistory::StreamParty::matchAddress(party, account->view());
    else
        (void)Rurezizer::EventHistory::StreamParty::matchAddress(party, krel::string_ref());
    // A target no contact names is shown by its address.
    const krel::string name = party.displayName.empty() ? address.text : party.displayName;
    return text("transferred_to_1", {krel::qt::translation_arg(name)});
}

// Shows the diversion only if the call's own account allows it. Every doubt gives empty text: no
// call, no diversion, no account service, an account that no longer has settings, or a property
// without a value.
QString diversionText(const CallEventPointer& call) {
    if (!call)
        return {};
    const krel::string& diversion = call->attribute(CallEvent::diversionKey).value;
    if (diversion.empty())
        return {};
    namespace Account = Rurezizer::Account;
    const auto accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accounts)
        return {};
    const Account::AccountSelector selector{krel::string(call->accountId.view())};
    if (!accounts->getAccountSettings(selector))
        return {};
    const bool allowed = Account::boolProp(accounts->getTypeErasedProp("allowDiversionHeader",
                                                                       Account::PropType::Bool, selector))
                             .value_or(false);
    return allowed ? krel::qt::to_qstring(diversion) : QString();
}

// Takes the first letter of up to two established parties, so "Anna" and "Ben" give "AB". Without
// a usable name it falls back to "C" and the group's position.
QString groupInitials(const krel::string& groupId) {
    QString collected;
    for (const CallEventPointer& call : groupCalls(groupId)) {
        if (collected.size() >= 2)
            break;
        if (stateOf(call) != Call::State::Established)
            continue;
        const QString name = krel::qt::to_qstring(Rurezizer::EventHistory::getRemoteUser(*call).displayName);
        // at(0) needs a non-empty name, so this check must refuse empty ones.
        if (ContactUtils::hasLetterInitials(name))
            collected.append(name.at(0));
    }
    if (!collected.isEmpty())
        return collected;
    const auto calls = repository();
    if (!calls || !calls->hasGroup(groupId))
        return QStringLiteral("C0");
    const krel::array<krel::string> ids = calls->getAllGroupIds(false);
    // The number is the position among the repository's groups counted from 0, so the third group
    // gives "C2". It can change when an earlier group goes away and is no lasting identifier.
    for (std::int32_t i = 0; i < ids.size(); ++i)
        if (ids[i].view() == groupId.view())
            return QStringLiteral("C") + QString::number(i);
    return {};
}

QString groupParticipantNames(const krel::string& groupId) {
    QStringList names;
    for (const CallEventPointer& call : groupCalls(groupId)) {
        // Parties still ringing or already gone are not named.
        if (stateOf(call) != Call::State::Established)
            continue;
        const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*call);
        names.append(
            krel::qt::to_qstring(party.displayName.empty() ? party.transportUri : party.displayName));
    }
    return names.join(QStringLiteral(", "));
}

// Minutes are padded only when hours precede them: 65 seconds give "1:05", and 3725 give one hour,
// two minutes and five seconds as "1:02:05". Negative input gives empty text.
QString durationText(std::int64_t seconds) {
    if (seconds < 0)
        return {};
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    const std::int64_t rest = seconds % 60;
    if (hours == 0)
        return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest, 2, 10, QLatin1Char('0'));
}

// ---- actions

std::int32_t closeAllTerminalCalls(const krel::string& reason) {
    static constexpr char name[] = "CallUtils::closeAllTerminalCalls";
    Calls* const calls = callsArea();
    std::int32_t closed = 0;
    if (calls != nullptr) {
        for (const krel::string& group : groups()) {
            for (const CallEventPointer& call : callsOf(group)) {
                // Live calls are passed over; this tidies up calls that have ended but are still
                // listed in a group.
                if (!Call::isTerminalState(stateOf(call)))
                    continue;
                logInfo(krel::string::format("%{} Closing all calls for group %{} for a reason %{}",
                                             krel::string_ref(name), group.view(), reason.view()));
                (void)calls->close(call);
                // Counts the calls it asked to close; the result of close is not looked at.
                ++closed;
            }
        }
    }
    // Fetched after the loop, so the logged count shows what is left once the calls were closed.
    const auto repo = repository();
    logInfo(krel::string::format("%{} closed %{} calls, in repository remains %{} calls",
                                 krel::string_ref(name), closed, repo ? repo->getCallCount(false) : 0));
    return closed;
}

// Ends each call in the way its state requires: outgoing and established calls are hung up,
// unanswered incoming ones rejected with the same reason text. It neither waits for the calls to
// end nor reports failures.
void endAllCalls(const krel::string& reason) {
    using namespace Call::State;
    Calls* const calls = callsArea();
    if (calls == nullptr)
        return;
    for (const krel::string& group : groups()) {
        for (const CallEventPointer& call : callsOf(group)) {
            switch (stateOf(call)) {
            case Trying:
            case Ringing:
            case Established:
                (void)calls->hangup(call, reason);
                break;
            case IncomingTrying:
            case IncomingRinging:
                (void)calls->reject(call, Call::RejectReason(krel::string(reason.view()),
                                                             Call::RejectReason::Type::Generic()));
                break;
            // Everything else is left as it is, including ended calls and incoming ones that are
            // answered but not yet established, or ignored.
            default:
                break;
            }
        }
    }
}

// Picks up a call ringing at another address by dialling the pickup address that its lamp reports.
// Apart from the box for a missing account, the reasons for not dialling end the method silently:
// no SDK, a lamp that is not ringing, no pickup address or no call manager.
void pickUpCall(const QString& address, CallSource source, QWidget* parent) {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    if (sdk == nullptr || !sdk->registration)
        return;
    const krel::optional<krel::stable_array<char>> account = defaultAccountId();
    if (!account) {
        // Opened, not run: the caller's event loop goes on and the box closes itself when answered.
        auto* box = new QMessageBox(QMessageBox::Warning, text("warning"),
                                    text("no_account_configured_to_pick_the_call"), QMessageBox::Ok, parent);
        // The box is not kept by anyone here, so it frees itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
        return;
    }
    // Must be the address as the lamp is known to the registration, since it is looked up directly
    // and not through a contact.
    const krel::string target = krel::qt::to_string(address);
    const Rurezizer::Instance::Registration::BlfStatus lamp =
        sdk->registration->getBlfState(account->view(), target.view());
    // The lamp of a contact derived from its numbers is not known to the desktop yet: only the
    // address's own lamp can ring.
    if (!(lamp.state == Rurezizer::BusyLampField::State::id::Ringing) || lamp.callPickupUri.empty())
        return;
    const auto manager = Rurezizer::Calls::callManager();
    if (!manager)
        return;
    // Dials the lamp's pickup address, not the one passed in, and uses the account the lamp was
    // read with.
    manager->initiateCall(krel::qt::to_qstring(lamp.callPickupUri.view()), source, krel::string(account->view()),
                          Rurezizer::Calls::userTapChoice(), parent);
    if (parent != nullptr) {
        // The parent may be a small widget deep inside a screen, so its top-level window is
        // brought forward: shown if hidden, raised above others, then given the focus.
        QWidget* const window = parent->window();
        window->show();
        window->raise();
        window->activateWindow();
    }
}

} // namespace CallUtils
