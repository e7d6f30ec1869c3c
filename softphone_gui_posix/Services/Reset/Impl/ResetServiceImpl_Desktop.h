// The desktop's layers of the SDK's reset service. The cloud layer offers the modes of the cloud
// shared key "resetModes" and withholds "logout" while no cloud user ("globalUsername") is known;
// the desktop layer hands a reset the user asked for to the restart service, which confirms, backs up
// where needed and restarts: "logout" through logoutAndRestart, any other mode through resetAndRestart.
//
// Until the cloud keys exist, "resetModes" reads its default ("reset") and "globalUsername" is empty.
// A "resetModes" text with a word that names no mode offers nothing and is logged at Error.
//
// Registration (desktop module, ContextFree platform slot): ResetServiceImpl_Desktop under ResetService.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/Lifecycle/Necromancer.h"

#include "shared/Reset/Impl/ResetServiceImpl.h"

#include <functional>

namespace Rurezizer::Reset {

class ResetServiceImpl_Pellicor : public ResetServiceImpl {
public:
    struct Keys {
        std::function<krel::string()> resetModes;     // empty: "reset"
        std::function<krel::string()> globalUsername; // empty: no user
    };

    void acquire_dependencies(const krel::service_resolver* resolver) override;
    krel::array<ResetMode> getAvailableResetModes() override;

protected:
    explicit ResetServiceImpl_Pellicor(Keys keys) : _keys(std::move(keys)) {}

    Keys _keys;
};

class ResetServiceImpl_Desktop final : public ResetServiceImpl_Pellicor {
public:
    ResetServiceImpl_Desktop();
    ResetServiceImpl_Desktop(Keys keys, krel::weak_ptr<Lifecycle::Necromancer> necromancer);

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;

protected:
    void performInteractiveReset(const ResetMode& mode, bool ask) override;

private:
    krel::weak_ptr<Lifecycle::Necromancer> _necromancer;
};

} // namespace Rurezizer::Reset
