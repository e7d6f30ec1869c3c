/*
 * Checks an image request on the calling thread, then hands the compression to an asynchronous
 * task and translates its optional result into success or failure for the caller's callback.
 */
#include "Services/MediaProcessing/ImageMediaCompressor_Desktop.h"

#include "Services/MediaProcessing/MediaProcessingCommon.h"

#include "Qt/krel_qt_string.h"

#include "krel_file.h"

namespace Rurezizer::MediaProcessing {

bool ImageMediaCompressor_Desktop::isSupported(const MediaInfo& media) {
    // The MIME type is optional; a file without one is refused, not guessed from its name.
    if (!media.mimeType || !media.mimeType->is_image())
        return false;
    for (const char* subtype : {"jpeg", "png", "bmp", "tiff", "tif", "heic", "heif"})
        if (media.mimeType->has_subtype(krel::string_ref(subtype)))
            return true;
    return false;
}

krel::handle2 ImageMediaCompressor_Desktop::compress(const MediaInfo& media, const ImageProcessingParams& params,
                                                     CompressionCallback done) {
    if (krel::filesystem2::get_kind(media.path.to_string().view()) != krel::filesystem2::kind::file)
        return hidden::reportFailure(std::move(done));
    // Shared by the task and the cancel callback, since both can outlive this call: 0 means go on,
    // and cancelling sets 1.
    const auto flag = krel::make_shared<std::atomic<std::uint8_t>>(0);
    // Path and name are copied out now because media is a reference that may be gone when the task
    // runs.
    const QString source = krel::qt::to_qstring(media.path.to_string());
    const krel::string name = lastElement(media.path);
    using Result = krel::optional<FileDescriptor>;
    return hidden::make_async<Result>(
        krel::callback<Result()>([source, params, flag, name]() -> Result {
            const krel::optional<krel::filesystem2::path> made = compressImageFile(source, params, CancellationToken(flag));
            // An empty optional is how the task reports failure; the completion below turns it
            // into Failed.
            if (!made)
                return {};
            return FileDescriptor{*made, name};
        }),
        krel::callback<void(const Result&)>([done](const Result& result) {
            if (result)
                done(MediaProcessingResult::Success(), result);
            else
                done(MediaProcessingResult::Failed(), {});
        }),
        krel::callback<void()>([flag] { flag->exchange(1); }));
}

} // namespace Rurezizer::MediaProcessing
