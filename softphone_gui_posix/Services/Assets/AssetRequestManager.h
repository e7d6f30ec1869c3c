// Pictures for widgets from the SDK's asset requests: a theme image, an image at a URL (http or
// https, or a content URI of the application), Base64 data or a colour. Only the light variant of a
// request is read, and none of its options is applied.
//
// Every request completes once, later (never from inside the call that made it), on the GUI thread.
// requestAsset gives Success and the picture, or Failed and none; a theme, Base64 or colour request
// that yields no picture is Success with a null pixmap. requestAssetPath gives Success and the path
// of a new PNG file holding the picture, or Failed and none (also when the picture is null or the
// file could not be made or written). Releasing the returned handle cancels the request; its callback
// never runs afterwards.
//
// Registration (desktop module, ContextFree platform slot): AssetRequestManagerImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/Assets/AssetRequest.h"
#include "shared/MediaProcessing/MediaProcessingTypes.h"

#include <QPixmap>
#include <QString>

namespace Rurezizer::Assets {

class AssetRequestManager : public virtual krel::service_base {
public:
    using PixmapCallback =
        krel::callback<void(MediaProcessing::MediaProcessingResult, krel::optional<QPixmap>)>;
    using PathCallback = krel::callback<void(MediaProcessing::MediaProcessingResult, krel::optional<QString>)>;

    [[nodiscard]] virtual krel::handle2 requestAsset(const AssetRequest& request, PixmapCallback done) = 0;
    [[nodiscard]] virtual krel::handle2 requestAssetPath(const AssetRequest& request, PathCallback done) = 0;

    // requestAsset under the name its first callers use.
    [[nodiscard]] krel::handle2 requestAssetPixmap(const AssetRequest& request, PixmapCallback done) {
        return requestAsset(request, std::move(done));
    }
};

} // namespace Rurezizer::Assets
