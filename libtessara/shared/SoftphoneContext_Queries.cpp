#include "shared/SoftphoneContext.h"

#include <utility>

#include "shared/Balance/BalanceRecord.h"
#include "shared/Rate/RateChecker.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"
#include "shared/Registrator/RegistratorAgents.h"

namespace Rurezizer {

const Balance::Record& Context::balanceForAccount(krel::string_ref accountId) {
    if (Registrator::Agents* agents = _registratorAgents.get())
        if (Registrator::AgentBase* agent = agents->agentById(accountId))
            if (const Registrator::AgentWithBalance* feature = std::as_const(*agent).balanceFeature())
                return feature->getBalance();
    return Balance::emptyRecord();
}

std::unique_ptr<Rate::Checker> Context::checkCallRate(krel::string_ref accountId, krel::string_ref number,
                                                      krel::callback<void(const Rate::Record&)> callback) {
    Registrator::Agents* agents = _registratorAgents.get();
    Registrator::AgentBase* agent = agents ? agents->agentById(accountId) : nullptr;
    if (!agent)
        return nullptr;
    std::unique_ptr<Rate::Checker> checker = Rate::makeChecker(agent->getAccount());
    if (!checker || !checker->start(number, std::move(callback)))
        return nullptr;
    return checker;
}

} // namespace Rurezizer
