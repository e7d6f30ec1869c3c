// The image options of an asset request (how a provisioned image is fitted, tinted or cut), their
// defaults, and the options' members as the request's JSON form writes them.
#pragma once

#include "krel_json.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Assets {

struct AssetRequest {
    KREL_STRING_ENUM(Fit, (contain, 0, "contain"), (cover, 1, "cover"), (fill, 2, "fill"));

    struct ImageOptions {
        Fit fit = Fit::fill();
        krel::optional<krel::string> background; // a colour
        krel::optional<krel::string> subImage;   // the part of the image wanted
        krel::optional<krel::string> tint;       // a colour
    };

    // "fill" and nothing else set.
    static const ImageOptions& defaultImageOptions();

    // Writes the options' members into `out`: "fit" only when it differs from the default's, each
    // optional member ("background", "subImage", "tint") only when set.
    static void writeImageOptions(const ImageOptions& options, krel::json::dict& out);
};

} // namespace Rurezizer::Assets
