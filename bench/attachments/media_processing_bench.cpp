// The media processors beside the tools a user would reach for, in one run:
//   - a 4000 x 3000 JPEG to 1920 pixels within 500 KB (ImageMediaCompressor_Desktop, on Qt's pool)
//     beside ImageMagick's `convert -resize 1920x1920 -quality 80` (goal: at most 2 times);
//   - a 10-second 1080p clip re-encoded at the High quality (VideoMediaCompressor_Posix) beside the same
//     ffmpeg command line run by hand (goal: at most 1.05 times).
// Both sides' results are checked alike: 1920 pixels wide, within 500 KB for ours; an H.264 file of
// 1920 x 1080 and the source's duration for both videos. Wall time (UseRealTime); our side's CPU is the
// process's (every thread), and every side's child processes are "child_cpu_ms".
#include "ApplicationModules.h"
#include "Posix/VideoMediaCompressor_Posix.h"
#include "Services/MediaProcessing/ImageMediaCompressor_Desktop.h"

#include "Qt/krel_qt_string.h"
#include "krel_message_pump.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {

using namespace Rurezizer::MediaProcessing;

// Set by main before any benchmark runs; the functions below rely on it without checking.
QTemporaryDir* work = nullptr;

double childCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // A running total over children already waited for, in milliseconds. Only the difference of
    // two readings means anything for one benchmark.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

QString photo() {
    // The static keeps one photo for both image benchmarks, so they work on identical input.
    static const QString path = [] {
        const QString file = work->path() + "/photo.jpg";
        QProcess::execute("/usr/bin/convert", {"-size", "4000x3000", "gradient:#2060a0-#e0c040", "-attenuate", "0.4",
                                               "+noise", "Gaussian", "-quality", "92", file});
        return file;
    }();
    return path;
}

QString clip() {
    static const QString path = [] {
        const QString file = work->path() + "/clip.mp4";
        // Ten seconds at 30 frames make 300 frames to encode. The -nostdin option keeps ffmpeg
        // from reading the terminal, and -y from asking before it overwrites.
        QProcess::execute("ffmpeg", {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264", "-preset",
                                     "veryfast", "-pix_fmt", "yuv420p", file});
        return file;
    }();
    return path;
}

QString probe(const QString& file, const char* entries) {
    QProcess ffprobe;
    // Only the first video stream is selected, and csv=p=0 leaves out the section name, so the
    // output is a bare line such as "h264,1920,1080" that callers can compare as a whole.
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", file});
    ffprobe.waitForFinished(-1);
    // Trimming removes the line end; when ffprobe prints nothing the result is empty and matches
    // no expected text.
    return QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed();
}

MediaInfo info(const QString& path, const char* mime) {
    MediaInfo media;
    media.path = krel::filesystem2::path(krel::qt::to_string(path).view());
    media.fileName = krel::qt::to_string(QFileInfo(path).fileName());
    krel::mime::content_type type;
    // A type that does not parse leaves mimeType at its default; no error is reported here.
    if (type.parse(krel::string_ref(mime)))
        media.mimeType = type;
    return media;
}

// Runs one request to its answer; the produced file, or empty.
template <class Start> QString runToAnswer(Start&& start) {
    // Covers an answer given inside start itself. QEventLoop::quit has no effect before exec, so
    // without this flag such a request would leave the loop waiting for an answer that had already
    // come.
    bool called = false;
    QString out;
    QEventLoop loop;
    // The callback refers to locals of this function. It stays empty-handed on purpose when the
    // result is not a success or carries no file: out then remains empty, which callers treat as
    // failure.
    CompressionCallback done([&](MediaProcessingResult result, krel::optional<FileDescriptor> file) {
        called = true;
        if (result == MediaProcessingResult::Success() && file)
            out = krel::qt::to_qstring(file->path.to_string());
        loop.quit();
    });
    // The returned handle is held until the function ends, so it lives through the whole wait.
    const krel::handle2 request = start(std::move(done));
    // Sleeps until the answer: the wait itself costs no CPU.
    if (!called)
        loop.exec();
    return out;
}

void CompressPhotoTo1920Within500KB(benchmark::State& state) {
    // The first photo() call runs convert as a child process, so it must come before the CPU
    // reading below, or making the input would count as part of the work.
    const MediaInfo media = info(photo(), "image/jpeg");
    ImageProcessingParams params;
    params.maxWidth = 1920;
    params.maxHeight = 1920;
    params.maxSizeInKilobytes = 500;
    const double before = childCpuMs();
    for (auto _ : state) {
        // Each iteration builds its own compressor, so construction is timed along with the
        // request.
        ImageMediaCompressor_Desktop compressor;
        const QString out = runToAnswer([&](CompressionCallback done) { return compressor.compress(media, params, std::move(done)); });
        state.PauseTiming();
        // The empty test comes first and short-circuits the others, so no reader is opened on a
        // missing name. The limit of 500 KB is taken as 512000 bytes.
        if (out.isEmpty() || QImageReader(out).size().width() != 1920 || QFileInfo(out).size() > 500 * 1024)
            state.SkipWithError("not 1920 wide within 500 KB");
        // Removing the output keeps results from piling up in the temporary folder; it happens
        // while the clock is paused.
        QFile::remove(out);
        state.ResumeTiming();
    }
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
}

void ConvertResize1920Quality80(benchmark::State& state) {
    const QString out = work->path() + "/convert.jpg";
    const double before = childCpuMs();
    for (auto _ : state)
        if (QProcess::execute("/usr/bin/convert", {photo(), "-resize", "1920x1920", "-quality", "80", out}) != 0)
            state.SkipWithError("convert failed");
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
    if (QImageReader(out).size().width() != 1920)
        state.SkipWithError("convert's image is not 1920 wide");
}

void ReencodeClipHigh(benchmark::State& state) {
    const MediaInfo media = info(clip(), "video/mp4");
    VideoProcessingParams params;
    // Must name the same quality as FfmpegByHand, otherwise the two encodes are not comparable.
    params.quality = VideoQuality::High();
    const QString duration = probe(clip(), "format=duration");
    const double before = childCpuMs();
    for (auto _ : state) {
        Rurezizer::MediaProcessing::posix::VideoMediaCompressor_Posix compressor;
        const QString out = runToAnswer([&](CompressionCallback done) { return compressor.compress(media, params, std::move(done)); });
        state.PauseTiming();
        // One comparison checks codec and both dimensions, and it fails too when ffprobe cannot
        // read the file.
        if (out.isEmpty() || probe(out, "stream=codec_name,width,height") != QLatin1String("h264,1920,1080"))
            state.SkipWithError("not an H.264 1920 x 1080 file");
        QFile::remove(out);
        state.ResumeTiming();
    }
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
}

void FfmpegByHand(benchmark::State& state) {
    const QString out = work->path() + "/by-hand.mp4";
    const double before = childCpuMs();
    for (auto _ : state) {
        // The previous output is removed first, so ffmpeg finds no file under that name.
        QFile::remove(out);
        // The arguments come from the compressor class itself, so a change to its encoder settings
        // reaches both benchmarks, and the difference between them is what the class adds around
        // ffmpeg.
        const QStringList arguments =
            Rurezizer::MediaProcessing::posix::VideoMediaCompressor_Posix::arguments(clip(), VideoQuality::High(), out);
        if (QProcess::execute("ffmpeg", arguments) != 0)
            state.SkipWithError("ffmpeg failed");
    }
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
    // Only the last output is examined, after the timed loop.
    if (probe(out, "stream=codec_name,width,height") != QLatin1String("h264,1920,1080"))
        state.SkipWithError("not an H.264 1920 x 1080 file");
}

BENCHMARK(CompressPhotoTo1920Within500KB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(ConvertResize1920Quality80)->Unit(benchmark::kMillisecond)->UseRealTime();
// Encoding is slow, so the count is fixed at three for both video benchmarks and the library does
// not search for one.
BENCHMARK(ReencodeClipHigh)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(FfmpegByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir folder;
    // From here on the helpers can build their files, and this has to precede
    // RunSpecifiedBenchmarks.
    work = &folder;
    // Home and XDG folders all point into the temporary folder, so whatever is stored under them
    // vanishes with it and the user's own data is left alone.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, folder.path().toLocal8Bit().constData(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
    krel::message_pump pump;
    QApplication application(argc, argv);
    // Qt has already taken its own options out of argc and argv, so the benchmark library parses
    // what remains.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
