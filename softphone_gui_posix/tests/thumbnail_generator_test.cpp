// Thumbnails of pictures, SVG drawings and videos: sizes and colours of what is written, the drawing
// rules (the ".svg" name, the 128-pixel default), the answers without background work, and the first
// frame of ffmpeg's test clips (H.264 and VP8) beside the frame ffmpeg itself extracts; a cut-short
// video fails within the time limit.
#include "Services/MediaProcessing/ThumbnailGenerator_Desktop.h"

#include "app_test_support.h"
#include "media_test_support.h"
#include "source_log_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QThreadPool>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace Rurezizer::MediaProcessing;
using media_test::Answer;
using media_test::mediaInfo;

// Names the source whose log lines the tests collect and compare as whole lines, so rewording a
// warning there means changing the expected text here.
constexpr const char* logSource = "ThumbnailGenerator_Desktop.cpp";

// A side left out keeps the default of ImageProcessingParams instead of becoming zero. The drawing
// with only a width relies on this: box(64, nullopt) ends as 64x128.
ImageProcessingParams box(std::optional<int> width, std::optional<int> height) {
    ImageProcessingParams p;
    if (width)
        p.maxWidth = *width;
    if (height)
        p.maxHeight = *height;
    return p;
}

// The mean difference of the two pictures' channels (0 to 255), over a grid of points; -1 when their
// sizes differ or one is missing.
double meanDifference(const QString& a, const QString& b) {
    // Both pictures are brought to one pixel format, so a thumbnail and a PNG can be compared
    // channel by channel. A file that does not load stays null through the conversion and gives
    // -1.
    const QImage x = QImage(a).convertToFormat(QImage::Format_RGB32);
    const QImage y = QImage(b).convertToFormat(QImage::Format_RGB32);
    if (x.isNull() || y.isNull() || x.size() != y.size())
        return -1;
    double sum = 0;
    int count = 0;
    // Every third row and column is enough: a 320x240 frame gives 80 x 107 = 8560 points and 25680
    // channel values. A picture that is not null has at least the point (0, 0), so the division
    // below never meets a zero count.
    for (int row = 0; row < x.height(); row += 3) {
        for (int column = 0; column < x.width(); column += 3) {
            const QRgb p = x.pixel(column, row);
            const QRgb q = y.pixel(column, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            count += 3;
        }
    }
    return sum / count;
}

// The drawing is twice as wide as high, which shows whether its shape is kept. The blue circle
// stays in the middle, so the left edge is plain red for the colour check.
const char* drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="0 0 200 100">)"
                      R"(<rect width="200" height="100" fill="#ff0000"/><circle cx="100" cy="50" r="20" fill="#0000ff"/></svg>)";

// Members are built in this order and destroyed in reverse, so the private home is there before
// the application object starts and outlives it.
class Thumbnails : public ::testing::Test {
protected:
    app_test::PrivateHome home;
    app_test::Application application;
};

TEST_F(Thumbnails, PicturesAndDrawings) {
    if (!media_test::have("convert"))
        GTEST_SKIP() << "ImageMagick is missing";
    const std::string png = home / "shot.png";
    ASSERT_TRUE(media_test::make("convert -size 800x600 plasma:fractal -seed 4 '" + png + "'"));
    const std::string svg = home / "logo.svg";
    std::ofstream(svg) << drawing;
    // The content is that of the other drawing, but this file is passed as image/png below, so
    // only its name can make it count as a drawing.
    const std::string shouting = home / "LOGO.SVG";
    std::ofstream(shouting) << drawing;
    const std::string broken = home / "broken.svg";
    std::ofstream(broken) << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect";
    // The picture keeps its shape: 800x600 in a 160x160 box scales by 0.2 to 160x120. A drawing
    // fills its box instead, so the 200x100 one comes out at 128x128.
    const struct {
        const char* what;
        std::string source;
        const char* mime;
        ImageProcessingParams params;
        std::string size;
        const char* name; // none: the thumbnail file's own
    } cases[] = {
        {"a picture fitted into its box", png, "image/png", box(160, 160), "160x120", "shot.png"},
        {"a drawing at 128 x 128 by default", svg, "image/svg+xml", box(std::nullopt, std::nullopt), "128x128", nullptr},
        {"a drawing with only a width", svg, "image/svg+xml", box(64, std::nullopt), "64x128", nullptr},
        {"a drawing named .SVG whatever its type", shouting, "image/png", box(40, 30), "40x30", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThumbnailGenerator_Desktop generator;
        Answer answer;
        // The handle is held until the answer is there, although nothing reads it: releasing it
        // early withdraws the request, as the last test shows.
        const krel::handle2 request = generator.generateThumbnail(mediaInfo(c.source, c.mime), c.params, answer.callback());
        ASSERT_TRUE(answer.wait());
        ASSERT_EQ(answer.result, MediaProcessingResult::Success());
        EXPECT_EQ(media_test::pictureSize(answer.path()), c.size);
        EXPECT_EQ(answer.name(), c.name != nullptr ? std::string(c.name) : std::filesystem::path(answer.path()).filename().string());
        if (c.name == nullptr) {
            EXPECT_NE(answer.path().find("/mediaThumbnail/"), std::string::npos) << answer.path();
            const QImage written(QString::fromStdString(answer.path()));
            // For the 128x128 result this is the point (1, 64). The circle covers only columns 51
            // to 77 there, so the sample lies well inside the background.
            const QRgb edge = written.pixel(1, written.height() / 2);
            EXPECT_GE(qRed(edge), 240) << "the red background (JPEG keeps it near)";
            EXPECT_LE(qBlue(edge), 16);
        }
    }
    // The log is collected from here on, so nothing the successful cases wrote can count against
    // the broken drawing.
    desktop_test::SourceLog log(logSource);
    ThumbnailGenerator_Desktop generator;
    Answer answer;
    const krel::handle2 request = generator.generateThumbnail(mediaInfo(broken, "image/svg+xml"), box(10, 10), answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
    EXPECT_TRUE(log.lines().empty()) << "a drawing that does not parse fails without a word";
}

TEST_F(Thumbnails, AnswersWithoutBackgroundWork) {
    const struct {
        const char* what;
        MediaInfo media;
        MediaProcessingResult result;
        std::vector<std::string> log;
    } cases[] = {
        {"audio", mediaInfo("/music/song.mp3", "audio/mpeg"), MediaProcessingResult::Unsupported(), {}},
        {"no path", mediaInfo("", "image/png"), MediaProcessingResult::Failed(),
         {"Warning MediaProcessing::ThumbnailGenerator_Desktop::generateThumbnail: sourcePath is empty"}},
        {"no type", mediaInfo("/pictures/a.png", nullptr), MediaProcessingResult::Failed(),
         {"Warning MediaProcessing::ThumbnailGenerator_Desktop::generateThumbnail: mimeType is null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop_test::SourceLog log(logSource);
        ThumbnailGenerator_Desktop generator;
        Answer answer;
        const krel::handle2 request = generator.generateThumbnail(c.media, box(10, 10), answer.callback());
        // There is no wait before this check: the callback must have run inside generateThumbnail
        // itself. With nothing left to cancel, the returned handle is empty.
        EXPECT_TRUE(answer.called) << "answered at once";
        EXPECT_EQ(answer.result, c.result);
        EXPECT_FALSE(static_cast<bool>(request));
        EXPECT_EQ(log.lines(), c.log);
    }
    ThumbnailGenerator_Desktop generator;
    // Upper and mixed case are accepted. The answer for video/webm is false although
    // generateThumbnail makes a picture from such a clip in the next test, so isSupported does not
    // tell what generateThumbnail will refuse.
    const struct {
        const char* mime;
        bool supported;
    } types[] = {{"image/jpeg", true}, {"image/gif", true},       {"image/webp", true}, {"image/svg+xml", true},
                 {"IMAGE/HEIF", true}, {"image/x-icon", false},   {"video/mp4", true},  {"video/QuickTime", true},
                 {"video/webm", false}, {"audio/mpeg", false}};
    for (const auto& t : types)
        EXPECT_EQ(generator.isSupported(mediaInfo("/x", t.mime)), t.supported) << t.mime;
}

// In a process of its own: the media backend is chosen once per process, as the program chooses it.
TEST_F(Thumbnails, AVideosFirstFrameAsFfmpegSeesIt) {
    if (!media_test::have("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is missing";
    struct Clip {
        const char* what;
        std::string file;
        const char* encoder;
        const char* mime;
    };
    const Clip clips[] = {
        {"H.264", home / "clip.mp4", "-c:v libx264 -pix_fmt yuv420p", "video/mp4"},
        {"VP8", home / "clip.webm", "-c:v libvpx -b:v 2M", "video/webm"},
    };
    // The clips and their reference frames are made before the new process starts, which then only
    // reads them. Each reference lies beside its clip, with .png added to the full file name.
    for (const Clip& clip : clips) {
        ASSERT_TRUE(media_test::make("ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 " +
                                     std::string(clip.encoder) + " '" + clip.file + "'"))
            << clip.what;
        ASSERT_TRUE(media_test::make("ffmpeg -nostdin -y -i '" + clip.file + "' -frames:v 1 '" + clip.file + ".png'"));
    }
    // ffmpeg writes the index of an MP4 at the end unless told otherwise, so the first half of the
    // bytes has picture data but not the index needed to decode it.
    const std::string cut = home / "cut.mp4";
    {
        std::ifstream in(clips[0].file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    sdk_test::inFreshProcess([&] {
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
        // The backend variable is set before the application object exists, so it is in place when
        // Qt picks its media backend.
        app_test::Application app;
        for (const Clip& clip : clips) {
            SCOPED_TRACE(clip.what);
            // No box is given, so the thumbnail should keep the clip's 320x240 and can be compared
            // point by point. Full quality keeps the compression loss small.
            ImageProcessingParams params;
            params.quality = 100;
            ThumbnailGenerator_Desktop generator;
            Answer answer;
            const krel::handle2 request = generator.generateThumbnail(mediaInfo(clip.file, clip.mime), params, answer.callback());
            ASSERT_TRUE(answer.wait());
            ASSERT_EQ(answer.result, MediaProcessingResult::Success());
            EXPECT_EQ(answer.name(), std::filesystem::path(answer.path()).filename().string()) << "the thumbnail's own name";
            const double difference = meanDifference(QString::fromStdString(answer.path()), QString::fromStdString(clip.file + ".png"));
            // This check is needed beside the next one: a missing file or another size gives -1,
            // which would pass as less than 12.
            EXPECT_GE(difference, 0) << "same size";
            EXPECT_LT(difference, 12) << "the first frame";
        }
        {
            SCOPED_TRACE("cut short");
            // The generator gets a limit of its own to keep the test short. The 2000 ms on top
            // allow for a slow machine, so the failure must arrive in under 6 seconds.
            constexpr int limitMs = 4000;
            ThumbnailGenerator_Desktop generator(limitMs);
            Answer answer;
            QElapsedTimer clock;
            clock.start();
            const krel::handle2 request = generator.generateThumbnail(mediaInfo(cut, "video/mp4"), box(64, 64), answer.callback());
            ASSERT_TRUE(answer.wait());
            EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
            EXPECT_LT(clock.elapsed(), limitMs + 2000);
        }
        {
            SCOPED_TRACE("released before the first frame");
            ThumbnailGenerator_Desktop generator;
            Answer answer;
            krel::handle2 request = generator.generateThumbnail(mediaInfo(clips[0].file, "video/mp4"), box(64, 64), answer.callback());
            // Assigning an empty handle releases the request before this thread has processed any
            // events, so no answer can have been delivered yet.
            request = krel::handle2();
            QElapsedTimer clock;
            clock.start();
            // Events run for a while so that a callback that was wrongly kept would get its chance
            // to arrive.
            while (clock.elapsed() < 1500)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // The order matters: the pool's workers finish first, then one more round of events
            // delivers whatever they queued for this thread. Only after that does an uncalled
            // answer prove anything.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
            EXPECT_FALSE(answer.called);
        }
    });
}

} // namespace
