// Videos re-encoded by Debian's ffmpeg: a 5-second 1080p clip at every quality, read back by ffprobe
// (codec, size, duration); two requests in one second give two files; an output that exists never makes
// ffmpeg ask; an ffmpeg that never ends is killed at the limit; none on PATH: "FFmpeg not found".
// Then the properties detector's sizes and durations.
#include "Posix/MediaPropertiesDetector_Posix.h"
#include "Posix/VideoMediaCompressor_Posix.h"

#include "app_test_support.h"
#include "media_test_support.h"
#include "source_log_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using namespace Rurezizer::MediaProcessing;
using Rurezizer::MediaProcessing::posix::MediaPropertiesDetector_Posix;
using Rurezizer::MediaProcessing::posix::VideoMediaCompressor_Posix;
using media_test::Answer;
using media_test::mediaInfo;

// Exercises an ffmpeg-driven video compressor and a media properties detector with real media and
// with scripted fakes. The fixture makes its clips with ffmpeg in a private home; a test passes a
// clip to compress() and waits on an Answer that receives the result, name and path. Outputs are
// then judged by ffprobe, and failures by the error lines a SourceLog collects for the source file
// named here. Clips have to be made before a test replaces PATH, because the change hides the real
// ffmpeg from the whole process.
constexpr const char* logSource = "VideoMediaCompressor_Posix.cpp";

VideoProcessingParams at(VideoQuality quality) {
    VideoProcessingParams p;
    p.quality = quality;
    return p;
}

// Compares only the start of each line, so details after the prefix, such as a path, do not
// matter. rfind with position 0 looks at no later position.
bool logged(desktop_test::SourceLog& log, const std::string& prefix) {
    for (const std::string& line : log.lines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class VideoCompression : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all.
        if (!media_test::have("ffmpeg") || !media_test::have("ffprobe"))
            GTEST_SKIP() << "ffmpeg is missing";
    }
    // The source is a lavfi description, so no sample media is stored with the tests. It goes into
    // the command unquoted and must hold no spaces. A failure is reported with EXPECT because
    // gtest's ASSERT macros only work in functions that return void.
    std::string clip(const std::string& name, const std::string& source) {
        const std::string path = home / name;
        EXPECT_TRUE(media_test::make("ffmpeg -nostdin -y -f lavfi -i " + source +
                                     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + path + "'"));
        return path;
    }
    // A program named ffmpeg in a folder that alone is on PATH.
    void fakeFfmpeg(const std::string& script) {
        // This folder becomes the only entry on PATH, so a script may use shell builtins and
        // absolute paths only; hence /bin/sleep in the test below.
        const std::string folder = home / "bin";
        std::filesystem::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before its mode changes. A second call replaces the earlier script.
        std::ofstream(folder + "/ffmpeg") << "#!/bin/sh\n" << script;
        // The lookup along PATH accepts only an executable file.
        std::filesystem::permissions(folder + "/ffmpeg", std::filesystem::perms::owner_all);
        ::setenv("PATH", folder.c_str(), 1);
    }

    // Declared before the application, so the home exists when the application is constructed and
    // outlives it.
    app_test::PrivateHome home;
    app_test::Application application;
};

TEST_F(VideoCompression, EveryQualityGivesAnH264Mp4OfItsSize) {
    // Two dots in the name show which part the output keeps: the text before the first one, giving
    // "clip_", while the reported name stays "clip.final.mov".
    const std::string source = clip("clip.final.mov", "testsrc=size=1920x1080:rate=25:duration=5");
    // Sizes are written as ffprobe prints them, width and height with a comma between. At 16:9 a
    // height of 320 would need a width of 568.9; the expected 568 is even, as libx264 requires for
    // 4:2:0 video.
    const struct {
        VideoQuality quality;
        const char* size;
    } cases[] = {{VideoQuality::Original(), "1920,1080"},
                 {VideoQuality::Low(), "568,320"},
                 {VideoQuality::Medium(), "960,540"},
                 {VideoQuality::High(), "1920,1080"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.quality.to_string().data(), static_cast<std::size_t>(c.quality.to_string().size())));
        VideoMediaCompressor_Posix compressor;
        Answer answer;
        // Declared after the compressor and the answer, so the handle is released before either of
        // them at the end of the iteration.
        const krel::handle2 request = compressor.compress(mediaInfo(source, "video/quicktime"), at(c.quality), answer.callback());
        // The second wait runs only if the first ended without an answer, which gives a slow 1080p
        // encode more time.
        ASSERT_TRUE(toast_test::waitForEvents([&] { return answer.called; }) || answer.wait());
        ASSERT_EQ(answer.result, MediaProcessingResult::Success());
        EXPECT_EQ(answer.name(), "clip.final.mov");
        const std::string out = answer.path();
        const std::string file = std::filesystem::path(out).filename().string();
        EXPECT_TRUE(file.rfind("clip_", 0) == 0 && file.ends_with(".mp4")) << file;
        // csv=p=0 drops the section name, so the whole output for Low is "h264,568,320" and a line
        // end.
        EXPECT_EQ(media_test::output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
                                     "csv=p=0 '" + out + "'"),
                  std::string("h264,") + c.size + "\n");
        const double seconds = std::stod(media_test::output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'"));
        // The frame rate changes from 25 to 30, but the length must not. The tolerance of 0.1 s is
        // three frames at 30 per second.
        EXPECT_NEAR(seconds, 5.0, 0.1);
    }
}

TEST_F(VideoCompression, TwoRequestsInOneSecondGiveTwoFilesAndAnExistingOutputNeverPrompts) {
    const std::string source = clip("short.mp4", "testsrc=size=320x240:rate=25:duration=1");
    VideoMediaCompressor_Posix compressor;
    Answer first, second;
    // Both requests are made before either is awaited, so names built from the clock's seconds
    // alone would normally collide.
    const krel::handle2 a = compressor.compress(mediaInfo(source, "video/mp4"), at(VideoQuality::Low()), first.callback());
    const krel::handle2 b = compressor.compress(mediaInfo(source, "video/mp4"), at(VideoQuality::Low()), second.callback());
    ASSERT_TRUE(first.wait() && second.wait());
    ASSERT_EQ(first.result, MediaProcessingResult::Success());
    ASSERT_EQ(second.result, MediaProcessingResult::Success());
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(std::filesystem::exists(first.path()) && std::filesystem::exists(second.path()));

    // ffmpeg itself, given our arguments and an output that exists: it refuses at once, asks nothing.
    QProcess ffmpeg;
    // The first output exists by now, which is the case -n is for. QProcess leaves the child's
    // standard input open as a pipe, so a question from ffmpeg would hang until the wait below
    // gives up.
    ffmpeg.start(QStringLiteral("ffmpeg"), VideoMediaCompressor_Posix::arguments(QString::fromStdString(source), VideoQuality::Low(),
                                                                                 QString::fromStdString(first.path())));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(ffmpeg.waitForFinished(20000)) << "ffmpeg waited for an answer";
    EXPECT_NE(ffmpeg.exitCode(), 0);
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_NE(ffmpeg.readAllStandardError().indexOf("already exists"), -1);

    // The lists are compared whole, so order counts: what stands after -i applies to the output.
    // Medium adds a scale filter; Original has none and keeps the source's size.
    EXPECT_EQ(VideoMediaCompressor_Posix::arguments(QStringLiteral("/in.mov"), VideoQuality::Medium(), QStringLiteral("/out.mp4")),
              (QStringList{"-nostdin", "-n", "-i", "/in.mov", "-vcodec", "libx264", "-r", "30", "-vf", "scale=960:540", "/out.mp4"}));
    EXPECT_EQ(VideoMediaCompressor_Posix::arguments(QStringLiteral("/in.mov"), VideoQuality::Original(), QStringLiteral("/out.mp4")),
              (QStringList{"-nostdin", "-n", "-i", "/in.mov", "-vcodec", "libx264", "-r", "30", "/out.mp4"}));
}

TEST_F(VideoCompression, AnEncoderThatNeverEndsIsKilledAtTheLimitAndNoneOnPathIsNotFound) {
    const std::string source = clip("short.mp4", "testsrc=size=320x240:rate=25:duration=1");
    const std::string pidFile = home / "ffmpeg.pid";
    // exec turns the shell into sleep under the same PID, so the number written by echo $$ belongs
    // to the very process that has to be killed. Without exec, sleep would be a child that could
    // outlive the shell.
    fakeFfmpeg("echo $$ > '" + pidFile + "'\nexec /bin/sleep 600\n");
    {
        // One log per block keeps the lines of one case from satisfying the next.
        desktop_test::SourceLog log(logSource, krel::incident::level::error);
        // The limit is 1500 ms. The check below allows 8000 ms for the kill and the answer, still
        // far from the 600 s the fake would sleep.
        VideoMediaCompressor_Posix compressor(1500);
        Answer answer;
        QElapsedTimer clock;
        clock.start();
        const krel::handle2 request = compressor.compress(mediaInfo(source, "video/mp4"), at(VideoQuality::Low()), answer.callback());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        EXPECT_LT(clock.elapsed(), 8000);
        EXPECT_TRUE(logged(log, "Error Compression video process timed out"));
        std::ifstream in(pidFile);
        pid_t pid = 0;
        // Reading a number also proves that the fake was really started.
        ASSERT_TRUE(in >> pid);
        // Signal 0 sends nothing and only asks whether the PID exists. A killed child that nobody
        // has waited for still exists as a zombie, so ESRCH means it was also reaped.
        EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
        EXPECT_EQ(errno, ESRCH);
    }
    fakeFfmpeg("echo 'Unknown encoder' >&2\nexit 1\n");
    {
        desktop_test::SourceLog log(logSource, krel::incident::level::error);
        VideoMediaCompressor_Posix compressor;
        Answer answer;
        const krel::handle2 request = compressor.compress(mediaInfo(source, "video/mp4"), at(VideoQuality::Low()), answer.callback());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        bool withText = false;
        // The prefix and ffmpeg's own error text must be in the same entry, so that the log tells
        // why the encoder failed.
        for (const std::string& line : log.lines())
            withText = withText || (line.rfind("Error Failed compressing video at: ", 0) == 0 && line.find("Unknown encoder") != std::string::npos);
        EXPECT_TRUE(withText);
    }
    ::setenv("PATH", (home / "empty").c_str(), 1);
    {
        // PATH now names a folder this test never creates.
        desktop_test::SourceLog log(logSource, krel::incident::level::error);
        VideoMediaCompressor_Posix compressor;
        Answer answer;
        const krel::handle2 request = compressor.compress(mediaInfo(source, "video/mp4"), at(VideoQuality::Low()), answer.callback());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        EXPECT_TRUE(logged(log, "Error FFmpeg not found"));
    }
    // There is still no ffmpeg on PATH, so these messages show that a bad source is reported
    // without needing one. The second path is the home folder itself: it exists but is not a file.
    for (const auto& [path, message] : {std::pair<std::string, const char*>{home / "missing.mp4", "Error Source file not found"},
                                        std::pair<std::string, const char*>{home.path().string(), "Error Source file invalid"}}) {
        desktop_test::SourceLog log(logSource, krel::incident::level::error);
        VideoMediaCompressor_Posix compressor;
        Answer answer;
        const krel::handle2 request = compressor.compress(mediaInfo(path, "video/mp4"), at(VideoQuality::Low()), answer.callback());
        // No events are handled between the call and this check, so the callback has to run inside
        // compress().
        EXPECT_TRUE(answer.called) << "at once";
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        EXPECT_TRUE(logged(log, message)) << message;
    }
    VideoMediaCompressor_Posix compressor;
    // The type is matched without regard to case, and the file /x need not exist for a yes.
    for (const auto& [mime, supported] : {std::pair<const char*, bool>{"video/mp4", true}, {"VIDEO/MP4", true},
                                          {"video/quicktime", true}, {"video/x-msvideo", false}, {"image/png", false}})
        EXPECT_EQ(compressor.isSupported(mediaInfo("/x", mime)), supported) << mime;
}

TEST_F(VideoCompression, PropertiesOfPicturesAndVideos) {
    // The half second would expose a duration cut to whole seconds.
    const std::string video = clip("one-and-a-half.mp4", "testsrc=size=640x360:rate=25:duration=1.5");
    const std::string audio = home / "tone.m4a";
    ASSERT_TRUE(media_test::make("ffmpeg -nostdin -y -f lavfi -i sine=duration=1 '" + audio + "'"));
    const std::string picture = home / "p.png";
    // testsrc has no end of its own here; -frames:v 1 stops it after one picture.
    ASSERT_TRUE(media_test::make("ffmpeg -nostdin -y -f lavfi -i testsrc=size=300x200 -frames:v 1 '" + picture + "'"));
    MediaPropertiesDetector_Posix detector;
    const krel::optional<VideoProperties> properties = detector.getVideoProperties(mediaInfo(video, "video/mp4"));
    ASSERT_TRUE(properties.has_value());
    EXPECT_EQ(properties->width, 640);
    EXPECT_EQ(properties->height, 360);
    // Whole milliseconds of the container's duration, as ffprobe reads it.
    const double seconds = std::stod(media_test::output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + video + "'"));
    EXPECT_NEAR(seconds, 1.5, 0.05);
    // The cast drops the fraction of a millisecond before scaling to microseconds: 1.5204 s gives
    // 1520 and then 1520000.
    EXPECT_EQ(properties->duration, static_cast<std::int64_t>(seconds * 1000.0) * 1000);
    EXPECT_FALSE(detector.getVideoProperties(mediaInfo(audio, "audio/mp4")).has_value()) << "no video stream";
    const krel::optional<ImageSize> size = detector.getImageProperties(mediaInfo(picture, "image/png"));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 300);
    EXPECT_EQ(size->height, 200);
    // The picture is the one just measured and only the name is cleared, so the empty name alone
    // causes the refusal.
    MediaInfo nameless = mediaInfo(picture, "image/png");
    nameless.fileName = krel::string();
    EXPECT_FALSE(detector.getImageProperties(nameless).has_value());
    EXPECT_FALSE(detector.getImageProperties(mediaInfo(home / "missing.png", "image/png")).has_value());
}

} // namespace
