// What the desktop's media processors share: the choice of image format, the scale-and-encode
// pipeline of one image, the encoder that keeps within a byte limit, the file-level compression that
// keeps the source when it is the smaller, new temporary paths, and the asynchronous runner with which
// every processor works off the main thread.
//
// Pictures come from outside: they are decoded with QImageReader's allocation limit in force (Qt's
// default, 128 MiB of decoded pixels), so that a picture too large to hold, or one that cannot be
// decoded, is a failure (no result) and never a crash or an allocation of gigabytes.
//
// Temporary files land in "<temp folder>/<type>/" under random names; they are not removed here.
//
// Thread: the functions run on any thread (the processors call them on Qt's global pool); make_async and
// reportResult on the main thread, which their callbacks run on.
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdint>

namespace Rurezizer::MediaProcessing {

// The flag a request's owner sets once it no longer wants the result; none: the work cannot be stopped.
using CancellationToken = krel::optional<krel::shared_ptr<std::atomic<std::uint8_t>>>;

// "WEBP" for the first usable format of the list when WEBP comes first and Qt can write WebP, else
// "JPEG".
QString selectImageFormat(const ImageProcessingParams& params);

// The size the image is fitted to: within maxWidth and maxHeight where set, the aspect kept (halves
// rounded away from zero), never larger than the image.
QSize fittedSize(const QSize& image, const ImageProcessingParams& params);

// Scales the decoded image and encodes it into a new temporary file of type "media"; none when
// cancelled (checked before scaling, after it and after the path is chosen) or when the write failed.
krel::optional<krel::filesystem2::path> compressImage(QImage image, const ImageProcessingParams& params,
                                                      const CancellationToken& token);

// Decodes the file (orientation applied; a JPEG cut short, or a file over 512 MiB, is no picture) and
// compresses it; the source itself when the new file is
// strictly larger (with a Warning); none when the file cannot be decoded or the compression failed.
krel::optional<krel::filesystem2::path> compressImageFile(const QString& source, const ImageProcessingParams& params,
                                                          const CancellationToken& token);

// Writes the image in the format to the path: without a byte limit at `quality` (100 when absent) and
// compression 0; with one at falling qualities from `quality` (50 when absent), each at most half the one
// before, until an encoding is within the limit and smaller than the decoded pixels; only that encoding
// reaches the disk. False (with a Warning) when nothing was written.
bool writeImageWithinLimit(const QImage& image, const ImageProcessingParams& params, const QString& target,
                           const QString& format);

// A new path "<temp folder>/<type>/<random>.<extension>", its folder made (0700); nothing is created at
// the path itself. Empty when the folder cannot be made.
QString newTemporaryFilePath(const QString& type, const QString& extension);

namespace hidden {

// Runs `work` on Qt's global pool and hands its result to `done` on the main thread. Releasing the
// handle calls `cancel`, keeps a job that has not started from running and stops `done`.
template <class T>
[[nodiscard]] krel::handle2 make_async(krel::callback<T()> work, krel::callback<void(const T&)> done,
                                       krel::callback<void()> cancel) {
    QFuture<T> future = QtConcurrent::run(QThreadPool::globalInstance(), [work = std::move(work)]() mutable { return work(); });
    auto* watcher = new QFutureWatcher<T>();
    QPointer<QFutureWatcher<T>> weak(watcher);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [weak, done = std::move(done)]() mutable {
        if (!weak)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, done = std::move(done)]() mutable {
                if (!weak)
                    return;
                QFuture<T> finished = weak->future();
                if (!finished.isCanceled() && finished.resultCount() > 0)
                    done(finished.result());
                weak->deleteLater();
            },
            Qt::AutoConnection);
    });
    watcher->setFuture(future);
    return krel::make_handle2([weak, cancel = std::move(cancel)]() mutable {
        if (cancel)
            cancel();
        if (weak) {
            weak->future().cancel();
            weak->disconnect();
            weak->deleteLater();
        }
    });
}

// The answer without background work, delivered through the application object (at once on the main
// thread); the handle is empty.
krel::handle2 reportResult(CompressionCallback done, MediaProcessingResult result, krel::optional<FileDescriptor> file);
krel::handle2 reportFailure(CompressionCallback done);

} // namespace hidden

// The cancel callback of requests whose work cannot be stopped once it runs.
template <class T> struct AsyncCaller {
    static krel::callback<void()> noCancel() {
        return krel::callback<void()>([] {});
    }
};

// The file's last path element, as the name a descriptor presents.
krel::string lastElement(const krel::filesystem2::path& path);

} // namespace Rurezizer::MediaProcessing
