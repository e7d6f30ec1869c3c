#include "gui/shared/Provisioning/BasicProvisioning.h"

namespace Rurezizer::Provisioning {

bool BasicProvisioning::startProvisioning(Completion completion) {
    const Completion released = std::move(completion);
    return false;
}

} // namespace Rurezizer::Provisioning
