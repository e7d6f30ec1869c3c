// Forms::FormsService: data-driven forms: the index of every page with the entrypoint (the forms
// model) and single pages built for a route.
//
// Definitions come as a baseline (the application's own files) and overlay groups. They are loaded,
// congregated per route and validated once until the inputs change; a failure there is logged
// (Error "Failed to build forms model" with the whole error text) and leaves no model, so requests
// then answer none (Warning "No forms model available"). Errors of building the model or a page
// reach the caller.
//
// Thread: the main thread.
#pragma once

#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/Forms/FormsBuilder.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Forms {

enum class OverlaySource : std::int32_t { Provisioning = 0, GlobalExternalProvisioning = 1 };
// "Provisioning", "GlobalExternalProvisioning", "!!!" for any other value.
krel::string_ref overlaySourceText(OverlaySource source) noexcept;

struct PageRequest {
    krel::string route;
    krel::array<krel::pair<krel::string, krel::string>> parameters;
};

class FormsService : public virtual krel::service_base {
public:
    virtual krel::optional<FormsModel> getFormsModel() = 0;
    virtual krel::optional<FormsPage> getPage(const PageRequest& request) = 0;
    virtual krel::optional<FormsPage> getPage(krel::string_ref path) = 0;
    // The files replace that source's group; the congregated pages are built again at once.
    virtual void setOverlay(OverlaySource source, krel::array<InputFile> files) = 0;
};

} // namespace Forms
