// The diriziv repository of an SDK whose registration agents do not publish their SIP phones yet: no
// account has a diriziv, and the belt never delivers.
#pragma once

#include "krel_belts.h"
#include "shared/Diriziv/DirizivRepoService.h"

namespace Rurezizer::Diriziv {

class DirizivRepoServiceImpl_Empty final : public DirizivRepoService {
public:
    // Adds the definition (interface DirizivRepoService) to a ContextBound bundle.
    static void registerService(krel::service_collection& bundle);

    krel::belts::belt<AccountWithDirizivState> accountStates() const override { return _states.as_belt(); }
    AccountWithDirizivState lookup(const krel::string& accountId) const override {
        return AccountWithDirizivState{accountId, {}, Registrator::State::Type::None};
    }

private:
    krel::belts::producer<AccountWithDirizivState> _states;
};

} // namespace Rurezizer::Diriziv
