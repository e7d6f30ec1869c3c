/*
 * Builds the client that uploads incident entries, once the preferences, the DSN and a network
 * communicator are all at hand. Its services are held weakly and locked only while
 * createIncidentReporter runs, so one that has gone ends or thins out the set-up instead of being
 * kept alive. Afterwards each entry passes the scope filter and then the client's hook, which
 * sends it through the masking sink into MaskedCopy and takes it out again for upload.
 */
#include "shared/IncidentReporter/Impl/IncidentReporterServiceImpl.h"

#include "krel_incident.h"
#include "krel_string.h"

#include "shared/IncidentReporter/IncidentReport.h"
#include "shared/Net/NetworkService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <limits>

namespace Rurezizer::IncidentReporter {

// The end of the masking chain: keeps the masked copy for the hook to hand on.
class IncidentReporterServiceImpl::MaskedCopy final : public Logs::LogSink {
public:
    // Holds one entry at a time: a second write before the hook collects the first replaces it.
    void write(Logs::entry_ptr e) override { last = std::move(e); }
    Logs::entry_ptr last;
};

namespace {

// Climbs from the given scope to its root, so a scope nested under incidentScope counts as well.
// Scopes are compared by address, not by name; a null scope gives false.
bool inIncidentScope(const krel::incident::scope* s) noexcept {
    for (; s; s = s->parent())
        if (s == &incidentScope)
            return true;
    return false;
}

} // namespace

// The sink is built around _masked, so _masked has to stay declared before _masking: members are
// initialised in declaration order, not in the order of this list.
IncidentReporterServiceImpl::IncidentReporterServiceImpl()
    : _masked(krel::make_shared<MaskedCopy>()),
      _masking(krel::make_shared<Logs::Sinks::SecretsMaskingLogSink>(Logs::LogSinkPtr(_masked))) {}

// The client's hook holds plain pointers to both masking objects, so the client must go while they
// still exist.
IncidentReporterServiceImpl::~IncidentReporterServiceImpl() {
    _reporter.reset();
}

void IncidentReporterServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<IncidentReporterServiceImpl, IncidentReporterService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<IncidentReporterServiceImpl>());
        }));
}

void IncidentReporterServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _keys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
    _runtime = resolver->resolve<Runtime::RuntimeInfoService>();
    _network = resolver->resolve<Net::NetworkService>();
}

void IncidentReporterServiceImpl::createIncidentReporter() {
    // Only a finished client sets _reporter. A call that left early, for want of loaded keys, a
    // DSN or a communicator, can therefore be repeated later and still succeed.
    if (_reporter)
        return;
    const auto keys = _keys.lock();
    if (!keys || !keys->isLoaded())
        return;
    const krel::string dsnText = keys->keys().sentryDsn.getCurrentValue();
    if (dsnText.empty())
        return;

    krel::network::sentry_client::config config;
    // Listed before anything can log them: the DSN embeds the project's key, and its secret key
    // would authorise anyone to post as this program.
    Security::SensitiveFieldsServiceImpl::instance().add(dsnText.view());
    // The key's parts are listed beside the whole DSN because either may turn up alone in a logged
    // text. A DSN that does not parse is only warned about: the method carries on and still
    // creates the client, so a non-null reporter() does not prove that the DSN was readable.
    if (config.key.parse(dsnText.view())) {
        Security::SensitiveFieldsServiceImpl::instance().add(config.key.secret_key.view());
        Security::SensitiveFieldsServiceImpl::instance().add(config.key.public_key.view());
    } else if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Rurezizer::IncidentReporter::IncidentReporterServiceImpl::createIncidentReporter\n"
                  "The Sentry DSN cannot be read; incidents are not uploaded");
    }
    // Optional, unlike the network below: without the runtime service the platform and release
    // keep the config's defaults.
    if (const auto runtime = _runtime.lock()) {
        config.platform = runtime->getPlatformName();
        krel::format(config.release, "%{}", static_cast<std::uint32_t>(runtime->getBuildNumber()));
    }

    const auto network = _network.lock();
    krel::network::communicator2* communicator = network ? network->communicator() : nullptr;
    if (!communicator) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Rurezizer::IncidentReporter::IncidentReporterServiceImpl::createIncidentReporter\n"
                      "No network service; incidents are not uploaded");
        return;
    }

    // Only the incident scope; every other statement is closed to this filter at no cost.
    auto filter = krel::make_shared<krel::incident::filter_function>(
        krel::incident::lowest_levels([](const krel::incident::scope& s) {
            // These are thresholds: the smallest value lets incident entries of every level
            // through, the largest shuts out the levels of other scopes.
            return inIncidentScope(&s) ? std::numeric_limits<std::int32_t>::min()
                                       : std::numeric_limits<std::int32_t>::max();
        }),
        [](const krel::incident::filter_input& in) {
            return inIncidentScope(in.scope) ? krel::incident::filter_result::deliver
                                             : krel::incident::filter_result::none;
        });
    MaskedCopy* masked = _masked.get();
    Logs::Sinks::SecretsMaskingLogSink* masking = _masking.get();
    _reporter = std::make_unique<krel::network::sentry_client>(
        *communicator, config, krel::incident::filter(std::move(filter)),
        [masked, masking](krel::shared_ptr<const krel::incident::entry> e) {
            masking->write(std::move(e));
            // Emptying the slot keeps no entry alive between uploads and prevents an earlier entry
            // from being returned if the sink passes nothing on.
            return std::exchange(masked->last, {});
        });
}

} // namespace Rurezizer::IncidentReporter
