// The template service: one filter table made at the first rendering (built-in filters, then the SDK's)
// and kept; a rendering's own filters (the SDK's bound to its resolver, then the caller's) lie over it
// for that rendering only, so no rendering copies the table. The last few template texts are kept read
// (lexed and parsed), since callers render the same provisioned templates again and again and reading
// is about half of a rendering; a text is kept only with its parsed form, never a rendering's data.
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

    // How many read templates are kept, the most recently used first.
    static constexpr std::int32_t keptTemplates = 16;

private:
    struct Kept {
        krel::stable_array<char> text;
        krel::actl::compiled_template compiled;
    };
    // The read template of the text, from the kept ones or read now (and kept); a syntax error is not kept.
    krel::result<krel::actl::compiled_template, krel::actl::syntax_error> compiled(krel::array_const_ref<char> text);

    krel::weak_ptr<TemplateFilterService> _filters;
    // The built-in filters and the SDK's without a resolver, made at the first rendering.
    krel::actl::filter_table _table;
    bool _tableMade = false;
    krel::array<Kept> _kept;
};

} // namespace Rurezizer::Templates
