// The desktop's image compressor on pictures ImageMagick makes: bounding boxes and byte limits as a
// table (sizes read back with identify, WebP decoded by dwebp), failures for what cannot be decoded or
// is too large to hold, and a cancelled request that writes nothing.
#include "Services/MediaProcessing/ImageMediaCompressor_Desktop.h"
#include "Services/MediaProcessing/MediaProcessingCommon.h"

#include "Services/MediaProcessing/JpegCompleteness.h"
#include "app_test_support.h"
#include "fuzz_seed_support.h"
#include "media_test_support.h"
#include "source_log_test_support.h"

#include <gtest/gtest.h>

#include <QImageWriter>
#include <QThreadPool>

#include <filesystem>
#include <fstream>

namespace {

using namespace Rurezizer::MediaProcessing;
using media_test::Answer;
using media_test::mediaInfo;

// Runs the desktop image compressor on generated pictures and judges the files it leaves by
// outside tools. The box helper builds the request, the fixture makes the source pictures in a
// private home and counts the files in the media folder, and Answer collects the asynchronous
// result. A request lives as long as its handle, so the tests keep the handle until the answer has
// come, or drop it on purpose to cancel. The last two tests check the JPEG completeness walk and
// the supported types directly.
ImageProcessingParams box(std::optional<int> width, std::optional<int> height, std::optional<int> limitKb = std::nullopt,
                          std::optional<int> quality = std::nullopt) {
    ImageProcessingParams p;
    // A limit that is not given leaves the params' own default in place instead of overwriting it.
    if (width)
        p.maxWidth = *width;
    if (height)
        p.maxHeight = *height;
    if (limitKb)
        p.maxSizeInKilobytes = *limitKb;
    if (quality)
        p.quality = *quality;
    return p;
}

class ImageCompression : public ::testing::Test {
protected:
    void SetUp() override {
        // Both tools are needed: convert makes the sources and identify measures the results.
        if (!media_test::have("convert") || !media_test::have("identify"))
            GTEST_SKIP() << "ImageMagick is missing";
    }
    std::string picture(const std::string& name, const std::string& how) {
        const std::string path = home / name;
        // A failed convert is reported with its arguments, but the path is still returned; the
        // test then fails further on as well.
        EXPECT_TRUE(media_test::make("convert " + how + " '" + path + "'")) << how;
        return path;
    }
    std::size_t mediaFiles() {
        const std::filesystem::path folder = std::filesystem::path(home / "run") / "media";
        // The folder need not exist before something has been written, and a directory iterator
        // throws on a missing one.
        if (!std::filesystem::exists(folder))
            return 0;
        // The braces make a default directory iterator, which is the end position, so the distance
        // is the number of entries.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }

    // Declared before the application, so the private home is in place when the application starts
    // and is still there when it ends.
    app_test::PrivateHome home;
    app_test::Application application;
};

TEST_F(ImageCompression, BoundingBoxesAndByteLimits) {
    const std::string jpeg = picture("photo.jpg", "-size 1600x1200 plasma:fractal -seed 7 -quality 92");
    const std::string png = picture("wide.png", "-size 1000x500 plasma:fractal -seed 3");
    const std::string turned = picture("turned.jpg", "-size 400x200 plasma:fractal -seed 11 -quality 95");
    // The file stores 400x200, but orientation 6 shows it as 200x400. The box of 100x1000 then
    // halves it to 100x200; ignoring the orientation would give 100x50.
    ASSERT_TRUE(media_test::setJpegOrientation(turned, 6)) << "a quarter turn to portrait";
    // WebP writing comes from an optional Qt plugin, so the row that asks for WebP expects JPEG
    // where the plugin is absent.
    const bool webp = QImageWriter::supportedImageFormats().contains("webp");
    struct Case {
        const char* what;
        std::string source;
        const char* mime;
        ImageProcessingParams params;
        std::string size;      // identify's "WxH"
        const char* extension; // of the written file; none: the source itself
        // Set only in rows whose output size in bytes is checked; a limit inside params alone
        // would not be.
        std::optional<int> limitKb;
    };
    ImageProcessingParams asWebp = box(640, std::nullopt);
    asWebp.formats = krel::array<ImageCompressionFormat>{ImageCompressionFormat::WEBP()};
    ImageProcessingParams jpegFirst = box(640, std::nullopt);
    // Both formats are allowed here; the row using it expects JPEG, so the order of the list
    // matters.
    jpegFirst.formats = krel::array<ImageCompressionFormat>{ImageCompressionFormat::JPEG(), ImageCompressionFormat::WEBP()};
    // The smaller of the two scales decides and the proportions stay. For 1600x1200 in 1000x1000
    // the scales are 0.625 and 0.833, so the result is 1000x750; 1000x500 in 500x500 becomes
    // 500x250. A byte limit without a box keeps the dimensions: the 20 KB row still expects
    // 1000x500.
    const Case cases[] = {
        {"width only", jpeg, "image/jpeg", box(800, std::nullopt), "800x600", ".JPEG", std::nullopt},
        {"height only", jpeg, "image/jpeg", box(std::nullopt, 300), "400x300", ".JPEG", std::nullopt},
        {"both: inside both", png, "image/png", box(500, 500), "500x250", ".JPEG", std::nullopt},
        {"a limit and no quality", jpeg, "image/jpeg", box(1000, 1000, 60), "1000x750", ".JPEG", 60},
        {"a tight limit from quality 100", png, "image/png", box(std::nullopt, std::nullopt, 20, 100), "1000x500", ".JPEG", 20},
        {"WebP when Qt writes it", jpeg, "image/jpeg", asWebp, "640x480", webp ? ".WEBP" : ".JPEG", std::nullopt},
        {"JPEG first in the list", jpeg, "image/jpeg", jpegFirst, "640x480", ".JPEG", std::nullopt},
        {"never enlarged; larger than the source: the source", jpeg, "image/jpeg", box(4000, 4000), "1600x1200",
         nullptr, std::nullopt},
        {"written upright by its orientation", turned, "image/jpeg", box(100, 1000), "100x200", ".JPEG", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageMediaCompressor_Desktop compressor;
        Answer answer;
        // The handle has to stay alive through the wait, since releasing it cancels the request.
        const krel::handle2 request = compressor.compress(mediaInfo(c.source, c.mime), c.params, answer.callback());
        ASSERT_TRUE(answer.wait());
        ASSERT_EQ(answer.result, MediaProcessingResult::Success());
        // The answer's name stays that of the source, even when the data is in a newly written
        // file with another name and extension.
        EXPECT_EQ(answer.name(), std::filesystem::path(c.source).filename().string());
        const std::string out = answer.path();
        if (c.extension == nullptr) {
            // When the source itself is the answer, its exact path comes back and no copy is made.
            EXPECT_EQ(out, c.source);
        } else {
            EXPECT_TRUE(out.ends_with(c.extension)) << out;
            EXPECT_NE(out.find("/media/"), std::string::npos) << out;
        }
        EXPECT_EQ(media_test::pictureSize(out), c.size);
        if (c.limitKb) {
            // Kilobytes count 1024 bytes here, so a limit of 60 allows 61440 bytes.
            EXPECT_LE(std::filesystem::file_size(out), static_cast<std::uintmax_t>(*c.limitKb) * 1024u);
        }
        // A second decoder, where it is installed, confirms that the file is real WebP and not
        // just named so.
        if (out.ends_with(".WEBP") && media_test::have("dwebp")) {
            EXPECT_TRUE(media_test::make("dwebp '" + out + "' -o '" + (home / "check.png") + "'")) << "dwebp reads it";
        }
    }
}

TEST_F(ImageCompression, WhatCannotBeDecodedOrHeldFailsAndNothingIsWritten) {
    const std::string jpeg = picture("photo.jpg", "-size 800x600 plasma:fractal -seed 5");
    const std::string truncated = home / "truncated.jpg";
    {
        std::ifstream in(jpeg, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 400 bytes keep the start of the JPEG but not its picture data.
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 400);
    }
    // ImageMagick's own policy refuses so large a canvas; a policy of the test's lets it make one.
    const std::string policy = home / "policy";
    // The policy file has to exist before convert runs below with its configuration path pointing
    // at this folder.
    std::filesystem::create_directories(policy);
    std::ofstream(policy + "/policy.xml") << "<policymap><policy domain=\"resource\" name=\"width\" value=\"64KP\"/>"
                                             "<policy domain=\"resource\" name=\"height\" value=\"64KP\"/>"
                                             "<policy domain=\"resource\" name=\"area\" value=\"1GP\"/>"
                                             "<policy domain=\"resource\" name=\"disk\" value=\"4GiB\"/></policymap>\n";
    const std::string huge = home / "huge.png";
    // 12000 is under the 64KP allowed for each side, and the 144 million pixels are under the 1GP
    // area, so this policy lets the picture through.
    ASSERT_TRUE(media_test::make("MAGICK_CONFIGURE_PATH='" + policy + "' convert -size 12000x12000 xc:white '" + huge + "'"));
    // Sixteen pixels take 64 bytes at four bytes each, less than the headers of a JPEG need. The
    // request therefore fails although its limit is 10 x 1024 = 10240 bytes.
    const std::string tiny = picture("tiny.png", "-size 4x4 xc:red");
    const struct {
        const char* what;
        std::string source;
        ImageProcessingParams params;
        const char* warning;
    } cases[] = {
        {"a truncated JPEG", truncated, box(400, 400), "Warning Failed to read image"},
        {"12000 x 12000 pixels: over the reader's allocation limit", huge, box(1920, 1920), "Warning Failed to read image"},
        {"no encoding smaller than the pixels", tiny, box(std::nullopt, std::nullopt, 10),
         "Warning Failed to compress image within the size limit MaxSize=10240"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, since an earlier failure may have left a file behind.
        const std::size_t before = mediaFiles();
        desktop_test::SourceLog log("MediaProcessingCommon.cpp");
        ImageMediaCompressor_Desktop compressor;
        Answer answer;
        // Each source is declared as image/png, the JPEG too, so the failures here do not come
        // from an unsupported type.
        const krel::handle2 request = compressor.compress(mediaInfo(c.source, "image/png"), c.params, answer.callback());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        EXPECT_FALSE(answer.file.has_value());
        bool logged = false;
        // rfind with position 0 tests for a prefix, so text after the expected warning does not
        // matter.
        for (const std::string& line : log.lines())
            logged = logged || line.rfind(c.warning, 0) == 0;
        EXPECT_TRUE(logged) << c.warning;
        EXPECT_LE(mediaFiles(), before + 1) << "at most the temporary file of a failed write";
    }
    // No background work for a folder or a missing file: the answer comes at once, the handle is empty.
    for (const std::string& path : {home.path().string(), home / "missing.jpg"}) {
        SCOPED_TRACE(path);
        ImageMediaCompressor_Desktop compressor;
        Answer answer;
        const krel::handle2 request = compressor.compress(mediaInfo(path, "image/jpeg"), box(10, 10), answer.callback());
        // Checked without waiting or running the event loop: the callback has to have run inside
        // compress.
        EXPECT_TRUE(answer.called);
        EXPECT_EQ(answer.result, MediaProcessingResult::Failed());
        EXPECT_FALSE(static_cast<bool>(request));
    }
}

TEST_F(ImageCompression, AReleasedRequestWritesNothingAndIsNotAnswered) {
    // A large source makes it likely that work is still under way when the handle is dropped.
    const std::string jpeg = picture("photo.jpg", "-size 3000x2000 plasma:fractal -seed 9");
    const std::size_t before = mediaFiles();
    ImageMediaCompressor_Desktop compressor;
    Answer answer;
    krel::handle2 request = compressor.compress(mediaInfo(jpeg, "image/jpeg"), box(640, 640), answer.callback());
    // Assigning an empty handle releases the request before the event loop has had a chance to
    // deliver an answer.
    request = krel::handle2();
    // Only once the pool is idle can no late write follow, which gives the file count below its
    // meaning.
    QThreadPool::globalInstance()->waitForDone();
    // An answer already queued for this thread would be delivered here; the second round catches
    // events posted during the first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(answer.called);
    EXPECT_EQ(mediaFiles(), before);
}

// The end-of-image walk on ImageMagick's baseline and progressive JPEGs, whole, with a trailer and cut.
TEST_F(ImageCompression, AJpegIsCompleteOnlyUpToItsEndOfImageMarker) {
    // "None" gives a baseline JPEG and "Plane" a progressive one, whose several scans the walk has
    // to cross before the end marker.
    for (const char* interlace : {"None", "Plane"}) {
        SCOPED_TRACE(interlace);
        const std::string path = picture(std::string("p-") + interlace + ".jpg",
                                         std::string("-size 320x200 plasma:fractal -seed 2 -interlace ") + interlace);
        std::ifstream in(path, std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Guards the cuts below: 300 bytes must be only the beginning and half the file must lie
        // well past it.
        ASSERT_GT(whole.size(), 1000u);
        // The trailer starts with a zero byte, so its length of 10 is given explicitly: three
        // marker bytes and seven letters. It also holds a start-of-image marker, which must not
        // reopen a finished picture. The row without a start marker puts an end marker in its
        // place and keeps the rest of the file unchanged.
        const struct {
            const char* what;
            std::string bytes;
            bool complete;
        } cases[] = {
            {"whole", whole, true},
            {"with a trailer", whole + std::string("\0\xFF\xD8trailer", 10), true},
            {"one byte short", whole.substr(0, whole.size() - 1), false},
            {"in the middle of the scans", whole.substr(0, whole.size() / 2), false},
            {"the headers only", whole.substr(0, 300), false},
            {"no start-of-image marker", "\xFF\xD9" + whole.substr(2), false},
            {"nothing", std::string(), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Each of these inputs is also handed on as a starting input for the fuzz test of the
            // same walk.
            record_fuzz_seed("jpeg_completeness_fuzz", c.bytes);
            EXPECT_EQ(isJpegComplete(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.complete);
        }
    }
}

TEST_F(ImageCompression, SupportedPictureTypes) {
    ImageMediaCompressor_Desktop compressor;
    // Types match whatever their case, and a missing type is not supported. WebP is refused as a
    // source although it can be chosen as an output format.
    const struct {
        const char* mime;
        bool supported;
    } cases[] = {{"image/jpeg", true}, {"IMAGE/PNG", true}, {"image/bmp", true},  {"image/tiff", true},
                 {"image/tif", true},  {"image/heic", true}, {"image/heif", true}, {"image/webp", false},
                 {"image/gif", false}, {"video/mp4", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime == nullptr ? "none" : c.mime);
        // No picture is made at "/x": the answer rests on the declared type, not on the file's
        // content.
        EXPECT_EQ(compressor.isSupported(mediaInfo("/x", c.mime)), c.supported);
    }
}

} // namespace
