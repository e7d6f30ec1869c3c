// The template service: a filter table made anew for every rendering (built-in filters, then the SDK's,
// then the caller's), dropped when the rendering ends. The last few template texts are kept read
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
    // The built-in filters with the SDK's names already in place (made at the first rendering), which
    // each rendering copies and in which the SDK's filters of that rendering then replace entries
    // instead of being inserted among them.
    krel::actl::filter_table _base;
    krel::array<Kept> _kept;
};

} // namespace Rurezizer::Templates
