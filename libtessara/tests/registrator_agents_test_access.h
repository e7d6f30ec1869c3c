#pragma once

// The registration agents' private lists and parts, for the tests that drive one step as the
// collection itself would.

#include <memory>
#include <utility>
#include <vector>

#include "shared/Registrator/RegistratorAgents.h"

namespace Registrator {

struct AgentsTestAccess {
    static std::vector<std::unique_ptr<AgentBase>>& dying(Agents& agents) {
        return agents._sweep._dyingAgents;
    }
    static std::vector<krel::weak_ptr<Agents::CallEventIdCallback>>& callEventRegistry(Agents& agents) {
        return agents._notices.callEventRegistry;
    }
    static void setFileTransferEvent(Agents& agents,
                                     krel::callback<void(Rurezizer::EventHistory::Event::Pointer)> callback) {
        agents._notices.fileTransferEvent = std::move(callback);
    }
    static auto& sweep(Agents& agents) noexcept { return agents._sweep; }
    static auto& background(Agents& agents) noexcept { return agents._background; }
    static auto& cellular(Agents& agents) noexcept { return agents._cellular; }
    static auto& messaging(Agents& agents) noexcept { return agents._messaging; }
};

} // namespace Registrator
