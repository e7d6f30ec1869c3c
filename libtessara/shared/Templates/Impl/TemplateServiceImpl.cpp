#include "shared/Templates/Impl/TemplateServiceImpl.h"

namespace Rurezizer::Templates {

namespace {

// The language's own filters never change: made once, copied once into the service's table.
const krel::actl::filter_table& builtinFilters() {
    static const krel::actl::filter_table table = [] {
        krel::actl::filter_table filters;
        krel::actl::add_builtin_filters(filters);
        return filters;
    }();
    return table;
}

} // namespace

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
    const auto sdkFilters = _filters.lock();
    if (!_tableMade) {
        _table = builtinFilters();
        if (sdkFilters)
            sdkFilters->registerFilters(_table, {});
        _tableMade = true;
    }
    auto read = compiled(text);
    if (!read)
        return krel::actl::error(read.take_error());
    // The kept table's SDK filters know no resolver, so a rendering with one gets its own SDK filters
    // on top; the caller's win over everything.
    if (!resolver || !sdkFilters)
        return krel::actl::render(read.value(), data, _table, extraFilters);
    krel::actl::filter_table own;
    sdkFilters->registerFilters(own, std::move(resolver));
    for (const auto& entry : extraFilters)
        krel::actl::add_filter(own, entry.first.view(), entry.second);
    return krel::actl::render(read.value(), data, _table, own);
}

krel::result<krel::actl::compiled_template, krel::actl::syntax_error>
TemplateServiceImpl::compiled(krel::array_const_ref<char> text) {
    for (std::int32_t i = 0; i < _kept.size(); ++i) {
        if (_kept[i].text.view() != text)
            continue;
        Kept found = std::move(_kept[i]);
        _kept.erase(i, 1);
        _kept.insert(0, std::move(found));
        return _kept[0].compiled;
    }
    auto read = krel::actl::compile(text);
    if (!read)
        return read;
    if (_kept.size() == keptTemplates)
        _kept.pop_back();
    _kept.insert(0, Kept{krel::stable_array<char>(text), read.value()});
    return read;
}

} // namespace Rurezizer::Templates
