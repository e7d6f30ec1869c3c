// The icon line edit's form and styles, the event callback registry (the registrations a resize
// brings, and none left for a destroyed object) and the overlay's placements.
#include "Gui/Common/CustomEventFilter/CustomEventFilter.h"
#include "Gui/Common/IconLineEdit/FocusLineEdit.h"
#include "Gui/Common/IconLineEdit/IconLineEdit.h"
#include "Gui/Common/Overlay/Overlay.h"
#include "app_test_support.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Checks the icon line edit through its inner widgets, found by object name, then the registry
// that calls back on other objects' events, then the overlay that pins widgets to a host. The
// registry is one shared instance, so its tests compare entry counts with a count taken beforehand
// instead of with fixed totals. The overlay's arithmetic is checked first on bare sizes and then
// on live widgets. The fixture's application outlives the widgets local to a test body.
class SmallWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

TEST_F(SmallWidgetsTest, AnIconLineEditIsAFixedBoxWhosePasswordModeHidesOnlyTheText) {
    IconLineEdit edit;
    EXPECT_EQ(edit.objectName(), QStringLiteral("IconLineEdit"));
    EXPECT_EQ(edit.minimumSize(), QSize(320, 60));
    EXPECT_EQ(edit.maximumSize(), QSize(320, 60));
    edit.resize(600, 200);
    EXPECT_EQ(edit.size(), QSize(320, 60));
    auto* prefix = edit.findChild<QLineEdit*>(QStringLiteral("prefix"));
    ASSERT_NE(prefix, nullptr);
    edit.setPrefix(QStringLiteral("+49"));
    // isHidden reads the widget's own flag and so works although the edit is never shown;
    // isVisible would be false before and after showPrefix.
    EXPECT_TRUE(prefix->isHidden()) << "hidden until shown";
    edit.showPrefix();
    EXPECT_FALSE(prefix->isHidden());
    edit.setPasswordMode(true);
    EXPECT_EQ(edit.lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(prefix->echoMode(), QLineEdit::Normal);
    edit.setPasswordMode(false);
    EXPECT_EQ(edit.lineEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(edit.focusProxy(), edit.lineEdit());

    QSignalSpy changed(&edit, &IconLineEdit::editChanged);
    QSignalSpy pressed(&edit, &IconLineEdit::buttonPressed);
    edit.setText(QStringLiteral("alice"));
    EXPECT_EQ(edit.text(), QStringLiteral("alice"));
    EXPECT_FALSE(edit.isEmpty());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().at(0).toString(), QStringLiteral("alice"));
    edit.editButton()->click();
    EXPECT_EQ(pressed.size(), 1);
    QSignalSpy keys(&edit, &IconLineEdit::keyPressed);
    // Sent to the inner line edit, the key must be both reported by the outer widget and still
    // typed. The cursor stands at the end after setText, so the letter is appended.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(edit.lineEdit(), &key);
    EXPECT_EQ(keys.size(), 1);
    EXPECT_EQ(edit.text(), QStringLiteral("alicea"));
}

TEST_F(SmallWidgetsTest, AnIconLineEditRebuildsOnlyForNewValues) {
    IconLineEdit edit;
    auto* frame = edit.findChild<QFrame*>(QStringLiteral("frame"));
    auto* icon = edit.findChild<QLabel*>(QStringLiteral("editIcon"));
    auto* status = edit.findChild<QLabel*>(QStringLiteral("statusIcon"));
    int rebuilds = 0;
    QObject::connect(&edit, &IconLineEdit::styleSheetChanged, [&] { ++rebuilds; });
    edit.setBackgroundColor(QStringLiteral("#FFFFFF"));
    edit.setBackgroundColor(QStringLiteral("#FFFFFF"));
    EXPECT_EQ(rebuilds, 1);
    // The sheet has a fixed form in which values not yet set leave gaps. The unit is part of that
    // form, so a radius is passed as a bare "8" and becomes "8px".
    EXPECT_EQ(frame->styleSheet(), QStringLiteral("background-color: #FFFFFF; border: ; border-radius: px;"));
    EXPECT_EQ(icon->maximumSize(), QSize(30, 30)) << "no icon yet";
    EXPECT_TRUE(status->isHidden());
    edit.setBorder(QStringLiteral("1px solid #000000"));
    edit.setBorderRadius(QStringLiteral("8"));
    EXPECT_EQ(frame->styleSheet(),
              QStringLiteral("background-color: #FFFFFF; border: 1px solid #000000; border-radius: 8px;"));
    edit.setEditIcon(QStringLiteral(":/Images/Resources/Images/Icons/user_icon.svg"));
    EXPECT_EQ(icon->size(), QSize(20, 20));
    EXPECT_TRUE(icon->styleSheet().contains(QStringLiteral("user_icon")));
    // The button's sheet needs both the normal and the hover image, so it stays empty until the
    // second one is set.
    edit.setButtonIconNormal(QStringLiteral(":/Images/Resources/Images/Icons/show_icon.svg"));
    EXPECT_TRUE(edit.editButton()->styleSheet().isEmpty()) << "the hover image is missing";
    edit.setButtonIconHover(QStringLiteral(":/Images/Resources/Images/Icons/show_icon_hover.svg"));
    EXPECT_TRUE(edit.editButton()->styleSheet().contains(QStringLiteral("show_icon_hover")));
    edit.setStatusErrorIcon(QStringLiteral(":/Images/Resources/Images/Icons/close_icon.svg"));
    EXPECT_TRUE(status->isHidden()) << "the status icon never shows";
}

TEST_F(SmallWidgetsTest, AResizeRegistrationCoversTheAncestorsAndTheirLayouts) {
    // Under two layouts: a window with a layout holding a panel with a layout holding the widget.
    QWidget window;
    auto* windowLayout = new QVBoxLayout(&window);
    auto* panel = new QWidget;
    windowLayout->addWidget(panel);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* widget = new QWidget;
    new QVBoxLayout(widget);
    panelLayout->addWidget(widget);
    CustomEventFilter& registry = CustomEventFilter::instance();
    const int before = registry.entryCount();
    std::vector<std::pair<QObject*, int>> seen;
    CustomEventFilter::addCallback(widget, QEvent::Resize,
                                   [&](QObject* object, QEvent* event) { seen.emplace_back(object, event->type()); });
    // Three Resize entries, for the widget, the panel and the window, and two LayoutRequest
    // entries, for the layouts of the panel and the window.
    EXPECT_EQ(registry.entryCount() - before, 5);
    for (const QObject* object : {static_cast<QObject*>(widget), static_cast<QObject*>(panel), static_cast<QObject*>(&window)})
        EXPECT_TRUE(registry.isRegistered(object, QEvent::Resize));
    EXPECT_TRUE(registry.isRegistered(panelLayout, QEvent::LayoutRequest));
    EXPECT_TRUE(registry.isRegistered(windowLayout, QEvent::LayoutRequest));
    EXPECT_FALSE(registry.isRegistered(widget->layout(), QEvent::LayoutRequest)) << "the widget's own layout is not";

    // The window's resize calls back with the window, and the window still gets its event.
    seen.clear();
    QResizeEvent resize(QSize(300, 200), QSize(100, 100));
    QCoreApplication::sendEvent(&window, &resize);
    ASSERT_FALSE(seen.empty());
    // Just the first call is compared: the window's layout may resize the panel and the widget in
    // turn, and they are registered too.
    EXPECT_EQ(seen.front().first, &window);
    EXPECT_EQ(seen.front().second, QEvent::Resize);

    // Any other type registers the object alone; a second registration replaces the first.
    int first = 0;
    int second = 0;
    const int beforeOther = registry.entryCount();
    CustomEventFilter::addCallback(widget, QEvent::Show, [&](QObject*, QEvent*) { ++first; });
    CustomEventFilter::addCallback(widget, QEvent::Show, [&](QObject*, QEvent*) { ++second; });
    // An entry belongs to a pair of object and event type, so the second call for the same pair
    // changes the callback and not the count.
    EXPECT_EQ(registry.entryCount() - beforeOther, 1);
    QEvent show(QEvent::Show);
    QCoreApplication::sendEvent(widget, &show);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(SmallWidgetsTest, ADestroyedObjectsCallbacksNeverRun) {
    CustomEventFilter& registry = CustomEventFilter::instance();
    const int before = registry.entryCount();
    int called = 0;
    {
        QWidget window;
        new QVBoxLayout(&window);
        auto* child = new QWidget;
        window.layout()->addWidget(child);
        CustomEventFilter::addCallback(child, QEvent::Resize, [&](QObject*, QEvent*) { ++called; });
        // The child's Resize, the window's Resize and the LayoutRequest of the window's layout.
        // The child has no layout, and there is no panel in between.
        EXPECT_EQ(registry.entryCount() - before, 3);
    }
    EXPECT_EQ(registry.entryCount(), before) << "the entries went with their objects";
    // New objects, possibly at the same addresses, are not called back.
    for (int i = 0; i < 20; ++i) {
        QWidget window;
        new QVBoxLayout(&window);
        QResizeEvent resize(QSize(50, 50), QSize(10, 10));
        QCoreApplication::sendEvent(&window, &resize);
    }
    EXPECT_EQ(called, 0);
}

TEST(OverlayPlacement, WidgetsLandAtTheirCornersEdgesAndCentre) {
    // Offsets from the right and bottom are subtracted, so a negative one points outwards: 100 -
    // 20 - (-5) = 85, and 80 - 20 - 6 = 54. From the centre they are added: (100 - 20) / 2 + 2 =
    // 42. Without a horizontal flag x counts from the left, as in the last case.
    struct {
        Qt::Alignment alignment;
        int x;
        int y;
        QPoint expected;
    } cases[] = {
        {Qt::AlignRight | Qt::AlignBottom, -5, 0, {85, 60}},
        {Qt::AlignRight | Qt::AlignTop, -5, 0, {85, 0}},
        {Qt::AlignLeft | Qt::AlignTop, 3, 4, {3, 4}},
        {Qt::AlignHCenter | Qt::AlignVCenter, 0, 0, {40, 30}},
        {Qt::AlignHCenter | Qt::AlignBottom, 2, 6, {42, 54}},
        {Qt::AlignVCenter, 1, -1, {1, 29}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Overlay::place(QSize(100, 80), QSize(20, 20), c.alignment, c.x, c.y), c.expected)
            << static_cast<int>(c.alignment);
}

TEST_F(SmallWidgetsTest, AnOverlayKeepsItsWidgetsPinnedAndMovesThemToANewHost) {
    QWidget host;
    host.resize(100, 80);
    host.show();
    Overlay overlay(&host);
    overlay.addWidget(nullptr, Qt::AlignRight, 0, 0);
    auto* pinned = new QPushButton;
    // Sized before it is added, because the placement reckons with the widget's size: 100 - 20 + 5
    // = 85 and 80 - 20 = 60.
    pinned->resize(20, 20);
    overlay.addWidget(pinned, Qt::AlignRight | Qt::AlignBottom, -5, 0);
    EXPECT_EQ(pinned->parentWidget(), &host);
    EXPECT_EQ(pinned->geometry(), QRect(85, 60, 20, 20));
    for (QSize size : {QSize(300, 200), QSize(40, 30)}) {
        // A visible host gets its resize event within this call, whereas a hidden one would get it
        // when shown, so the new position can be read at once: 285, 180 and then 25, 10.
        host.resize(size);
        EXPECT_EQ(pinned->geometry().topLeft(), QPoint(size.width() + 5 - 20, size.height() - 20));
    }
    QWidget other;
    other.resize(60, 60);
    other.show();
    overlay.setHost(&other);
    EXPECT_EQ(pinned->parentWidget(), &other);
    // Qt hides a widget when its parent changes, so a move to a new host needs a show afterwards.
    // The widget now belongs to that host and is deleted with it.
    EXPECT_TRUE(pinned->isHidden()) << "hidden until something shows it";
    EXPECT_EQ(pinned->geometry().topLeft(), QPoint(45, 40));

    // Re-parenting the overlay to a widget makes that widget the host.
    auto* owned = new Overlay(nullptr);
    QWidget third;
    third.resize(50, 50);
    // No setHost call is needed: the overlay takes its host from the new parent, which also owns
    // it from here on and deletes it.
    owned->setParent(&third);
    EXPECT_EQ(owned->host(), &third);
}

} // namespace
