/*
 * Provides the shared default authentication value and the equality test for two definitions. The
 * two share no state.
 */
#include "shared/WebService/WebServiceDefinition.h"
#include "shared/WebService/Definition.h"

namespace Rurezizer::WebService {

const AuthType& defaultAuthType() {
    // Never destroyed: a key set torn down by an exit-time destructor may still format it.
    static const AuthType* const value = new AuthType(AuthType::defaultAuth());
    return *value;
}

} // namespace Rurezizer::WebService

namespace Rurezizer::WebService {

bool webServiceDefinitionEquals(const Definition& a, const Definition& b) noexcept {
    // All fourteen fields take part, so two definitions differing only in the password or the
    // logging level are unequal. A field added to Definition must be added here too, or a change
    // to it goes unnoticed and the agent is not rebuilt.
    return a.url.view() == b.url.view() && a.postData.view() == b.postData.view() &&
           a.contentType.view() == b.contentType.view() && a.customHeaders.view() == b.customHeaders.view() &&
           a.method == b.method && a.timeout == b.timeout && a.authUsername.view() == b.authUsername.view() &&
           a.authPassword.view() == b.authPassword.view() && a.authType.view() == b.authType.view() &&
           a.builtInBody.view() == b.builtInBody.view() && a.logging == b.logging &&
           a.badTokenStatusCode.view() == b.badTokenStatusCode.view() &&
           a.logOutStatusCode.view() == b.logOutStatusCode.view() &&
           a.replacementMissingCode.view() == b.replacementMissingCode.view();
}

} // namespace Rurezizer::WebService
