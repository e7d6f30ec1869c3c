// The side bar's buttons (pictures from theme keys or a provisioned style's icons, whose requests a
// newer style cancels, the badge and the actions) and the counter button (its counter's size and the
// icon rebuilds that property writes and mouse events bring).
#include "Gui/Common/CounterButton/CounterButton.h"
#include "Gui/Common/SidePanelButton/SidePanelButton.h"
#include "Services/Assets/AssetRequestManager.h"
#include "app_test_support.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"

#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

using Rurezizer::MediaProcessing::MediaProcessingResult;

// The application object is built before a test's body and dropped after it, so the buttons a test
// keeps as locals are gone before the application is.
class SidePanelAndCounterButtonsTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// Requests wait until the test answers them; a released handle marks its request cancelled.
class HeldAssets final : public Rurezizer::Assets::AssetRequestManager {
public:
    // The name lets a test tell which picture was asked for, the callback is kept so that the test
    // decides when the answer comes, and the flag is set from the handle given to the requester.
    struct Pending {
        krel::string name;
        PathCallback done;
        bool cancelled = false;
    };
    // Pixmap requests get an empty handle, are not recorded and their callback is never run. The
    // tests here look at path requests alone.
    krel::handle2 requestAsset(const Rurezizer::Assets::AssetRequest&, PixmapCallback) override { return {}; }
    // Nothing is answered inside this call, so a test can put a newer style or the button's end
    // between a request and its answer.
    krel::handle2 requestAssetPath(const Rurezizer::Assets::AssetRequest& request, PathCallback done) override {
        const auto* theme = request.light->get_if<Rurezizer::Assets::AssetRequest::ThemeAssetRequest>();
        Pending entry;
        // A request that is not for a theme asset is recorded under an empty name, so its index
        // still counts.
        entry.name = theme != nullptr ? theme->assetName : krel::string();
        entry.done = std::move(done);
        pending.push_back(std::move(entry));
        const std::size_t index = pending.size() - 1;
        // The handle finds its entry by index, because a later push_back may move the vector's
        // elements and leave a pointer to one dangling. It also holds this object, so the tests
        // declare the assets before the button, which is then destroyed first.
        return krel::make_handle2([this, index] { pending[index].cancelled = true; });
    }
    // Answers a request by its place in the order of asking. An answer to a cancelled request is
    // dropped here and does not reach the button. The index is not checked, so tests assert the
    // size of the list first.
    void answer(std::size_t index, MediaProcessingResult result, krel::optional<QString> path) {
        if (!pending[index].cancelled)
            pending[index].done(result, std::move(path));
    }
    std::vector<Pending> pending;
};

Rurezizer::Assets::AssetRequest theme(const char* name) {
    return Rurezizer::Assets::AssetRequest(
        Rurezizer::Assets::AssetRequest::ThemeAssetRequest{krel::string(name), Rurezizer::Assets::AssetRequest::defaultImageOptions()});
}

// Builds a style with raw, untranslated texts. Without icons the optional set stays empty; with
// the prefix "first" it asks for first_normal, first_hover and first_active, names by which two
// styles' requests can be told apart.
Rurezizer::Styles::ButtonStyle style(const char* title, const char* tooltip, bool icons, const char* prefix = "a") {
    Rurezizer::Styles::ButtonStyle s;
    s.labels.normal = Rurezizer::Translations::TranslationRequest::raw(krel::string(title));
    s.tooltip = Rurezizer::Translations::TranslationRequest::raw(krel::string(tooltip));
    if (icons) {
        Rurezizer::Styles::ButtonStyle::Icons set;
        const std::string p(prefix);
        set.normal = theme((p + "_normal").c_str());
        set.hover = theme((p + "_hover").c_str());
        set.active = theme((p + "_active").c_str());
        s.icons = set;
    }
    return s;
}

// The default key alone must leave the paths empty; the hover key then completes the pair. Both
// selected pictures fall back to the hover one, since no key is given for them.
TEST_F(SidePanelAndCounterButtonsTest, ThemeKeysApplyOnceDefaultAndHoverAreBothSet) {
    SidePanelButton button;
    button.setDefaultImageKey(QStringLiteral(":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault.svg"));
    EXPECT_TRUE(button.normalImagePath().isEmpty()) << "nothing before the hover key";
    button.setHoverImageKey(
        QStringLiteral(":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault_Hovered.svg"));
    EXPECT_FALSE(button.normalImagePath().isEmpty());
    EXPECT_EQ(button.selectedImagePath(), button.hoverImagePath());
    EXPECT_EQ(button.selectedHoverImagePath(), button.hoverImagePath());
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("callActionCustomDefault")));
}

// Three styles are applied to one button. The first makes no request, the second makes requests 0
// to 2 and the third makes 3 to 5, which is what the indexes below refer to.
TEST_F(SidePanelAndCounterButtonsTest, AStyleGivesTitleAndPicturesAndASecondStyleCancelsTheFirst) {
    HeldAssets assets;
    SidePanelButton button;
    // Without icons: the built-in pictures at once, no request.
    button.applyStyle(style("Parking", "", false), &assets);
    EXPECT_TRUE(assets.pending.empty());
    // The tooltip passed in is empty, so the title has to serve as tooltip and accessible name
    // too.
    EXPECT_EQ(button.title(), QStringLiteral("Parking")) << "an empty accessibility text takes the title";
    EXPECT_EQ(button.toolTip(), QStringLiteral("Parking"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Parking"));
    EXPECT_EQ(button.normalImagePath(), QString::fromLatin1(SidePanelButton::defaultNormalFile));
    EXPECT_EQ(button.hoverImagePath(), QString::fromLatin1(SidePanelButton::defaultHoveredFile));
    EXPECT_EQ(button.selectedImagePath(), QString::fromLatin1(SidePanelButton::defaultHoveredFile));

    button.applyStyle(style("Queue", "Call queue", true, "first"), &assets);
    EXPECT_EQ(button.toolTip(), QStringLiteral("Call queue"));
    // Asserted rather than expected, since the lines below index the list and would read past its
    // end if requests were lacking.
    ASSERT_EQ(assets.pending.size(), 3u);
    EXPECT_EQ(assets.pending[0].name, "first_normal");
    EXPECT_EQ(assets.pending[2].name, "first_active");
    // One of the three answers arrives before the next style, which leaves requests 1 and 2 open
    // for that style to cancel.
    assets.answer(0, MediaProcessingResult::Success(), QStringLiteral("/icons/first_normal.svg"));
    EXPECT_EQ(button.normalImagePath(), QStringLiteral("/icons/first_normal.svg"));

    button.applyStyle(style("Queue", "Call queue", true, "second"), &assets);
    ASSERT_EQ(assets.pending.size(), 6u);
    EXPECT_TRUE(assets.pending[1].cancelled);
    EXPECT_TRUE(assets.pending[2].cancelled);
    // This late answer belongs to the replaced style. Its entry is cancelled, so first_hover.svg
    // must not turn up in the paths checked below.
    assets.answer(1, MediaProcessingResult::Success(), QStringLiteral("/icons/first_hover.svg"));
    assets.answer(3, MediaProcessingResult::Success(), QStringLiteral("/icons/second_normal.svg"));
    // Requests 4 and 5 end without a usable path in two ways: one fails, the other succeeds but
    // brings no path. In both cases the built-in hovered picture is expected, while the normal
    // picture from request 3 still applies.
    assets.answer(4, MediaProcessingResult::Failed(), {});
    assets.answer(5, MediaProcessingResult::Success(), {});
    EXPECT_EQ(button.normalImagePath(), QStringLiteral("/icons/second_normal.svg"));
    EXPECT_EQ(button.hoverImagePath(), QString::fromLatin1(SidePanelButton::defaultHoveredFile)) << "a failure";
    EXPECT_EQ(button.selectedImagePath(), QString::fromLatin1(SidePanelButton::defaultHoveredFile)) << "no path";
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("second_normal.svg")));
}

TEST_F(SidePanelAndCounterButtonsTest, DestroyingTheButtonCancelsItsRequests) {
    HeldAssets assets;
    {
        // The inner scope ends the button while the assets live on, so the cancelled flags can
        // still be read afterwards.
        SidePanelButton button;
        button.applyStyle(style("Queue", "", true), &assets);
    }
    ASSERT_EQ(assets.pending.size(), 3u);
    for (const auto& pending : assets.pending)
        EXPECT_TRUE(pending.cancelled);
}

TEST_F(SidePanelAndCounterButtonsTest, TheBadgeIsPlacedFromTheFirstWidthAndActionsNeedAClick) {
    SidePanelButton button;
    button.resize(40, 40);
    EXPECT_FALSE(button.isBadgeVisible());
    // The badge is shown first at width 40. The resize to 60 and the second call must not move it:
    // x stays 25, which is 15 in from the right edge of the first width.
    button.setBadgeVisible(true);
    button.resize(60, 60);
    button.setBadgeVisible(true);
    auto* badge = button.findChild<QLabel*>(QStringLiteral("SidePanelButtonBadge"));
    auto* small = button.findChild<QLabel*>(QStringLiteral("SidePanelButtonBadgeSmall"));
    ASSERT_NE(badge, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(badge->geometry(), QRect(25, 5, 8, 8));
    // The small label sits 3 pixels inside the badge on both axes, 25 + 3 = 28 and 5 + 3 = 8, and
    // its side of 4 is half the badge's 8.
    EXPECT_EQ(small->geometry(), QRect(28, 8, 4, 4));
    EXPECT_TRUE(button.isBadgeVisible());
    button.setBadgeVisible(false);
    EXPECT_TRUE(badge->isHidden());
    EXPECT_TRUE(small->isHidden());

    int clicks = 0;
    int presses = 0;
    // The click action is left empty here. Had this call connected the long press all the same,
    // the count after the second call would be 2 and not 1.
    SidePanelButton::connectActions(&button, {{}, [&] { ++presses; }});
    Q_EMIT button.onUserLongPressed();
    EXPECT_EQ(presses, 0) << "a long press alone connects nothing";
    SidePanelButton::connectActions(&button, {[&] { ++clicks; }, [&] { ++presses; }});
    Q_EMIT button.onUserClicked();
    Q_EMIT button.onUserLongPressed();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(presses, 1);
}

// The expected sheets have a radius of half the height and a font of two thirds of it, both cut to
// whole pixels: 25 gives 12 and 16, the same as 24. The 30 by 18 case shows that the width plays
// no part, as 18 gives 9 and 12.
TEST_F(SidePanelAndCounterButtonsTest, TheCounterIsSizedFromItsHeight) {
    struct {
        QSize size;
        const char* sheet;
    } cases[] = {
        {{24, 24}, "font-size: 16px;border-radius: 12px;"},
        {{25, 25}, "font-size: 16px;border-radius: 12px;"},
        {{30, 18}, "font-size: 12px;border-radius: 9px;"},
    };
    CounterButton button;
    EXPECT_EQ(button.counterLabel()->text(), QStringLiteral("VM"));
    for (const auto& c : cases) {
        button.setCounterSize(c.size);
        EXPECT_EQ(button.counterLabel()->styleSheet(), QString::fromLatin1(c.sheet)) << c.size.height();
        EXPECT_EQ(button.counterLabel()->size(), c.size);
        // The minimum size has to follow as well, so a layout cannot squeeze the counter below the
        // size that its radius was made for.
        EXPECT_EQ(button.counterLabel()->minimumSize(), c.size);
    }
    button.setCounterText(QStringLiteral("7"));
    EXPECT_EQ(button.counterLabel()->text(), QStringLiteral("7"));
}

TEST_F(SidePanelAndCounterButtonsTest, TheIconIsRebuiltOnNewValuesAndOnMouseAndEnabledEvents) {
    CounterButton button;
    int rebuilds = 0;
    // Counts the signal that a changed property brings. The event part further down cannot use
    // this count and looks at the sheet itself.
    QObject::connect(&button, &CounterButton::styleSheetChanged, [&] { ++rebuilds; });
    const QString icon = QStringLiteral(":/Images/Resources/Images/Icons/voicemail_icon.svg");
    button.setIconUrl(icon);
    button.setIconUrl(icon);
    EXPECT_EQ(rebuilds, 1) << "the same value again changes nothing";
    EXPECT_TRUE(button.iconLabel()->styleSheet().contains(QStringLiteral("voicemail_icon")));
    button.setShadowOffset(std::nan(""));
    button.setShadowOffset(std::nan(""));
    // One rebuild came from the icon and one from each NaN write, 1 + 2 = 3, because a NaN
    // compares unequal even to itself.
    EXPECT_EQ(rebuilds, 3) << "NaN never equals the stored value";
    // Zero counts as the value already stored, so the number of signals stays at 3.
    button.setShadowRadius(0);
    EXPECT_EQ(rebuilds, 3);

    // Events rebuild without a signal: the sheet is cleared and must come back.
    for (QEvent::Type type : {QEvent::Enter, QEvent::Leave, QEvent::MouseMove, QEvent::MouseButtonPress,
                              QEvent::MouseButtonRelease, QEvent::EnabledChange}) {
        SCOPED_TRACE(static_cast<int>(type));
        button.iconLabel()->setStyleSheet(QString());
        if (type == QEvent::EnabledChange) {
            // Qt sends the EnabledChange event itself when the state really changes. This case
            // stands last in the list because a disabled widget no longer handles the mouse events
            // that the others send.
            button.setEnabled(false);
        } else if (type == QEvent::Enter || type == QEvent::Leave) {
            QEvent event(type);
            QCoreApplication::sendEvent(&button, &event);
        } else {
            QMouseEvent event(type, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            // sendEvent handles the event before it returns, so the sheet can be checked at once
            // without turning an event loop.
            QCoreApplication::sendEvent(&button, &event);
        }
        EXPECT_TRUE(button.iconLabel()->styleSheet().contains(QStringLiteral("voicemail_icon")));
    }
}

} // namespace
