#include "shared/Reset/Impl/ResetConditionRepositoryImpl.h"

#include <utility>

#include "krel_exception.h"

namespace Rurezizer::Reset {

void ResetConditionRepositoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ResetConditionRepositoryImpl, ResetConditionRepository>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ResetConditionRepositoryImpl>()); }));
}

krel::handle2 ResetConditionRepositoryImpl::addCondition(Condition condition) {
    if (condition.empty())
        krel::throw_general_exception("Reset condition cannot be null", KREL_LOCATION);
    auto held = krel::make_shared<Condition>(std::move(condition));
    mConditions.push_back(krel::weak_ptr<Condition>(held));
    return krel::handle2(held);
}

ResetConditionRepository::Outcome ResetConditionRepositoryImpl::check(const ResetMode& mode) {
    // A snapshot: a condition may register or release conditions while it is asked.
    const krel::array<krel::weak_ptr<Condition>> snapshot(mConditions);
    Outcome outcome = Outcome::success();
    for (const krel::weak_ptr<Condition>& entry : snapshot) {
        if (const krel::shared_ptr<Condition> condition = entry.lock()) {
            Outcome answer = (*condition)(mode);
            if (!answer) {
                outcome = std::move(answer);
                break;
            }
        }
    }
    krel::array<krel::weak_ptr<Condition>> kept;
    for (const krel::weak_ptr<Condition>& entry : mConditions)
        if (!entry.expired())
            kept.push_back(entry);
    mConditions = std::move(kept);
    return outcome;
}

} // namespace Rurezizer::Reset
