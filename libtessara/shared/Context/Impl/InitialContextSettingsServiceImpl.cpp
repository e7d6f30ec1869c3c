/*
 * Answers with fixed neutral values and keeps no state, so the order and number of calls make no
 * difference.
 */
#include "shared/Context/Impl/InitialContextSettingsServiceImpl.h"

namespace Rurezizer::InitialContext {

SettingsServiceImpl::SettingsServiceImpl() = default;
SettingsServiceImpl::~SettingsServiceImpl() = default;

void SettingsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SettingsServiceImpl, SettingsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SettingsServiceImpl>()); }));
}

krel::optional<krel::string> SettingsServiceImpl::userAgentOverride() {
    return {};
}

// The parameter has no name because the document is not read: any settings are accepted and
// dropped without an error.
void SettingsServiceImpl::applyInitialSettings(const krel::xml::tree&) {}

bool SettingsServiceImpl::useGlobalCookieJar() {
    return false;
}

} // namespace Rurezizer::InitialContext
