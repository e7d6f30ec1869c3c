// The balance feature of an agent: it keeps the account's prepaid balance current by asking the
// checker that the balance-checker factories give for the account, when the account is applied and
// then every "balanceCheckIntervalInSeconds", and tells the collection when the answer changes.
//
// Thread: the main thread's message loop.
#pragma once

#include <memory>

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_string.h"
#include "shared/Balance/BalanceChecker.h"
#include "shared/Balance/BalanceRecord.h"

namespace Registrator {

class Account;
class AgentBase;

class AgentWithBalance {
public:
    // The agent base outlives the feature.
    explicit AgentWithBalance(AgentBase& agent);
    AgentWithBalance(const AgentWithBalance&) = delete;
    AgentWithBalance& operator=(const AgentWithBalance&) = delete;

    // ---- virtual operations
    virtual ~AgentWithBalance();
    // Asks the checker, if there is one; with `reschedule`, arms the next periodic refresh.
    virtual void refresh(bool reschedule);
    virtual const Balance::Record& getBalance() const { return _balance; }

    // After the agent applied an account change: a new balance-check definition (or the first
    // account) gets a newly chosen checker, which is asked at once.
    void applyAccount();
    void onBalance(const krel::string& accountId, const Balance::Record& record);
    void setBalanceCallback(krel::callback<void(const krel::string&)> callback) {
        _balanceCallback = std::move(callback);
    }
    bool hasChecker() const noexcept { return _checker != nullptr; }

private:
    void onAccountChanged(const Account* previous, const Account& next);
    void scheduleRefresh();

    AgentBase& _agent;
    Balance::Record _balance;
    krel::message::source _refreshSource;
    krel::callback<void(const krel::string&)> _balanceCallback;
    std::unique_ptr<Balance::Checker> _checker;
    bool _checkerOutdated = true;
};

} // namespace Registrator
