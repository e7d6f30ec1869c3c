#include "shared/Assets/AssetRequest.h"

namespace Rurezizer::Assets {

namespace {

void put(krel::json::dict& out, const char* name, krel::string_ref value) {
    out.insert_or_assign(krel::string_ref(name), krel::json::object(krel::string(value)));
}

} // namespace

const AssetRequest::ImageOptions& AssetRequest::defaultImageOptions() {
    static const ImageOptions* const options = new ImageOptions();
    return *options;
}

void AssetRequest::writeImageOptions(const ImageOptions& options, krel::json::dict& out) {
    if (options.fit != defaultImageOptions().fit)
        put(out, "fit", options.fit.to_string());
    if (options.background)
        put(out, "background", options.background->view());
    if (options.subImage)
        put(out, "subImage", options.subImage->view());
    if (options.tint)
        put(out, "tint", options.tint->view());
}

} // namespace Rurezizer::Assets
