// The incident reporter. Its upload client takes only the entries of the incident scope, masks every
// one through the secrets-masking sink before it is queued (the same masking the log files get), and
// carries the platform name and the build number. The DSN joins the process's sensitive-fields list
// before the client exists, so that neither the DSN nor its secret key shows in any log; the service
// itself never logs them.
//
// Registration (SDK module, ContextBound stage): under IncidentReporter::IncidentReporterService.
//
// Thread: the SDK's main thread; the upload client runs on the default message loop.
#pragma once

#include "krel_net_sentry_client.h"
#include "krel_service_locator.h"

#include "shared/IncidentReporter/IncidentReporterService.h"
#include "shared/Logs/Sinks/krel_log_sinks.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <memory>

namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::Net {
class NetworkService;
}

namespace Rurezizer::IncidentReporter {

class IncidentReporterServiceImpl final : public IncidentReporterService {
public:
    IncidentReporterServiceImpl();
    ~IncidentReporterServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // IncidentReporterService
    void createIncidentReporter() override;

    // The upload client, or null (diagnostics and tests).
    krel::network::sentry_client* reporter() const noexcept { return _reporter.get(); }

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    class MaskedCopy;

    // The masking the client's hook runs; before the client, which uses it until it goes.
    krel::shared_ptr<MaskedCopy> _masked;
    krel::shared_ptr<Logs::Sinks::SecretsMaskingLogSink> _masking;
    std::unique_ptr<krel::network::sentry_client> _reporter;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _keys;
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtime;
    krel::weak_ptr<Net::NetworkService> _network;
};

} // namespace Rurezizer::IncidentReporter
