/*
 * Keeps records of the calls that a push or an INVITE brings and moves them through their states,
 * while message requests wait in a second list. collectPendingCall adds a record and raises the
 * call, readIncomingCall turns a record into a placeholder for the application, and onIncomingCall
 * attaches an INVITE that comes later. A record leads to its call object only through its event,
 * so the call may be absent at first or gone later. The cancel and fail methods end records but
 * leave them in the repository; purge has to run regularly to erase old ones and complete the
 * message requests that are due.
 */
#include "shared/Registrator/RegistratorAgentWithPush.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <vector>

#include "krel_formatter.h"
#include "krel_time.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

// Counted from the creation of the record, not from its end, and compared with ">": a record
// created at second 100 is still kept at 145 and may go at 146.
constexpr std::int64_t purgeAgeSeconds = 45;
constexpr std::int64_t collectTimeoutSeconds = 45;
// Counted from the start of the collection, not from the arrival of the message. With a start at
// 100 and a message at 100, a purge at 101 still waits for more messages and one at 102 completes
// the requests; a message at 103 lets the next purge complete them at once.
constexpr std::int64_t collectSettleSeconds = 1;
constexpr std::int32_t dumpedCallsLimit = 16;

std::int64_t nowSeconds() { return krel::time::now_seconds64().value; }

void debug(krel::string_ref text) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) s.message("%{}", text);
}

// One counter for the whole process, so requests of features that share a repository cannot get
// the same id. It is incremented before use: the first request is number 1, and later ones sort
// behind it.
std::atomic<std::int32_t> nextRequestId{0};

} // namespace

// ---- PushCallId

krel::string PushCallId::text() const {
    krel::string out(callId.view());
    // One tag is enough to write both separators, so an empty part keeps its place: Call-ID "abc"
    // with only the second tag "t2" gives "abc||t2".
    if (useDialogId && (!firstTag.empty() || !secondTag.empty())) {
        out.append("|");
        out.append(firstTag.view());
        out.append("|");
        out.append(secondTag.view());
    }
    return out;
}

bool PushCallId::parse(krel::string_ref text) {
    Sip::DialogId dialog;
    if (!dialog.fromText(text)) {
        // The parts are cleared so that a reused object does not keep an earlier identity. Callers
        // here ignore the result and test for an empty Call-ID instead.
        callId = {};
        firstTag = {};
        secondTag = {};
        return false;
    }
    callId = dialog.callId;
    firstTag = dialog.localTag;
    secondTag = dialog.remoteTag;
    return true;
}

PushCallId PushCallId::fromPushedText(krel::string_ref text, bool accountUseDialogId) {
    PushCallId id;
    (void)id.parse(text);
    id.useDialogId = accountUseDialogId;
    // A text with the Call-ID alone must match by Call-ID alone. Left on, the flag would make the
    // empty tags take part and "abc" would differ from a record "abc|t1|t2".
    if (id.firstTag.empty() && id.secondTag.empty() && !id.callId.empty()) id.useDialogId = false;
    return id;
}

int compare(const PushCallId& a, const PushCallId& b) noexcept {
    if (int c = krel::compare(a.callId.view(), b.callId.view())) return c;
    // One side without the flag is enough to ignore the tags. So "abc" without the flag equals
    // both "abc|t1|t2" and "abc|t3|t4", while these two differ from each other when both have it.
    if (!(a.useDialogId && b.useDialogId)) return 0;
    if (int c = krel::compare(a.firstTag.view(), b.firstTag.view())) return c;
    return krel::compare(a.secondTag.view(), b.secondTag.view());
}

const char* pushedCallStateName(PushedCallState state) noexcept {
    switch (state) {
    case PushedCallState::Collected: return "Collected";
    case PushedCallState::Reported: return "Reported";
    case PushedCallState::Connected: return "Connected";
    case PushedCallState::Failed: return "Failed";
    case PushedCallState::Completed: return "Completed";
    }
    return "INVALID";
}

// ---- repositories

namespace {

// Gives the first entry whose key is not less than the id, which is either the match or the place
// to insert. The binary search relies on the entries being sorted by the same compare; a template,
// so that it takes const and mutable arrays alike.
template <class Entries> auto lowerBound(Entries& entries, const PushCallId& id) {
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const auto& entry, const PushCallId& key) { return entry.first < key; });
}

} // namespace

std::pair<PushCallId, AgentWithPush::PushedCall>* AgentWithPush::PushedCallRepository::find(const PushCallId& id) {
    auto at = lowerBound(entries, id);
    // The search also stops at the next greater key when the id is absent, so equality has to be
    // tested as well as the end.
    if (at != entries.end() && at->first == id) return &*at;
    return nullptr;
}

void AgentWithPush::PushedCallRepository::insert(const PushCallId& id, PushedCall call) {
    auto at = lowerBound(entries, id);
    if (at != entries.end() && at->first == id) {
        // Only the record is replaced. The stored key stays as it was, and with it the sort order.
        at->second = std::move(call);
        return;
    }
    entries.insert(static_cast<std::int32_t>(at - entries.begin()), std::pair<PushCallId, PushedCall>(id, std::move(call)));
}

AgentWithPush::PushedMessageRepository::~PushedMessageRepository() {
    // The list is moved to a local first, so the loop does not run over the member while
    // completions execute outside code.
    auto pendingNow = std::move(pending);
    for (auto& entry : pendingNow) entry.second->complete();
}

void AgentWithPush::PushedMessageRepository::setCollecting(bool on) {
    if (on) {
        collecting = true;
        // A new request restarts the clock for those already waiting too: with one request from
        // second 100 and another from 130, both time out after 175, not the first after 145.
        collectStart = nowSeconds();
        return;
    }
    // A completion may ask for a new collection: it finds an empty list and an idle repository.
    auto pendingNow = std::move(pending);
    pending.clear();
    collecting = false;
    messageArrived = false;
    // The local list holds a reference to each record while its completion runs. A handle
    // cancelled from inside a completion finds no such id in the pending list and leaves this loop
    // undisturbed.
    for (auto& entry : pendingNow) entry.second->complete();
}

void AgentWithPush::PushedMessageRepository::markMessageArrived() {
    // Only the results are updated here; the completions wait for setCollecting(false), so that
    // several messages can be counted. Three messages give a waiting request messageCount 3, while
    // a request that times out without one reports completed false and 0.
    for (auto& entry : pending) {
        entry.second->info.completed = true;
        ++entry.second->info.messageCount;
    }
    messageArrived = true;
}

void AgentWithPush::CollectMessagesSharedData::complete() {
    // The completion is taken out of the record before it runs, so a second complete(), even one
    // made from inside the completion, finds nothing to call. An empty completion, left by a
    // released handle, is skipped.
    CollectCompletion done = std::move(completion);
    completion.reset();
    if (done && owner) done(*owner, info);
}

void AgentWithPush::CollectMessagesSharedData::cancel() {
    // The reference to the repository is weak because the repository's list owns the records; a
    // strong one would form a cycle that keeps both alive. With the repository gone there is no
    // list to leave.
    krel::shared_ptr<PushedMessageRepository> messages = repository.lock();
    if (!messages) return;
    auto& list = messages->pending;
    auto at = std::lower_bound(list.begin(), list.end(), requestId,
                               [](const auto& entry, std::int32_t id) { return entry.first < id; });
    // A request that was already completed is no longer in the list, so cancelling it late does
    // nothing.
    if (at == list.end() || at->first != requestId) return;
    krel::shared_ptr<CollectMessagesSharedData> held = std::move(at->second);
    list.erase(static_cast<std::int32_t>(at - list.begin()), 1);
    messages->releases.post(krel::make_message([held = std::move(held)]() mutable { held.reset(); }));
}

// ---- construction

AgentWithPush::AgentWithPush(AgentBase& agent, Rurezizer::Context* context, AgentWithPush* shareWith)
    : _context(context), _agent(agent) {
    if (shareWith) {
        _pushedMessages = shareWith->_pushedMessages;
        _pushedCalls = shareWith->_pushedCalls;
        _accountId = shareWith->_accountId;
    } else {
        _pushedMessages = krel::make_shared<PushedMessageRepository>();
        _pushedCalls = krel::make_shared<PushedCallRepository>();
        _accountId = agent.getAccount().id();
    }
    // Registers the feature as a possible new owner for requests of the others. The destructor
    // relies on this entry being there exactly once.
    _pushedMessages->holders.push_back(this);
}

AgentWithPush::~AgentWithPush() {
    // The message posted by collectPendingCall captures a bare pointer to this feature, so posted
    // work has to go before the members do.
    _source.cancel_all();
    auto& holders = _pushedMessages->holders;
    // The feature leaves the list before a new owner is chosen. Otherwise holders[0] could be this
    // very object and the requests would keep pointing to it.
    holders.erase(static_cast<std::int32_t>(std::find(holders.begin(), holders.end(), this) - holders.begin()), 1);
    // A request made through this feature now completes through a feature that stays; with none
    // left the repository goes with this reference and completes the requests here.
    if (!holders.empty())
        for (auto& entry : _pushedMessages->pending)
            if (entry.second->owner == this) entry.second->owner = holders[0];
    _pushedCalls.reset();
    _pushedMessages.reset();
}

Call::Repository* AgentWithPush::callRepository() const {
    if (!_context) return nullptr;
    // The lock lasts only for this expression, and the raw pointer that is returned keeps nothing
    // alive. Use it within the current step and fetch it again later instead of storing it.
    return Rurezizer::SdkServiceHolder::get<Call::Repository>().lock().get();
}

Agents* AgentWithPush::registratorAgents() const { return Rurezizer::Context::currentRegistratorAgents(); }

// Null covers three cases: no call repository, a record without an event, and an event for which
// the repository has no call, for example because the application has not yet taken the
// placeholder. Callers have to handle null as a normal result.
Call::Base* AgentWithPush::findCall(const PushedCall& record) const {
    Call::Repository* calls = callRepository();
    return calls && record.event ? calls->callForEvent(*record.event) : nullptr;
}

// The format needs one "%{}" for the dump. The dump is built only when debug logging is on, so the
// many callers cost little otherwise.
void AgentWithPush::logDump(const char* format) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        krel::string dump;
        dumpPushedCalls(dump);
        s.message(krel::string_ref(format, static_cast<std::int32_t>(std::char_traits<char>::length(format))), dump);
    }
}

void AgentWithPush::dumpPushedCalls(krel::string& out) const {
    out = krel::string("\n------- PUSHED CALLS -------\n");
    const auto& entries = _pushedCalls->entries;
    // Each incoming call writes this out twice before it rings, and a busy line keeps the records of
    // the last 45 s: only the newest are written, with the count of the others.
    std::int64_t oldestShown = std::numeric_limits<std::int64_t>::min();
    if (entries.size() > dumpedCallsLimit) {
        std::vector<std::int64_t> created;
        created.reserve(static_cast<std::size_t>(entries.size()));
        for (const auto& entry : entries) created.push_back(entry.second.created);
        // Puts the 16th newest creation time at index 15 without sorting the rest. With 20
        // records, those at least as new as that time are written. Records of the same second can
        // push the matches above 16, which is why the loop also checks the number shown.
        std::nth_element(created.begin(), created.begin() + (dumpedCallsLimit - 1), created.end(),
                         std::greater<std::int64_t>());
        oldestShown = created[dumpedCallsLimit - 1];
    }
    // Counts the skipped records too, so the number printed is the record's place in the
    // repository and may have gaps.
    std::int32_t index = 0;
    std::int32_t shown = 0;
    for (const auto& entry : entries) {
        if (entry.second.created >= oldestShown && shown < dumpedCallsLimit) {
            krel::format(out, "%{d}:%{} : %{}, media=%{}\n", index, entry.first.text(),
                         pushedCallStateName(entry.second.state), entry.second.media);
            ++shown;
        }
        ++index;
    }
    if (shown < entries.size()) krel::format(out, "(%{d} older not shown)\n", entries.size() - shown);
    out.append("----------\n");
}

// ---- calls announced by a push

bool AgentWithPush::collectPendingCall(krel::string_ref callerAddress, krel::string_ref media,
                                       krel::string_ref displayName, krel::string_ref pushedId) {
    const PushCallId id = PushCallId::fromPushedText(pushedId, _agent.getAccount().useDialogId);
    // A repeated push, or a push for a call whose INVITE has already made a record, must not ring
    // a second time. False is also the answer without a user agent or when no event can be made;
    // in these cases nothing is stored.
    if (_pushedCalls->find(id)) return false;
    PushUserAgent* userAgent = diriziv();
    if (!userAgent) return false;

    Rurezizer::EventHistory::IncomingSipCall caller;
    // An address that cannot be parsed is kept as plain text in the user part, so the call is
    // still announced. A display name from the push then replaces one found in the address, but an
    // empty one does not erase it.
    if (auto address = userAgent->parseAddress(callerAddress)) caller.remoteParty = std::move(*address);
    else caller.remoteParty.user = krel::string(callerAddress);
    if (!displayName.empty()) caller.remoteParty.displayName = krel::string(displayName);
    Rurezizer::EventHistory::CallEvent::Pointer event =
        makeCallEvent(caller);
    if (!event) return false;
    // Stores the identity with the event and saves it before the call is announced. It has the
    // form of text(), so the tags are included only when the dialog id is in use.
    event->setAttribute(Rurezizer::EventHistory::CallEvent::pushCallIdKey, id.text());
    event->saveIfModified();

    PushedCall record;
    record.state = PushedCallState::Collected;
    record.event = event;
    record.media = krel::string(media);
    record.id = id;
    record.created = nowSeconds();
    _pushedCalls->insert(id, std::move(record));
    logDump("AgentWithPush after collectPendingCall%{}");
    // Posted, so that the caller gets its result before the application is told of the call. The
    // record is already in the repository by then, and readIncomingCall finds it in the Collected
    // state.
    _source.post(krel::make_message([this] { _agent.raiseIncomingCall(); }));
    return true;
}

PushCallId AgentWithPush::identifyCall(const Call::IncomingSip& call) const {
    PushCallId id;
    // The X-Push-ID header has priority because it can name the call as the push did. If it is
    // missing or unreadable the Call-ID stays empty, and the dialog of the INVITE itself supplies
    // all three parts.
    if (auto header = call.header("X-Push-ID")) (void)id.parse(*header);
    if (id.callId.empty()) {
        const Sip::DialogId dialog = call.dialogId();
        id.callId = dialog.callId;
        id.firstTag = dialog.localTag;
        id.secondTag = dialog.remoteTag;
    }
    // The account's flag is taken as it is, also without tags. A record whose push carried no tags
    // has its own flag off, so it still matches on the Call-ID.
    id.useDialogId = _agent.getAccount().useDialogId;
    return id;
}

std::unique_ptr<Call::SipPushed> AgentWithPush::createPlaceholderCall(const PushedCall& record) {
    auto placeholder = std::make_unique<Call::SipPushed>(record.event, _agent.getAgentId(), _accountId, record.media);
    const Account& account = _agent.getAccount();
    // A delay of 0 is valid and is passed on; a negative one means that no automatic answer is
    // set.
    if (account.appInitiatedAutoAnswerEnabled && account.autoAnswerTimeoutInSeconds >= 0)
        placeholder->setAutoAnswerAfter(account.autoAnswerTimeoutInSeconds);
    krel::string reason;
    if (record.event) {
        const auto& attribute = record.event->attribute("autoRejectReason");
        // A missing attribute is recognised by its address, as the lookup then returns the shared
        // empty one. In that case, or when the attribute is not text, an empty text is written to
        // the event, so the record's event can change here although the record is const.
        if (&attribute == &Rurezizer::EventHistory::emptyAttribute() ||
            attribute.type != Rurezizer::EventHistory::AttributeText)
            record.event->setAttribute("autoRejectReason", "");
        else
            reason = attribute.value;
    }
    placeholder->setAutoRejectReason(reason);
    return placeholder;
}

// Hands over one call at a time. A queued INVITE goes first and comes back with its placeholder
// already connected; without one, a record that is still Collected yields a placeholder that waits
// for its INVITE. Null means there is nothing to hand over.
std::unique_ptr<Call::Base> AgentWithPush::readIncomingCall() {
    debug("AgentWithPush::readIncomingCall\n");
    PushUserAgent* userAgent = diriziv();
    std::unique_ptr<Call::IncomingSip> sipCall = userAgent ? userAgent->popIncomingCall() : nullptr;

    if (!sipCall) {
        auto& entries = _pushedCalls->entries;
        // Takes the first match in key order, not the oldest call. The state changes below, so the
        // next read goes on to another record.
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [](const auto& entry) { return entry.second.state == PushedCallState::Collected; });
        if (found == entries.end()) {
            debug("AgentWithPush::readIncomingCall: no call available - error!\n");
            return nullptr;
        }
        PushedCall& record = found->second;
        std::unique_ptr<Call::SipPushed> placeholder = createPlaceholderCall(record);
        // The call was cancelled before the application had it. It is handed over all the same,
        // already ended, so that the cancellation reaches the application: a stored reason 1 marks
        // it as answered elsewhere, another value as missed. The record is then Completed and
        // awaits no INVITE.
        if (record.cancelReason) {
            if (*record.cancelReason == 1) placeholder->cancelAsAnsweredElsewhere();
            else placeholder->cancelAsMissed();
            record.state = PushedCallState::Completed;
        } else {
            record.state = PushedCallState::Reported;
        }
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
            krel::string dump;
            dumpPushedCalls(dump);
            s.message("AgentWithPush::readIncomingCall, reported call %{}%{}", record.id.text(), dump);
        }
        return placeholder;
    }

    const PushCallId id = identifyCall(*sipCall);
    auto* entry = _pushedCalls->find(id);
    // onIncomingCall stores a record before it raises a call for an INVITE, so a record is
    // normally found. Without one no placeholder can be built, and the INVITE, already off the
    // queue, is released on return.
    if (!entry) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentWithPush::readIncomingCall, received INVITE via tunnel for an unknown call %{}. Ignoring.\n",
                      id.text());
        return nullptr;
    }
    std::unique_ptr<Call::SipPushed> placeholder = createPlaceholderCall(entry->second);
    // A record made from this INVITE already holds its caller: the event is neither made again
    // (its conversation looked up again) nor changed before the call rings.
    connectPlaceholderCall(*placeholder, std::move(sipCall), !entry->second.eventFromInvite);
    // The connection may have changed the repository: find the record again.
    if (auto* again = _pushedCalls->find(id)) again->second.state = PushedCallState::Connected;
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        krel::string dump;
        dumpPushedCalls(dump);
        s.message("AgentWithPush::readIncomingCall, returning connected call id %{}%{}\n", id.text(), dump);
    }
    return placeholder;
}

void AgentWithPush::connectPlaceholderCall(Call::SipPushed& placeholder,
                                           std::unique_ptr<Call::IncomingSip> sipCall, bool refreshCaller) {
    const Sip::DialogId dialog = sipCall->dialogId();
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("AgentWithPush::connectPlaceholderCall, connecting placeholder call to siplib call %{}\n",
                  dialog.toText());

    // The INVITE names the caller better than the push did: its party and attributes win.
    // A reference to the call's own handle: a handle of our own would write the event when released.
    if (const auto& event = placeholder.event(); refreshCaller && event) {
        // Attributes that only the push's event has, such as the push id, stay, because the loop
        // writes just those of the fresh event. If no fresh event can be made, the caller named by
        // the push is kept.
        if (Rurezizer::EventHistory::CallEvent::Pointer fresh =
                makeCallEvent(sipCall->caller())) {
            if (!event->remoteUsers.empty()) event->remoteUsers.clear();
            for (const auto& attribute : fresh->attributes)
                Rurezizer::EventHistory::putAttribute(event->attributes, attribute.first, attribute.second.value,
                                                      attribute.second.type);
            if (!fresh->remoteUsers.empty()) event->remoteUsers.push_back(fresh->remoteUsers[0]);
            event->markModified();
        }
    }

    Agents* agents = registratorAgents();
    const Rurezizer::Network::Type network = currentNetworkType();
    const bool receiveVideo = agents && agents->autoReceiveVideo(_accountId, network) && placeholder.hasVideo();
    const bool sendVideo = agents && agents->autoSendVideo(_accountId, network) && placeholder.hasVideo();
    // Read before the INVITE is moved into the placeholder, as sipCall is empty after that.
    const krel::optional<std::int32_t> answerAfter = sipCall->answerAfter();

    placeholder.setIncomingCall(std::move(sipCall));
    // The call can already be over here, for example after a cancellation. It must then neither be
    // forwarded nor ring.
    if (Call::isTerminalState(placeholder.state())) return;

    const Account& account = _agent.getAccount();
    const auto usable = [](const krel::generic_peer_address& address) {
        return address.kind == krel::generic_peer_address::phone_number ||
               address.kind == krel::generic_peer_address::uri;
    };
    krel::optional<krel::generic_peer_address> forwardTo;
    // The account's own forwarding comes first. The shared preferences are read when it is off,
    // and also when it is on but its number is neither a phone number nor a URI; their number has
    // to pass the same test.
    if (account.forwardingEnabled && usable(account.forwardingNumber)) {
        forwardTo = account.forwardingNumber;
    } else {
        const Preferences shared = preferences();
        if (krel::equals_nocase(shared.forwardingEnabled, krel::string_ref("1")) ||
            krel::equals_nocase(shared.forwardingEnabled, krel::string_ref("on")))
            if (krel::generic_peer_address number = krel::generic_peer_address::parse(shared.forwardingNumber);
                usable(number))
                forwardTo = std::move(number);
    }
    if (forwardTo) {
        PushUserAgent* userAgent = diriziv();
        krel::optional<krel::string> target = userAgent ? userAgent->makeUri(forwardTo->text) : krel::optional<krel::string>();
        // Without a user agent, or when no URI can be made, the number is passed on as it was
        // entered. The return keeps a forwarded call from ringing or being answered here.
        placeholder.redirect(target ? krel::string_ref(*target) : krel::string_ref(forwardTo->text));
        return;
    }

    Call::Repository* calls = callRepository();
    // Ringing starts here only if the call repository already finds a call by this event, as it
    // does when onIncomingCall connects a placeholder that findCall has just returned.
    if (placeholder.state() == Call::State::IncomingRinging && calls && placeholder.event() &&
        calls->callForEvent(*placeholder.event())) {
        if (placeholder.shouldAlertLocally()) placeholder.startAlerting(receiveVideo, sendVideo);
        else placeholder.answerWithRinging();
    }

    // The delay named by the INVITE is set after the one createPlaceholderCall may have taken from
    // the account. It has a switch of its own, and forwarded or ended calls have returned before
    // this point.
    if (account.sipInitiatedAutoAnswerEnabled && answerAfter) placeholder.setAutoAnswerAfter(*answerAfter);
}

Rurezizer::EventHistory::CallEvent::Pointer AgentWithPush::makeCallEvent(
    const Rurezizer::EventHistory::IncomingSipCall& caller) {
    return Rurezizer::EventHistory::createIncomingSipCallEvent(_accountId, caller);
}

AgentWithPush::Preferences AgentWithPush::preferences() const {
    using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    Preferences out;
    if (!_context) return out;
    try {
        // A service that is missing or has not finished loading gives the defaults, so callers
        // need no check of their own.
        if (const auto service = Rurezizer::SdkServiceHolder::get<Service>().lock(); service && service->isLoaded()) {
            const auto& keys = service->keys();
            out.forwardingEnabled = keys.forwardingEnabled.getStringValue();
            out.forwardingNumber = keys.forwardingNumber.getStringValue();
            out.sipTrafficLogging = Registrator::preferenceBoolean(std::string_view(keys.sipTrafficLogging.getStringValue().view()));
            // An empty value does not replace the default, so the strategy stays "if_needed" when
            // nothing is stored.
            if (krel::string option = keys.networkChangeResetStrategy.getStringValue(); !option.empty())
                out.networkChangeOption = std::move(option);
        }
    } catch (const krel::exception&) {
        // Without the SDK's registry (a test bench, shutdown) the defaults hold.
    }
    return out;
}

Rurezizer::Network::Type AgentWithPush::currentNetworkType() const {
    if (!_context) return Rurezizer::Network::Type::None;
    if (auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock())
        return status->getNetworkType();
    return Rurezizer::Network::Type::None;
}

void AgentWithPush::onIncomingCall() {
    logDump("AgentWithPush::onIncomingCall, received from siplib%{}");
    PushUserAgent* userAgent = diriziv();
    if (!userAgent) {
        debug("AgenWithPush::onIncomingCall() with null mDiriziv!\n");
        return;
    }
    // Only looks at the INVITE. It stays queued for readIncomingCall if the record is new or still
    // Collected, and is popped below only when the application has already been given the call.
    if (Call::IncomingSip* waiting = userAgent->peekIncomingCall()) {
        const PushCallId id = identifyCall(*waiting);
        if (auto* entry = _pushedCalls->find(id)) {
            if (entry->second.state != PushedCallState::Collected) {
                std::unique_ptr<Call::IncomingSip> sipCall = userAgent->popIncomingCall();
                Call::Base* call = findCall(entry->second);
                Call::SipPushed* placeholder = call ? call->asSipPushed() : nullptr;
                // A placeholder takes one INVITE. While it waits, this one is attached; once it
                // has its own, a further INVITE with the same identity is rejected, so the running
                // call is not replaced.
                if (placeholder && placeholder->waitingForSipCall()) {
                    connectPlaceholderCall(*placeholder, std::move(sipCall));
                    if (auto* again = _pushedCalls->find(id)) again->second.state = PushedCallState::Connected;
                    logDump("AgentWithPush::onIncomingCall, successfully updated placeholder call%{}");
                } else if (placeholder) {
                    sipCall->reject("duplicate call-id");
                    debug("AgentWithPush::onIncomingCall, rejecting call because of a duplicate call-id\n");
                } else if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
                    s.message(call ? "AgentWithPush::onIncomingCall() unable to find a SIP pushed pending call for %{}\n"
                                   : "AgentWithPush::onIncomingCall() unable to find pending call for %{}\n",
                              id.text());
                }
            }
            // A record still "Collected" waits for readIncomingCall, which takes the INVITE.
        } else {
            // The event's reads (its conversation, the caller's earlier calls) join the commit the
            // repository holds open for the arrival, instead of each taking the file's lock by itself.
            if (Rurezizer::EventHistory::Storage* storage = Rurezizer::EventHistory::currentStorage())
                storage->deferCommit();
            PushedCall record;
            record.state = PushedCallState::Collected;
            record.event = makeCallEvent(waiting->caller());
            record.eventFromInvite = true;
            record.id = id;
            record.created = nowSeconds();
            _pushedCalls->insert(id, std::move(record));
            // The record has to be stored before this call: readIncomingCall pops the INVITE,
            // works out the same id and gives up if no record has it.
            _agent.raiseIncomingCall();
        }
    } else {
        debug("AgentWithPush::onIncomingCall() but no call available from siplib\n");
    }
    // The subscription is renewed after an arrival has been handled, also when the queue was
    // empty. Without this the next INVITE could go unnoticed.
    subscribeForIncomingSipCall();
}

void AgentWithPush::onIncomingSipTextMessage() {
    PushUserAgent* userAgent = diriziv();
    if (!userAgent) return;
    Agents* agents = registratorAgents();
    // Looked up by account id because this feature may belong to a push-only agent, while the
    // message has to go through the transport of the account's main agent.
    AgentBase* mainAgent = agents ? agents->agentById(_accountId) : nullptr;
    Rurezizer::Messaging::IncomingTransport::Base* transport = nullptr;
    if (!mainAgent) debug("AgentWithPush::onIncomingSipTextMessage: failed to find main agent\n");
    else if (!(transport = mainAgent->getIncomingMessagingTransport()))
        debug("AgentWithPush::onIncomingSipTextMessage: failed to find SMS transport\n");
    // The message leaves the queue whether or not a transport was found; without one it is
    // released undelivered.
    if (std::unique_ptr<PushUserAgent::IncomingMessage> message = userAgent->popIncomingMessage())
        if (transport) message->deliverTo(_accountId, *transport);
    subscribeForIncomingSipMessage();
    // Comes after the delivery, so a completion that purge runs later sees the message already
    // passed on.
    _pushedMessages->markMessageArrived();
}

void AgentWithPush::subscribeForIncomingSipCall() {
    PushUserAgent* userAgent = diriziv();
    if (!userAgent) {
        debug("AgentWithPush::subscribeForIncomingSipCall - mDiriziv null!\n");
        return;
    }
    userAgent->notifyIncomingCall(krel::make_message([this] { onIncomingCall(); }));
}

void AgentWithPush::subscribeForIncomingSipMessage() {
    PushUserAgent* userAgent = diriziv();
    if (!userAgent) {
        debug("AgentWithPush::subscribeForIncomingSipMessage - mDiriziv null!\n");
        return;
    }
    userAgent->notifyIncomingMessage(krel::make_message([this] { onIncomingSipTextMessage(); }));
}

// ---- cancellations and failures

void AgentWithPush::cancelCallAsAnsweredElsewhere(krel::string_ref pushedId) {
    cancelCall(PushCallId::fromPushedText(pushedId, _agent.getAccount().useDialogId), 1);
}

void AgentWithPush::cancelCallAsMissed(krel::string_ref pushedId) {
    cancelCall(PushCallId::fromPushedText(pushedId, _agent.getAccount().useDialogId), 0);
}

void AgentWithPush::cancelCall(const PushCallId& id, std::int32_t reason) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("%{}: cancelCall %{} as %{}\n", _agent.getAgentId(), id.text(),
                  reason == 0 ? "missed" : "answered elsewhere");
    auto& entries = _pushedCalls->entries;
    // A record keyed with tags still matches an id that carries none: walk the records.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.second.id == id; });
    if (found == entries.end()) {
        debug("call not found\n");
        return;
    }
    PushedCall& record = found->second;
    // Only a log entry; the cancellation goes on. A Collected record normally has no call object
    // yet and takes the branch that stores the reason.
    if (record.state != PushedCallState::Reported) debug("call not in reported state\n");
    Call::Base* call = findCall(record);
    if (!call) {
        debug("Trying to cancel a call but there is no such call\n");
        // Kept for readIncomingCall. If a push is followed by a cancellation with reason 1 before
        // the application reads the call, the record stays Collected and the placeholder is later
        // handed over as answered elsewhere.
        record.cancelReason = reason;
        return;
    }
    const Call::State::Type state = call->state();
    if (state == Call::State::Established) {
        debug("Will not cancel an established call\n");
        return;
    }
    // Answered elsewhere is final: a later "missed" does not change it. The reverse is allowed, as
    // the next test stops only a repeated "missed", so a missed call can still become answered
    // elsewhere.
    if (state == Call::State::IncomingAnsweredElsewhere) {
        debug("Call is already tracked as answered elsewhere\ncall not found\n");
        return;
    }
    if (state == Call::State::IncomingMissed && reason == 0) {
        debug("Call is already tracked as missed\ncall not found\n");
        return;
    }
    if (reason == 0) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("canceling as missed (currently in %{} state)\n", static_cast<std::int32_t>(state));
        call->cancelAsMissed();
    } else {
        call->cancelAsAnsweredElsewhere();
    }
    record.state = PushedCallState::Completed;
    record.cancelReason = reason;
}

void AgentWithPush::cancelReportedCalls(const krel::array<PushCallId>& listed) {
    for (auto& entry : _pushedCalls->entries) {
        PushedCall& record = entry.second;
        if (record.state != PushedCallState::Reported) continue;
        if (Call::Base* call = findCall(record)) {
            // The binary search needs the list sorted by the order of PushCallId. An id listed
            // without tags also matches a record that has them.
            if (std::binary_search(listed.begin(), listed.end(), record.id)) call->cancelAsMissed();
            else call->cancelAsAnsweredElsewhere();
        } else {
            debug("Cancelling reported call that is not in the repo yet\n");
        }
        // The record ends even when no call object was found. It then no longer counts as
        // unfinished, and a later INVITE does not bring it back to Reported.
        record.state = PushedCallState::Completed;
    }
}

void AgentWithPush::cancelListedCalls(const krel::array<PushCallId>& ids, std::int32_t reason) {
    for (const PushCallId& id : ids) {
        // The search runs in the repository, so these ids, unlike those of cancelReportedCalls,
        // may come in any order. Unknown ids and records not in the Reported state are passed
        // over, so a connected call is not touched.
        auto* entry = _pushedCalls->find(id);
        if (!entry || entry->second.state != PushedCallState::Reported) continue;
        if (Call::Base* call = findCall(entry->second)) {
            if (reason == 0) call->cancelAsMissed();
            else call->cancelAsAnsweredElsewhere();
        } else {
            debug("Cancelling reported call that is not in the repo yet\n");
        }
        entry->second.state = PushedCallState::Completed;
    }
}

void AgentWithPush::failCalls() {
    for (auto& entry : _pushedCalls->entries) {
        PushedCall& record = entry.second;
        Call::Base* call = findCall(record);
        switch (record.state) {
        case PushedCallState::Collected:
            if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
                s.message("AgentWithPush::failCalls: failing call %{}\n", record.id.text());
            // There is no call object to end here. The new state is enough: readIncomingCall looks
            // for Collected records and will not hand this one over.
            record.state = PushedCallState::Failed;
            break;
        case PushedCallState::Reported:
            if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
                s.message("AgentWithPush::failCalls: failing reported call %{}\n", record.id.text());
            // Without an INVITE there is no SIP call to hang up, so the placeholder ends as
            // missed. A connected call, below, is hung up with a reason instead.
            if (call && call->asSipPushed()) call->cancelAsMissed();
            record.state = PushedCallState::Failed;
            break;
        case PushedCallState::Connected:
            if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
                s.message("AgentWithPush::failCalls: failing connected call %{}\n", record.id.text());
            if (call) call->hangup("tunnel lost");
            record.state = PushedCallState::Failed;
            break;
        case PushedCallState::Failed:
        case PushedCallState::Completed:
            break;
        }
    }
}

void AgentWithPush::failReportedCalls() {
    for (auto& entry : _pushedCalls->entries) {
        PushedCall& record = entry.second;
        // Narrower than failCalls: Collected records can still be read by the application and
        // Connected calls go on; only placeholders without an INVITE are given up.
        if (record.state != PushedCallState::Reported) continue;
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentWithPush::failCalls: failing reported call %{}\n", record.id.text());
        Call::Base* call = findCall(record);
        if (call && call->asSipPushed()) call->cancelAsMissed();
        record.state = PushedCallState::Failed;
    }
}

// ---- the periodic clean-up

void AgentWithPush::purgeCalls(std::int64_t now) {
    auto& entries = _pushedCalls->entries;
    bool purged = false;
    // Runs from the end because erase closes the gap. Removing index 1 of 3 moves the last entry
    // to 1, but that one has already been checked and index 0 is next.
    for (std::int32_t i = entries.size() - 1; i >= 0; --i) {
        PushedCall& record = entries[i].second;
        // Reported counts as finished here: a placeholder whose INVITE has not come in time is
        // hung up below with "timeout". Collected and Connected records are kept whatever their
        // age.
        const bool finished = record.state == PushedCallState::Reported || record.state == PushedCallState::Failed ||
                              record.state == PushedCallState::Completed;
        if (!finished || now - record.created <= purgeAgeSeconds) continue;
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentWithPush::purgeCalls: purging call %{}\n", record.id.text());
        if (Call::Base* call = findCall(record)) call->hangup("timeout");
        entries.erase(i, 1);
        purged = true;
    }
    if (purged) logDump("%{}");
}

void AgentWithPush::purge() {
    const std::int64_t now = nowSeconds();
    purgeCalls(now);

    PushedMessageRepository& messages = *_pushedMessages;
    // Either the wait has timed out, or a message has come and the settling time is over. The
    // second test does not ask for a running collection, so a message that came outside one has
    // its flag cleared here too.
    if ((messages.collecting && now - messages.collectStart > collectTimeoutSeconds) ||
        (messages.messageArrived && now - messages.collectStart > collectSettleSeconds)) {
        debug("AgentWithPush::purgePelsoMessages: purging\n");
        messages.setCollecting(false);
    }

    for (auto& entry : _pushedCalls->entries) {
        PushedCall& record = entry.second;
        if (record.state != PushedCallState::Connected) continue;
        Call::Base* call = findCall(record);
        // A connected call tells this feature nothing when it ends, so its state is checked here.
        // As purgeCalls has already run, the record is erased by a later purge at the earliest, if
        // it is old enough.
        if (!call || Call::isTerminalState(call->state())) record.state = PushedCallState::Completed;
    }
}

bool AgentWithPush::hasUnfinishedCalls() const { return unfinishedCallCount() > 0; }

// Counts Collected, Reported and Connected records. With a shared repository the result covers the
// calls of the other features as well.
std::int32_t AgentWithPush::unfinishedCallCount() const {
    std::int32_t count = 0;
    for (const auto& entry : _pushedCalls->entries)
        if (entry.second.state != PushedCallState::Failed && entry.second.state != PushedCallState::Completed) ++count;
    return count;
}

// ---- messages

AgentWithPush::CollectHandle AgentWithPush::collectPendingMessages(CollectCompletion completion) {
    auto record = krel::make_shared<CollectMessagesSharedData>();
    record->owner = this;
    record->completion = std::move(completion);
    record->requestId = ++nextRequestId;
    record->repository = _pushedMessages;
    debug("AgentWithPush::collectPendingMessages\n");
    // Starts or restarts the waiting time before the request joins the list. Passing false here
    // would instead complete the requests already waiting.
    _pushedMessages->setCollecting(true);
    auto& list = _pushedMessages->pending;
    auto at = std::lower_bound(list.begin(), list.end(), record->requestId,
                               [](const auto& entry, std::int32_t id) { return entry.first < id; });
    list.insert(static_cast<std::int32_t>(at - list.begin()),
                std::pair<std::int32_t, krel::shared_ptr<CollectMessagesSharedData>>(record->requestId, record));
    // The caller has to keep the handle as long as it wants the result: releasing it drops the
    // completion. The record itself then stays in the list, since this handle does not cancel on
    // release, and is later completed without a call.
    return CollectHandle(std::move(record));
}

} // namespace Registrator
