/*
 * Polls a balance checker for one account and passes changed answers on. The account listener only
 * marks the checker outdated; applyAccount(), which reads the account from the agent, then chooses
 * the new one. From there refresh() and scheduleRefresh() keep re-arming each other, and answers
 * arrive in onBalance(), which stores them and calls the callback.
 */
#include "shared/Registrator/RegistratorAgentWithBalance.h"

#include <algorithm>

#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/WebService/Definition.h"

namespace Registrator {

namespace {
// An interval of 0 or less would re-post the refresh with no delay and keep the loop busy asking the
// balance service; one second is the shortest period that still follows a fast-changing balance.
constexpr std::int32_t minimumIntervalSeconds = 1;
} // namespace

AgentWithBalance::AgentWithBalance(AgentBase& agent) : _agent(agent) {
    _agent.addAccountListener(this, [this](const Account* previous, const Account& next, bool) {
        onAccountChanged(previous, next);
    });
}

AgentWithBalance::~AgentWithBalance() {
    _agent.removeAccountListener(this);
    _checker.reset();
    _balanceCallback = {};
    _refreshSource.cancel_all();
}

void AgentWithBalance::onAccountChanged(const Account* previous, const Account& next) {
    if (!previous ||
        !Rurezizer::WebService::webServiceDefinitionEquals(previous->genericBalanceCheck, next.genericBalanceCheck))
        _checkerOutdated = true;
}

void AgentWithBalance::applyAccount() {
    if (!_checkerOutdated)
        return;
    _checker.reset();
    _checker = Balance::chooseChecker(_agent.getAccount());
    scheduleRefresh();
    refresh(true);
    _checkerOutdated = false;
}

void AgentWithBalance::refresh(bool reschedule) {
    if (_checker)
        _checker->check([this](const krel::string& accountId, const Balance::Record& record) {
            onBalance(accountId, record);
        });
    if (reschedule)
        scheduleRefresh();
}

void AgentWithBalance::scheduleRefresh() {
    // At most one refresh stays pending: applyAccount() comes here twice, directly and through
    // refresh(true), and without the cancel each call would start its own chain.
    _refreshSource.cancel_all();
    const std::int32_t seconds = std::max(_agent.getAccount().balanceCheckIntervalInSeconds, minimumIntervalSeconds);
    // 2147483 s gives 2147483000 ms, which fits; 2147484 s would pass INT32_MAX and is held at
    // 2147483647 ms.
    const std::int64_t ms = std::min<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, INT32_MAX);
    _refreshSource.post_delayed(krel::make_message([this] { refresh(true); }), static_cast<std::int32_t>(ms));
}

void AgentWithBalance::onBalance(const krel::string& accountId, const Balance::Record& record) {
    if (record.sameAnswerAs(_balance))
        return;
    _balance = record;
    if (_balanceCallback)
        _balanceCallback(accountId);
}

} // namespace Registrator
