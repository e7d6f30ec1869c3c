// The relay client of the hand-off feature: kept serving the agent's account, given the push tokens,
// its notices turned into the collection's hooks, its missed and pending calls handed out, and the
// push tests and incoming-call requests the collection routes to the account.
#include "shared/Registrator/RegistratorAgentWithPelso.h"

#include "krel_error.h"
#include "krel_peer_address.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

// The text is passed as an argument to a fixed format, so placeholder characters inside it are not
// interpreted.
void debug(const char* text) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("%{}", text);
}

// Seconds between the start of 1970 and the start of 2001, subtracted from a Unix time to get an
// event timestamp: 978307260 becomes 60.
constexpr std::int64_t unixToSince2001 = 978307200;

krel::string selectorOf(const Account& account) {
    return krel::string(AccountValues::keyText(account.document(), "selector"));
}

// Compares tokens position by position, so {x, y} and {y, x} differ. The loop runs to the size of
// `a` and indexes `b` with it, so both sets must hold the same number of tokens.
bool sameFirstList(const Rurezizer::PushToken::DataSet& a, const Rurezizer::PushToken::DataSet& b) {
    for (std::size_t i = 0; i < a.tokens.size(); ++i)
        if (a.tokens[i].view() != b.tokens[i].view())
            return false;
    return true;
}

} // namespace

// A configured factory wins outright, and its result is returned even when null. Without one, a
// relay needs a current communicator. A null result is a normal outcome that updatePelsoAgent
// handles by staying without a relay.
std::unique_ptr<AgentWithPelso::RelayClient> AgentWithPelso::makeRelay() {
    const Account& account = _agent.getAccount();
    if (_relayFactory)
        return _relayFactory(account, currentNetworkType());
    krel::network::communicator2* communicator = Rurezizer::Context::currentCommunicator();
    if (!communicator)
        return nullptr;
    return std::make_unique<RelayClient>(*communicator, account, currentNetworkType());
}

// Brings the relay in line with the agent's account by the cheapest way: nothing for an unchanged
// account, an update in place when the relay accepts it, otherwise a rebuild. The routed requests
// below call this first, so repeated calls must stay harmless.
void AgentWithPelso::updatePelsoAgent() {
    const Account& account = _agent.getAccount();
    if (_relay) {
        debug("AgentWithPelso::updatePelsoAgent() - updating account\n");
        if (_relay->account().isSameAs(account)) {
            debug("AgentWithPelso::updatePelsoAgent() - same accounts, update not needed\n");
            return;
        }
        // These two steps run while the relay still holds the old account, before updateAccount
        // swaps it.
        _delivery->accountReplaced();
        _relay->cancelPendingRequests(false);
        if (_relay->updateAccount(account))
            return;
        debug("AgentWithPelso::updatePelsoAgent() - initialize needed, selector changed??\n");
    }
    // Reached with no relay, or with one whose updateAccount returned false. The old relay is
    // destroyed before its successor is made, so the two never exist side by side. If makeRelay
    // gives null, `_relay` stays empty and the next call tries again.
    _delivery->reset();
    _relay.reset();
    _relay = makeRelay();
    if (!_relay)
        return;
    // The slots are filled before the tokens are handed over, so a notice raised by that step
    // already finds its handler. The tokens are the ones onPushTokensChanged kept, possibly from
    // before any relay existed.
    fillNoticeSlots();
    _relay->onRegPostResult = [this](bool ok) { onRelayStatus(ok); };
    configurePushTokens(_pushTokens);
}

// The names cross here: the relay's onIncomingCalls leads to the missed-calls notice, and its
// onPendingCalls to the incoming-calls notice. The take methods follow the same pairing, reading
// incomingCalls for missed calls and pendingCalls for ringing ones. Each handler puts a fresh
// message into its own slot, so one filling is counted on for one delivery only.
void AgentWithPelso::fillNoticeSlots() {
    _relay->onIncomingCalls = krel::make_message([this] { onMissedCallsNotice(); });
    _relay->onPendingCalls = krel::make_message([this] { onIncomingCallsNotice(); });
    _relay->onClockOffsetChanged = krel::make_message([this] { onClockOffsetNotice(); });
    _relay->onPendingTextMessages = krel::make_message([this] { onPendingMessagesNotice(); });
    _relay->onRegistrationFailure.reset(new ErrorMsg([this](const krel::string& text) { onPelsoMessage(text); }));
}

void AgentWithPelso::onPushTokensChanged(const Rurezizer::PushToken::DataSet& tokens) {
    // Only the first list (the tokens) decides whether the relay must hear a new report: the
    // application ids change nothing the relay registers.
    const bool unchanged = sameFirstList(_pushTokens, tokens);
    // Stored after the comparison, which would otherwise compare the new set with itself, and
    // before the relay check, so that a relay made later still gets these tokens.
    _pushTokens = tokens;
    if (!_relay)
        return;
    // Runs even when the tokens are unchanged, because the application ids may differ and the
    // relay must hold the current ones.
    configurePushTokens(tokens);
    if (unchanged)
        return;
    if (_relay->aboutToRegisterPending()) {
        debug("AboutToRegister pending - skipping report registration state\n");
        return;
    }
    // An older report still waiting is dropped first, so the report made next is the one that
    // carries the new tokens.
    _delivery->cancelPendingReport();
    reportCurrentState();
}

void AgentWithPelso::configurePushTokens(const Rurezizer::PushToken::DataSet& tokens) {
    if (!_relay)
        return;
    Rurezizer::PushNotificationProcessor::PushTokenData data;
    // A local account gets the fixed text in place of tokens and application ids alike, so the
    // device's real values are not handed to its relay.
    const bool local = _agent.getAccount().isLocalPelso();
    // Exactly two entries are read from each list, so both lists must hold at least two.
    for (std::size_t i = 0; i < 2; ++i) {
        data.deviceTokens[i] = local ? krel::string("LOCALPELSO") : tokens.tokens[i];
        data.appIds[i] = local ? krel::string("LOCALPELSO") : tokens.appIds[i];
    }
    _relay->setPushCredentials(data, krel::string_ref());
}

// ---- notices

void AgentWithPelso::onMissedCallsNotice() {
    if (!_relay)
        return;
    // The hook may lead back into updatePelsoAgent and replace or drop the relay, which is why
    // `_relay` is tested again before the slot is refilled. The other three notices without text
    // follow the same pattern.
    if (_missedCallsNotice)
        _missedCallsNotice(selectorOf(_agent.getAccount()));
    if (_relay)
        _relay->onIncomingCalls = krel::make_message([this] { onMissedCallsNotice(); });
}

void AgentWithPelso::onIncomingCallsNotice() {
    if (!_relay)
        return;
    if (_incomingCallsNotice)
        _incomingCallsNotice(selectorOf(_agent.getAccount()));
    // Refills the slot this handler was called from. Without it, later pending calls would raise
    // no notice.
    if (_relay)
        _relay->onPendingCalls = krel::make_message([this] { onIncomingCallsNotice(); });
}

void AgentWithPelso::onClockOffsetNotice() {
    if (!_relay)
        return;
    if (_clockOffsetNotice)
        _clockOffsetNotice(selectorOf(_agent.getAccount()));
    if (_relay)
        _relay->onClockOffsetChanged = krel::make_message([this] { onClockOffsetNotice(); });
}

void AgentWithPelso::onPendingMessagesNotice() {
    if (!_relay)
        return;
    if (_pendingMessagesNotice)
        _pendingMessagesNotice(selectorOf(_agent.getAccount()));
    if (_relay)
        _relay->onPendingTextMessages = krel::make_message([this] { onPendingMessagesNotice(); });
}

void AgentWithPelso::onPelsoMessage(const krel::string& text) {
    // Refilled first here, unlike in the other notices, so that the early return for accounts
    // without pushDebug does not leave the slot empty.
    if (_relay)
        _relay->onRegistrationFailure.reset(new ErrorMsg([this](const krel::string& t) { onPelsoMessage(t); }));
    // The relay's texts are diagnostics: they reach the user only for accounts that ask for them.
    if (!_agent.getAccount().pushDebug)
        return;
    krel::error error;
    error.origin = krel::string("AgentWithPelso");
    error.code = 1;
    error.summary = krel::string("PELSO message");
    error.details = text;
    _agent.raiseRegistrationError(error);
}

// The result is ignored: success and failure alike lead to a new state report, but only while the
// agent is not locally registered.
void AgentWithPelso::onRelayStatus(bool) {
    if (!_locallyRegistered)
        reportCurrentState();
}

// ---- calls the relay holds

Rurezizer::EventHistory::CallEvent::Pointer AgentWithPelso::takeMissedCallEvent() {
    // Hands out one record per call, from the front of the list, so a caller drains it by
    // repeating. An empty pointer means no relay, no record, or an event that could not be
    // created.
    if (!_relay || _relay->incomingCalls.empty())
        return {};
    // Copied because the entry is erased at once. The record is therefore gone from the relay even
    // if creating the event fails below.
    const Rurezizer::Pelso::CallInfo record = _relay->incomingCalls[0];
    _relay->incomingCalls.erase(0, 1);
    const Account& account = _agent.getAccount();

    Rurezizer::EventHistory::IncomingSipCall caller;
    caller.remoteParty.scheme = krel::string("sip");
    caller.remoteParty.user = record.userName;
    caller.remoteParty.hostPort = record.domain;
    caller.remoteParty.displayName = record.userDisplayName;
    using Rurezizer::EventHistory::CallEvent;
    CallEvent::Pointer event = Rurezizer::EventHistory::createIncomingSipCallEvent(account.id(), caller);
    if (!event)
        return {};
    event->direction = Rurezizer::EventHistory::DirectionIncoming;
    // A kind not listed in the switch keeps the result 0.
    std::int32_t callResult = 0;
    switch (record.kind) {
    case Rurezizer::Pelso::CallInfo::Missed: callResult = 2; break;
    case Rurezizer::Pelso::CallInfo::AnsweredElsewhere: callResult = 1024; break;
    case Rurezizer::Pelso::CallInfo::RejectedByDnd: callResult = 4; break;
    default: break;
    }
    Rurezizer::EventHistory::setCallResult(*event, callResult);
    // The attribute keeps the relay's own timestamp text, while the event's timestamp below is
    // converted to local time.
    event->setAttribute(CallEvent::pelsoTimestampKey, record.timestamp);
    event->setAttribute(CallEvent::pushCallIdKey,
                        PushCallId::fromPushedText(record.callId.view(), account.useDialogId).text());
    event->setAttribute(CallEvent::callDurationKey, krel::string("0"));
    // The relay's time is first corrected to the local clock, then moved to the 2001 epoch: a
    // local time of 1000000000 gives 21692800.
    const std::int64_t unixSeconds = _relay->toLocalTime(RelayClient::parseNumber(record.timestamp.view()));
    event->timestamp = static_cast<double>(unixSeconds - unixToSince2001);
    return event;
}

std::int32_t AgentWithPelso::pendingIncomingCallCount() const {
    return _relay ? static_cast<std::int32_t>(_relay->pendingCalls.size()) : 0;
}

// Gives a default-constructed value when nothing is pending, so callers should check
// pendingIncomingCallCount first.
AgentWithPelso::PendingIncomingCall AgentWithPelso::takePendingIncomingCall() {
    if (!_relay || _relay->pendingCalls.empty())
        return {};
    const Rurezizer::Pelso::CallInfo record = _relay->pendingCalls[0].call;
    _relay->pendingCalls.erase(0, 1);
    krel::string address(record.userName);
    address.append("@");
    address.append(record.domain.view());
    const krel::generic_peer_address parsed = krel::generic_peer_address::parse(std::move(address));
    PendingIncomingCall out;
    out.addressKind = parsed.kind;
    out.address = parsed.text;
    out.displayName = record.userDisplayName;
    out.media = record.media;
    out.callId = record.callId;
    // This stays the relay's number, without the toLocalTime step used for missed calls.
    out.timestamp = RelayClient::parseNumber(record.timestamp.view());
    return out;
}

// ---- requests the collection routes to the account

void AgentWithPelso::wantIncomingCall(krel::string_ref pushedId) {
    // Makes or refreshes the relay on demand, so the request goes out under the current account.
    // With no relay possible, it is silently dropped.
    updatePelsoAgent();
    if (_relay)
        (void)_relay->aboutToWantIncomingCall(pushedId);
}

krel::auto_ptr<Rurezizer::CancelableHandle> AgentWithPelso::reportPushTest(krel::string_ref text,
                                                                          RelayClient::PushCompletion completion) {
    // When no relay can be made, the returned handle is empty and the completion is not called.
    updatePelsoAgent();
    if (!_relay)
        return {};
    return _relay->reportPushTest(text, std::move(completion));
}

// Returns true when an answer is on its way, including the early refusals 1 (no push mode) and 2
// (no token), which arrive through the callback.
bool AgentWithPelso::startPushTest(std::int32_t expires, PushTestCallback completion, std::int32_t kind) {
    const krel::string accountId = _agent.getAccount().id();
    // Early answers are posted, so the callback does not run inside startPushTest. The account id
    // is copied now, so the answer names the account the test was started for.
    auto later = [this, accountId](PushTestCallback done, unsigned char result) {
        _source.post(krel::make_message([done = std::move(done), accountId, result] {
            if (done)
                done(accountId, result);
        }));
    };
    if (!pushMode()) {
        later(std::move(completion), 1);
        return true;
    }
    updatePelsoAgent();
    // The test needs the second token. A local account passes without one, since
    // configurePushTokens gives its relay a fixed text instead.
    if (_pushTokens.tokens[1].empty() && !_agent.getAccount().isLocalPelso()) {
        later(std::move(completion), 2);
        return true;
    }
    // Kept before pushTest is called, so an answer given during that call already finds it.
    _pushTestResult = std::move(completion);
    if (!_relay)
        return false;
    return _relay->pushTest(expires, [this](RelayClient::PelsoPushTestResult r) { onPushTestResult(r); }, kind);
}

void AgentWithPelso::onPushTestResult(RelayClient::PelsoPushTestResult result) {
    if (!_pushTestResult)
        return;
    // Relay result 1 becomes 0, 4 becomes 3 and everything else 4. The values 1 and 2 are left to
    // startPushTest's own refusals, so a callback can tell the two sources apart.
    const unsigned char mapped = result.result == 1 ? 0 : result.result == 4 ? 3 : 4;
    // A copy: the callback may start the next test, which replaces the kept one.
    PushTestCallback done = _pushTestResult;
    done(_agent.getAccount().id(), mapped);
}

} // namespace Registrator
