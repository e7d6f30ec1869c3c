// The widget gallery off screen under two themes, the built-in one and a dark one from a theme
// document: every widget of the set is there under its object name, and each one's picture differs
// between the themes (the theme reaches every widget, through the application style sheet and the
// theme broadcast).
#include "theme_test_support.h"

#include "Gui/Common/Gallery/WidgetGallery.h"
#include "Gui/Common/TopBanner.h"
#include "Rurezizer/SoftphoneDelegate.h"

#include <QImage>
#include <QPropertyAnimation>
#include <QPixmap>

#include <map>

namespace {

using WidgetGalleryTest = ThemeTest;

// Takes one picture per shown widget, keyed by object name, so that two calls under different
// themes can be compared entry by entry. Pending events are handled first, so that layout and
// style changes are in the pictures.
std::map<QString, QImage> pictures(WidgetGallery& gallery) {
    QApplication::processEvents();
    // The banner's slide is run to its end rather than waited for.
    for (TopBanner* banner : gallery.findChildren<TopBanner*>())
        for (QPropertyAnimation* animation : {banner->opacityAnimation(), banner->positionAnimation()})
            if (animation->state() == QAbstractAnimation::Running)
                animation->setCurrentTime(TopBanner::animationMs);
    std::map<QString, QImage> out;
    for (const QString& name : gallery.shownNames()) {
        auto* widget = gallery.findChild<QWidget*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        // A widget that isn't found leaves no entry, and the checks on the names and on the map
        // sizes then show it. All pictures get the same pixel format, so that comparing them
        // compares their pixels.
        if (widget != nullptr)
            out[name] = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }
    return out;
}

TEST_F(WidgetGalleryTest, EveryWidgetIsShownAndRestyledByATheme) {
    // The test itself passes the resources' change signal on to the theme broadcast, which the
    // widgets need in order to follow a refresh. The connection is kept so that it can be removed
    // at the end.
    const QMetaObject::Connection told = QObject::connect(&resources(), &Resources::themeChanged, &resources(),
                                                          [] { SoftphoneDelegate::onApplicationThemeUpdated(); });
    // The built-in theme is loaded before the gallery is built, so the widgets start out with its
    // colours.
    resources().refresh(false);
    WidgetGallery gallery;
    // A fixed size keeps the layout comparable, so that the pictures don't differ merely because
    // the window was laid out at another size.
    gallery.resize(720, 900);
    gallery.show();
    const std::map<QString, QImage> light = pictures(gallery);
    // The list is written out instead of taken from shownNames(), so a widget that drops out of
    // the gallery is noticed. A new gallery widget has to be added here by hand.
    for (const char* name : {"galleryNumberEdit", "galleryTextEditWithSend", "galleryCallActionToolButton",
                             "gallerySelectedCallActionToolButton", "galleryCallActionButton", "galleryGesturedButton",
                             "galleryThemedButton", "galleryThemedLabel", "galleryThemedCheckbox", "galleryThemedSlider",
                             "galleryActionButton", "galleryActionLabel", "galleryActionFrame", "galleryElidedLabel", "galleryMessageLabel", "galleryTopBanner", "galleryRecyclingList",
                             "galleryListViewWithMouseEvents", "galleryPullDownList", "galleryAvatarLabel",
                             "galleryTabButton", "galleryThemedToolButton", "galleryThemedSplitButton", "galleryToolBar",
                             "galleryClickSlider", "galleryComboBox", "galleryContextMenu", "galleryConversationListView",
                             "galleryVoiceMessagePlayer", "galleryMediaPlayerWidget", "galleryNotificationBarWidget",
                             "gallerySidePanelButton", "galleryCounterButton", "galleryIconLineEdit", "galleryOverlay",
                             "galleryFlowLayout", "galleryCircularButton", "galleryCircularLabel",
                             "galleryAnimatedProgressWidget", "galleryLabelButton", "galleryMenuEntryWithBadge",
                             "gallerySliderWithToolTip", "galleryProgressCircle", "galleryProgressionWidget",
                             "galleryCountryPicker", "gallerySelectContactUriForm"})
        EXPECT_EQ(light.count(QString::fromLatin1(name)), 1u) << name;

    // Each widget must show at least one of these colours, or a colour that the theme derives from
    // them; otherwise its two pictures are equal and the test fails. A new widget painted from
    // other values needs its own entry here.
    writeMeta(R"({"values": {"desktopth_color_bg_main": "#101820", "desktopth_color_base_primary": "#F0C040",
                             "desktopth_color_bg_input": "#203040", "desktopth_color_text_input": "#E0E0E0",
                             "desktopth_color_text_button": "#102030", "desktopth_color_bg_side_panel": "#302010",
                             "desktopth_color_base_warning": "#A04020",
                             "desktopth_color_text_conferencing_headings": "#40F0C0",
                             "desktopth_color_text_conferencing_headings_highlight": "#F040C0",
                             "desktopth_color_side_panel_tab_other_highlight": "#60A0F0",
                             "desktopth_color_side_panel_tab_other_selected": "#102030",
                             "desktopth_color_badge_count_bg": "#20F060"}})");
    // The same gallery is kept, so the new theme has to reach widgets that already exist and not
    // only ones built after the change.
    resources().refresh(false);
    const std::map<QString, QImage> dark = pictures(gallery);
    // Equal sizes are required before the loop, where at() throws if a name is missing from the
    // second map.
    ASSERT_EQ(dark.size(), light.size());
    for (const auto& [name, picture] : light) {
        SCOPED_TRACE(name.toStdString());
        // A widget of zero size gives a null picture, which would say nothing about the theme, so
        // this is checked before the two are compared.
        ASSERT_FALSE(picture.isNull());
        EXPECT_NE(dark.at(name), picture);
    }
    // Without this, each later theme change on the same resources object would still trigger the
    // broadcast.
    QObject::disconnect(told);
}

} // namespace
