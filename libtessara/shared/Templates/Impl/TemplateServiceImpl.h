// The template service: a filter table made anew for every rendering (built-in filters, then the SDK's,
// then the caller's), dropped when the rendering ends.
//
// Registered by the SDK module in the ContextFree stage under TemplateService.
#pragma once

#include "krel_service_locator.h"
#include "shared/Templates/TemplateFilterService.h"
#include "shared/Templates/TemplateService.h"

namespace Rurezizer::Templates {

class TemplateServiceImpl final : public TemplateService {
public:
    static void registerService(krel::service_collection& bundle);

    RenderResult render(krel::array_const_ref<char> text, const krel::json2::object& data,
                        krel::shared_ptr<Placeholders::SynchronousResolver> resolver,
                        const krel::actl::filter_table& extraFilters) override;

    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<TemplateFilterService> _filters;
};

} // namespace Rurezizer::Templates
