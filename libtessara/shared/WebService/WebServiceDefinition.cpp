#include "shared/WebService/WebServiceDefinition.h"

namespace Rurezizer::WebService {

const AuthType& defaultAuthType() {
    // Never destroyed: a key set torn down by an exit-time destructor may still format it.
    static const AuthType* const value = new AuthType(AuthType::defaultAuth());
    return *value;
}

} // namespace Rurezizer::WebService
