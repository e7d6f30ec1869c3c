// The desktop's call service beside an SDK that a test starts with the SDK's own modules alone: the
// screens start and act on calls through it. Registered before the SDK starts, in the test's process.
#pragma once

#include "Services/Call/Impl/CallManagerServiceImpl.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/Module.h"

namespace call_service_test {

class CallServiceModule final : public Rurezizer::Modules::Module {
    class Registrar final : public Rurezizer::Modules::ServiceRegistrar {
    public:
        void registerPlatformContextFreeServices(krel::service_collection& bundle) override {
            Rurezizer::Calls::CallManagerServiceImpl::registerService(bundle);
        }
    };

public:
    krel::array_const_ref<char> name() const override { return "desktop-call-service"; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new Registrar);
    }
};

inline void registerCallService() {
    Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<CallServiceModule>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
}

} // namespace call_service_test
