/*
 * Loads form definition files, congregates and validates them into one cached output, and answers
 * model and page requests from it. The inputs are the baseline files and the overlay groups, kept
 * by source; replacing either drops the cache, and ensureOutput fills it again through
 * buildOutput. acquire_dependencies has to run before services_started, which takes the factory
 * registry and the baseline from the services found there. A failed build leaves the cache empty,
 * so the next request that needs it builds again.
 */
#include "gui/shared/Forms/Impl/FormsServiceImpl.h"

#include "gui/shared/Forms/input/CongregatedOutputValidator.h"
#include "gui/shared/Forms/input/Congregator.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace Forms {

using Input::Congregation::CongregatedPage;
using Input::Congregation::CongregationOutput;

krel::string_ref overlaySourceText(OverlaySource source) noexcept {
    switch (source) {
    case OverlaySource::Provisioning:
        return "Provisioning";
    case OverlaySource::GlobalExternalProvisioning:
        return "GlobalExternalProvisioning";
    }
    // Reached when the enum holds an integer other than the two listed, which a cast such as the
    // one in buildOutput permits.
    return "!!!";
}

namespace {

void warn(const char* message, const char* field = nullptr, krel::string_ref value = {}) {
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        log.message(message);
        if (field)
            log.add_field(field, value);
    }
}

} // namespace

void FormsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<FormsServiceImpl, FormsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FormsServiceImpl>()); }));
}

void FormsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // Stands outside the try, so a failed lookup of this service reaches the caller, while a
    // missing assets service is tolerated.
    _factoryRegistryService = resolver->resolve<FormsFactoryRegistryService>();
    try {
        _assetsService = resolver->resolve<Rurezizer::BundledAssets::BundledAssetsService>();
    } catch (const krel::service_not_found_exception&) {
        // No packaged files: the baseline stays empty.
    }
}

void FormsServiceImpl::services_started() {
    if (const krel::shared_ptr<FormsFactoryRegistryService> registries = _factoryRegistryService.lock())
        _factoryRegistry = registries->createFactoryRegistry();
    // If the assets service was not found, the weak pointer was never set and lock gives null; the
    // baseline then stays as it is.
    const auto assets = _assetsService.lock();
    if (!assets)
        return;
    krel::optional<krel::array<Rurezizer::BundledAssets::FormFile>> files = assets->getFormFiles();
    if (!files)
        return;
    krel::array<InputFile> baseline;
    for (Rurezizer::BundledAssets::FormFile& f : *files)
        baseline.push_back(InputFile{std::move(f.name), std::move(f.content)});
    setBaseline(std::move(baseline));
}

void FormsServiceImpl::setBaseline(krel::array<InputFile> files) {
    _baselineInputs = std::move(files);
    // Only drops the cache. The new baseline is loaded by the next ensureOutput, unlike
    // setOverlay, which builds at once.
    _cachedOutput.reset();
}

void FormsServiceImpl::setOverlay(OverlaySource source, krel::array<InputFile> files) {
    // The source's number is the key, so a second call for the same source replaces its group, and
    // an empty array leaves that source with nothing to contribute.
    _overlayInputs.set(static_cast<std::int32_t>(source), std::move(files));
    _cachedOutput.reset();
    // Building here makes a bad overlay show up in the log during this call. The caller gets no
    // exception for a krel failure, since ensureOutput catches it.
    ensureOutput();
}

CongregationOutput FormsServiceImpl::buildOutput() const {
    try {
        krel::array<InputData> baseline;
        for (const InputFile& file : _baselineInputs)
            baseline.push_back(loadInputData(file));
        krel::array<InputData> overlays;
        for (const auto& group : _overlayInputs) {
            // The inner try exists only to say which source's group failed to load. A baseline
            // failure gets just the outer note.
            try {
                for (const InputFile& file : group.second)
                    overlays.push_back(loadInputData(file));
            } catch (krel::exception& e) {
                krel::string note;
                krel::format(note, "Loading input data from overlay: %{}",
                             overlaySourceText(static_cast<OverlaySource>(group.first)));
                addContext(e, note);
                throw;
            }
        }
        const Input::Congregation::CongregationInput input =
            Input::Congregation::CongregationInputTransformer::transform(baseline, overlays);
        CongregationOutput output = Input::Congregation::Congregator::congregate(input);
        // Validation comes before the return, so an output that was refused never reaches the
        // cache.
        Input::Validator::validate(output);
        return output;
    } catch (krel::exception& e) {
        addContext(e, "Building forms model");
        throw;
    }
}

void FormsServiceImpl::ensureOutput() {
    if (_cachedOutput)
        return;
    try {
        // When buildOutput throws, the assignment does not happen and the cache stays empty, which
        // is what callers test for. Only krel exceptions are absorbed; others pass through.
        _cachedOutput = buildOutput();
    } catch (const krel::exception& e) {
        if (auto log = krel::incident::log_error(KREL_LOCATION)) {
            log.message("Failed to build forms model");
            log.add_field("exception", e.to_string());
        }
    }
}

krel::optional<FormsModel> FormsServiceImpl::getFormsModel() {
    krel::string entrypoint;
    if (const krel::shared_ptr<FormsFactoryRegistryService> registries = _factoryRegistryService.lock())
        entrypoint = registries->getEntrypoint();
    ensureOutput();
    if (!_cachedOutput) {
        warn("No forms model available");
        return {};
    }
    FormsBuilder builder(_factoryRegistry);
    // Outside ensureOutput's try, so errors of building the model reach the caller instead of the
    // log.
    return builder.buildModel(FormsBuilder::BuildModelRequest{_cachedOutput->pages(), std::move(entrypoint)});
}

krel::optional<FormsPage> FormsServiceImpl::getPage(const PageRequest& request) {
    krel::optional<krel::route_pattern> route = krel::route_pattern::parse(request.route.view());
    if (!route) {
        warn("Failed to parse route", "route", request.route.view());
        return {};
    }
    if (route->greedy_wildcard()) {
        warn("Route contains greedy wildcard", "route", route->to_string().view());
        return {};
    }
    // Binding has to come before the check for unresolved parameters, or a route given with
    // parameters would be refused even when the request supplies their values.
    for (const auto& parameter : request.parameters)
        route->bind(parameter.first.view(), parameter.second.view());
    if (route->unresolved_parameters()) {
        warn("Route contains unresolved parameters", "route", route->to_string().view());
        return {};
    }
    // By now the route has no open parameters, so this text is a concrete path; it is both matched
    // against the pages and handed to the builder.
    const krel::string path = route->to_string();
    ensureOutput();
    if (!_cachedOutput) {
        warn("No forms model available");
        return {};
    }
    // The first matching page wins. The validator refuses routes of equal shape, but a literal and
    // a parameter may still overlap: with pages of sections (rules, NRRuleId) and (rules, create),
    // a path of rules and create can fit both, and the order of pages() decides.
    for (const krel::shared_ptr<CongregatedPage>& page : _cachedOutput->pages()) {
        if (page->route.match(path.view())) {
            // The page is built anew for each request; only the congregated output is cached.
            const FormsBuilder builder(_factoryRegistry);
            return builder.buildPage(FormsBuilder::BuildPageRequest{*page, path});
        }
    }
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        krel::string message;
        krel::format(message, "Page not found for path %{}", path);
        log.message(message);
    }
    return {};
}

krel::optional<FormsPage> FormsServiceImpl::getPage(krel::string_ref path) {
    // No parameters are passed, so a path that still contains a parameter is refused as
    // unresolved.
    return getPage(PageRequest{krel::string(path), {}});
}

} // namespace Forms
