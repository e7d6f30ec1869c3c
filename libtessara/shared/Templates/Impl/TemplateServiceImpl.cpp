#include "shared/Templates/Impl/TemplateServiceImpl.h"

namespace Rurezizer::Templates {

void TemplateServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TemplateServiceImpl, TemplateService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TemplateServiceImpl>()); }));
}

void TemplateServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _filters = resolver->resolve<TemplateFilterService>();
}

RenderResult TemplateServiceImpl::render(krel::array_const_ref<char> text, const krel::json2::object& data,
                                         krel::shared_ptr<Placeholders::SynchronousResolver> resolver,
                                         const krel::actl::filter_table& extraFilters) {
    krel::actl::filter_table filters;
    krel::actl::add_builtin_filters(filters);
    if (const auto sdkFilters = _filters.lock())
        sdkFilters->registerFilters(filters, std::move(resolver));
    for (const auto& entry : extraFilters)
        krel::actl::add_filter(filters, entry.first.view(), entry.second);
    return krel::actl::render(text, data, filters);
}

} // namespace Rurezizer::Templates
