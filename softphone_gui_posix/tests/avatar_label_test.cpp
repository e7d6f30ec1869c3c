// The avatar label off screen over a recording asset-request service: one request per distinct
// avatar, the process-wide cache shared by every label, the default avatar while loading and on any
// failure, requests cancelled with their label, and the circle cut from the centre of a picture.
#include "Gui/Common/ActionAvatarLabel/ActionAvatarLabel.h"
#include "Gui/Common/AvatarLabel/AvatarLabel.h"
#include "theme_test_support.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using Rurezizer::Assets::AssetRequest;
using Rurezizer::Assets::AssetRequestManager;
using Rurezizer::MediaProcessing::MediaProcessingResult;

// Keeps every request until the test completes it; a released handle marks its request cancelled.
class RecordingAssets final : public AssetRequestManager {
public:
    struct Pending {
        AssetRequest request;
        PixmapCallback done;
        bool cancelled = false;
    };

    krel::handle2 requestAsset(const AssetRequest& request, PixmapCallback done) override {
        auto pending = std::make_shared<Pending>(Pending{request, std::move(done)});
        requests.push_back(pending);
        return krel::make_handle2([weak = std::weak_ptr<Pending>(pending)] {
            if (auto p = weak.lock())
                p->cancelled = true;
        });
    }
    krel::handle2 requestAssetPath(const AssetRequest&, PathCallback) override { return nullptr; }

    // Completes the request as the service would: never after its handle was released.
    void complete(std::size_t index, MediaProcessingResult result, krel::optional<QPixmap> picture) {
        Pending& pending = *requests.at(index);
        if (!pending.cancelled)
            pending.done(result, std::move(picture));
    }

    std::vector<std::shared_ptr<Pending>> requests;
};

AssetRequest urlRequest(const char* url) {
    return AssetRequest(AssetRequest::Variant(AssetRequest::UrlAssetRequest{krel::string(krel::string_ref(url)), {}}));
}

QPixmap filled(QSize size, QColor colour) {
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return pixmap;
}

QColor centreOf(const QLabel& label) {
    const QImage image = label.pixmap().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// The built-in theme gives the default avatar.
class AvatarLabelTest : public ThemeTest {
protected:
    void SetUp() override {
        ThemeTest::SetUp();
        resources().refresh(false);
        QPixmapCache::clear();
    }
    void TearDown() override {
        QPixmapCache::clear();
        ThemeTest::TearDown();
    }
    AvatarLabel::AssetsLookup lookup() {
        return [this] { return krel::shared_ptr<AssetRequestManager>(assets); };
    }

    krel::shared_ptr<RecordingAssets> assets = krel::make_shared<RecordingAssets>();
};

TEST_F(AvatarLabelTest, EachDistinctAvatarIsRequestedOnceAndThenComesFromTheSharedCache) {
    AvatarLabel first(lookup(), nullptr);
    first.resize(64, 64);
    first.setAvatar(urlRequest("https://example.com/alice.png"));
    first.setAvatar(urlRequest("https://example.com/alice.png"));
    ASSERT_EQ(assets->requests.size(), 1u);
    // While it loads, a second label showing the same avatar asks on its own: the cache fills on
    // completion only.
    AvatarLabel second(lookup(), nullptr);
    second.setAvatar(urlRequest("https://example.com/alice.png"));
    ASSERT_EQ(assets->requests.size(), 2u);
    assets->complete(0, MediaProcessingResult::Success(), filled({40, 40}, Qt::red));
    EXPECT_EQ(centreOf(first), QColor(Qt::red));

    AvatarLabel third(lookup(), nullptr);
    third.setAvatar(urlRequest("https://example.com/alice.png"));
    EXPECT_EQ(assets->requests.size(), 2u);
    EXPECT_EQ(centreOf(third), QColor(Qt::red));
    EXPECT_EQ(third.pixmap().size(), QSize(40, 40));
}

// A failure, or a success without a picture, shows the default avatar, never the picture that was
// there before; so does a label without the service.
TEST_F(AvatarLabelTest, FailuresAndAMissingServiceShowTheDefaultAvatar) {
    const QPixmap fallback = AvatarLabel::defaultAvatar();
    ASSERT_FALSE(fallback.isNull()) << "the built-in theme has a default avatar";
    AvatarLabel label(lookup(), nullptr);
    label.resize(48, 48);
    label.setAvatar(urlRequest("https://example.com/good.png"));
    assets->complete(0, MediaProcessingResult::Success(), filled({48, 48}, Qt::blue));
    ASSERT_EQ(centreOf(label), QColor(Qt::blue));
    const QImage expected = AvatarLabel::circularCut(fallback.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation)).toImage();

    const struct {
        const char* url;
        MediaProcessingResult result;
        bool withPicture;
    } failures[] = {{"https://example.com/404.png", MediaProcessingResult::Failed(), true},
                    {"https://example.com/odd.tiff", MediaProcessingResult::Unsupported(), false},
                    {"https://example.com/empty.png", MediaProcessingResult::Success(), false}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.url);
        label.setAvatar(urlRequest("https://example.com/good.png"));
        ASSERT_EQ(centreOf(label), QColor(Qt::blue));
        label.setAvatar(urlRequest(f.url));
        // The default shows while it loads, and stays.
        EXPECT_EQ(label.pixmap().toImage(), expected);
        assets->complete(assets->requests.size() - 1, f.result,
                         f.withPicture ? krel::optional<QPixmap>(filled({48, 48}, Qt::green)) : krel::optional<QPixmap>());
        EXPECT_EQ(label.pixmap().toImage(), expected);
    }

    AvatarLabel alone(AvatarLabel::AssetsLookup(), nullptr);
    alone.resize(48, 48);
    alone.setAvatar(urlRequest("https://example.com/other.png"));
    EXPECT_EQ(alone.pixmap().toImage(), expected);
}

// A new request cancels the one before, a destroyed label cancels its own, and a completion that
// still comes for either changes nothing.
TEST_F(AvatarLabelTest, RequestsEndWithTheirLabelAndWithTheNextRequest) {
    auto* label = new AvatarLabel(lookup(), nullptr);
    label->resize(32, 32);
    label->setAvatar(urlRequest("https://example.com/a.png"));
    label->setAvatar(urlRequest("https://example.com/b.png"));
    ASSERT_EQ(assets->requests.size(), 2u);
    EXPECT_TRUE(assets->requests[0]->cancelled);
    EXPECT_FALSE(assets->requests[1]->cancelled);
    // Even a service that calls late reaches nothing through the guarded pointer.
    RecordingAssets::PixmapCallback late = assets->requests[1]->done;
    delete label;
    EXPECT_TRUE(assets->requests[1]->cancelled);
    late(MediaProcessingResult::Success(), filled({32, 32}, Qt::red));
    QPixmap cached;
    EXPECT_FALSE(QPixmapCache::find(AvatarLabel::cacheKeyOf(urlRequest("https://example.com/b.png")), &cached));

    // An avatar shown from the cache ends the request before it too: the older picture, loading
    // slowly, never lands over the one the label now shows.
    QPixmapCache::insert(AvatarLabel::cacheKeyOf(urlRequest("https://example.com/cached.png")), filled({32, 32}, Qt::blue));
    AvatarLabel shown(lookup(), nullptr);
    shown.resize(32, 32);
    shown.setAvatar(urlRequest("https://example.com/slow.png"));
    shown.setAvatar(urlRequest("https://example.com/cached.png"));
    assets->complete(assets->requests.size() - 1, MediaProcessingResult::Success(), filled({32, 32}, Qt::red));
    EXPECT_EQ(centreOf(shown), QColor(Qt::blue));
}

TEST_F(AvatarLabelTest, PicturesAreCutToTheCircleOfTheirCentreSquare) {
    // Three bands across the long side: only the middle one is in the square.
    const auto banded = [](QSize size, bool landscape) {
        QPixmap pixmap(size);
        pixmap.fill(Qt::blue);
        QPainter painter(&pixmap);
        const int side = std::min(size.width(), size.height());
        const int offset = (std::max(size.width(), size.height()) - side) / 2;
        painter.fillRect(landscape ? QRect(offset, 0, side, side) : QRect(0, offset, side, side), Qt::red);
        return pixmap;
    };
    // An odd difference of one pixel leaves the half-difference 0: the whole picture is the "square".
    const struct {
        QSize size;
        bool landscape;
        QSize cut;
    } cases[] = {{{200, 100}, true, {100, 100}}, {{100, 150}, false, {100, 100}}, {{80, 80}, true, {80, 80}},
                 {{101, 100}, true, {101, 100}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
        AvatarLabel label(AvatarLabel::AssetsLookup(), nullptr);
        label.setPixmap(banded(c.size, c.landscape));
        const QImage circle = label.pixmap().toImage();
        const int side = std::min(c.size.width(), c.size.height());
        ASSERT_EQ(circle.size(), c.cut);
        // Inside the circle only the centre square's colour; the corners are transparent.
        for (const QPoint at : {QPoint(side / 2, side / 2), QPoint(3, side / 2), QPoint(side - 4, side / 2),
                                QPoint(side / 2, 3), QPoint(side / 2, side - 4)})
            EXPECT_EQ(circle.pixelColor(at), QColor(Qt::red)) << at.x() << "," << at.y();
        const int right = c.cut.width() - 1;
        for (const QPoint at : {QPoint(0, 0), QPoint(right, 0), QPoint(0, side - 1), QPoint(right, side - 1)})
            EXPECT_EQ(circle.pixelColor(at).alpha(), 0) << at.x() << "," << at.y();
    }
    AvatarLabel label(AvatarLabel::AssetsLookup(), nullptr);
    label.setPixmap(filled({10, 10}, Qt::red));
    label.setPixmap(QPixmap());
    EXPECT_EQ(label.pixmap().size(), QSize(10, 10));
}

TEST_F(AvatarLabelTest, TheActionAvatarLabelReportsLeftPressesOfAnEnabledLabel) {
    ActionAvatarLabel label;
    label.resize(24, 24);
    label.show();
    QSignalSpy clicked(&label, &ActionAvatarLabel::onUserClicked);
    QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(&label, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
    label.setEnabled(false);
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
}

} // namespace
