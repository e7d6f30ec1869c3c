// The reset conditions as a list of weakly held callbacks (the handles own them).
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Reset/ResetConditionRepository.h"

namespace Rurezizer::Reset {

class ResetConditionRepositoryImpl final : public ResetConditionRepository, public virtual krel::service_base {
public:
    static void registerService(krel::service_collection& bundle);

    krel::handle2 addCondition(Condition condition) override;
    Outcome check(const ResetMode& mode) override;

private:
    krel::array<krel::weak_ptr<Condition>> mConditions;
};

} // namespace Rurezizer::Reset
