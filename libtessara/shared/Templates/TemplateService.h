// Renders a template of the template language (krel_actl.h) against JSON data with the language's
// built-in filters, the SDK's filters (TemplateFilterService.h) and the caller's own for that one
// rendering, which win over both.
//
// Errors of the template and of its evaluation come back in the result, never as exceptions: a
// syntax error, "Unknown filter 'NAME'", or "Evaluation failed for filter: 'NAME', because: 'REPORT'"
// for a filter that refused its input or its arguments. Renderings are never logged: templates
// carry account properties, passwords among them.
//
// Thread: the SDK's main thread; no lock.
#pragma once

#include "krel_actl.h"
#include "krel_json2.h"
#include "krel_result.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Templates {

using RenderResult = krel::result<krel::string, krel::actl::error>;

class TemplateService : public virtual krel::service_base {
public:
    virtual RenderResult render(krel::array_const_ref<char> text, const krel::json2::object& data,
                                krel::shared_ptr<Placeholders::SynchronousResolver> resolver,
                                const krel::actl::filter_table& extraFilters) = 0;
};

} // namespace Rurezizer::Templates
