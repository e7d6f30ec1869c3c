// The shared editions' age verification: the user confirms once ("oneTime").
#pragma once

#include "gui/shared/AgeVerification/AgeVerificationService.h"

namespace Rurezizer::AgeVerification {

class AgeVerificationServiceImpl final : public AgeVerificationService {
public:
    static void registerService(krel::service_collection& bundle);

    // AgeVerificationService
    krel::string defaultStrategy() const override;
};

} // namespace Rurezizer::AgeVerification
