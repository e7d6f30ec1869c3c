// The incoming-call policy of the context: one pass over do-not-disturb, the account's
// incoming-calls mode, call waiting and the limit of concurrent calls. It keeps no state; every
// service is taken when a call comes, and a service that cannot be reached takes its rule out of
// the decision instead of refusing calls (a phone that rejects everything because a service is
// missing is worse than one that rings once too often).

#include "shared/SoftphoneContext.h"

#include <utility>

#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Instance.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>

namespace Rurezizer {

void Context::onIncomingCallEvent(EventHistory::EventPointer<EventHistory::CallEvent> event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!event || !_callHandler)
        return;
    const krel::shared_ptr<Call::Repository> calls = SdkServiceHolder::get<Call::Repository>().lock();
    Call::Base* call = calls ? calls->getCall(event) : nullptr;
    if (!call)
        return;
    _callHandler->onIncomingCall(*call, [event](bool notifyUser) {
        event->setAttribute("notifyUser", notifyUser ? "1" : "0");
        // The application learns of the call once the decision is on the event, so that what it
        // shows (or answers at once) follows the policy.
        if (Instance* facade = Rurezizer::instance())
            if (Observer* observer = facade->observer())
                observer->onNewEvent(EventHistory::Event::Pointer(event.get()));
    });
}

bool Context::hasNoActiveCalls() {
    const krel::shared_ptr<Call::Repository> calls = SdkServiceHolder::get<Call::Repository>().lock();
    return !calls || Call::activeCallCount(*calls) == 0;
}

bool Context::isIdle() {
    const krel::shared_ptr<Call::Repository> calls = SdkServiceHolder::get<Call::Repository>().lock();
    if (!calls)
        return true;
    const krel::array<Call::Repository::Listed> listed = calls->listCalls();
    return std::none_of(listed.begin(), listed.end(),
                        [](const Call::Repository::Listed& call) { return !Call::isTerminalState(call.state); });
}

namespace {

krel::string_ref childText(const krel::xml::tree& root, krel::string_ref name) {
    const std::int32_t index = root.find_node_index(name);
    return index < 0 ? krel::string_ref() : krel::string_ref(root.nodes[index].data.view());
}

bool isGsm(const krel::xml::tree& account) {
    return account.attributes.value_of("type").view() == krel::string_ref("gsm");
}

} // namespace

Call::RejectReason Context::screenIncomingCall(EventHistory::EventPointer<EventHistory::Event> event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    using Reason = Call::RejectReason;
    // File transfers ask too; no rule here is about them.
    if (!event || event->eventType != EventHistory::EventType::Call)
        return Reason();

    if (const auto dnd = SdkServiceHolder::get<Dnd::Service>().lock()) {
        // The plans are written in local wall-clock time.
        const DndWeekTime now = DndWeekTime::fromTime(krel::time::local_now_seconds_since_2001().value);
        const Dnd::CheckResult verdict = dnd->checkIncomingEvent(now, event);
        switch (verdict) {
        case Dnd::CheckResult::Skipped:
        case Dnd::CheckResult::Passed:
            if (auto s = sdkLogScope.log_debug(KREL_LOCATION))
                s.message(Dnd::checkResultText(verdict));
            break;
        case Dnd::CheckResult::ImmediateDnd:
        case Dnd::CheckResult::DndRules:
        case Dnd::CheckResult::GlobalDndRule:
            if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
                s.message("rejecting incoming call: %{}", Dnd::checkResultText(verdict));
                s.add_field("accountId", event->accountId);
            }
            return Reason(krel::string(Dnd::checkResultText(verdict)), Reason::Type::Dnd());
        }
    }

    std::int32_t limit = 0;
    IncomingCallsMode applicationMode{1}; // the preference's default, "push"
    if (const auto keysService = _sharedKeysService.lock()) {
        const PreferenceKeys::LibtessaraSharedKeys& keys = keysService->keys();
        // A negative maximum means nothing sensible; read as a limit it would refuse every call.
        limit = std::max(keys.maxNumberOfConcurrentCalls.getCurrentValue(), 0);
        if (limit == 0 && !keys.isBusiness.getCurrentValue())
            limit = 1;
        applicationMode = keys.icm.getCurrentValue();
    } else {
        limit = 1;
    }
    std::int32_t active = 0;
    if (const auto calls = SdkServiceHolder::get<Call::Repository>().lock())
        active = Call::activeCallCount(*calls);

    const auto accounts = SdkServiceHolder::get<Account::AccountService>().lock();
    // Read where it is stored when the service keeps it (nothing here changes the accounts before the
    // last read); a copy only from a service that keeps none.
    krel::shared_ptr<const Account::Xml> copy;
    const Account::Xml* settings = nullptr;
    if (accounts) {
        const Account::AccountSelector selector(std::in_place_type<krel::string>, event->accountId);
        settings = std::as_const(*accounts).getAccount(selector);
        if (!settings) {
            copy = accounts->getAccountSettings(selector);
            settings = copy.get();
        }
    }
    if (settings) {
        const krel::xml::tree& account = settings->root();
        // Exactly "0": the settings have always written the switch that way.
        const bool callWaitingDisabled = childText(account, "callWaiting") == krel::string_ref("0");
        // A cellular account rings through the phone's own network, whatever the mode says.
        if (!isGsm(account) &&
            Registrator::Account::fromSettings(account, applicationMode).incomingCallsMode().value == 3) {
            if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
                s.message("rejecting incoming call because incoming calls are disabled");
                s.add_field("accountId", event->accountId);
            }
            return Reason(Reason::incomingCallsDisabled, krel::string(krel::string_ref("incoming calls are disabled")));
        }
        if (callWaitingDisabled && active >= 1) {
            if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
                s.message("rejecting incoming call as call waiting disabled");
                s.add_field("accountId", event->accountId);
            }
            return Reason(Reason::reject, krel::string(krel::string_ref("call waiting disabled")));
        }
    }

    if (limit != 0 && active >= limit) {
        if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
            s.message("rejecting incoming call because the limit of concurrent calls has been reached");
            s.add_field("maxCalls", limit);
            s.add_field("concurrentCalls", active);
        }
        return Reason(Reason::reject, krel::string(krel::string_ref("limit of concurrent calls has been reached")));
    }
    return Reason();
}

} // namespace Rurezizer
