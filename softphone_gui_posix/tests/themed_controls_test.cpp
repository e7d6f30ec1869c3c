// The themed controls and the action buttons off screen: the application style sheet's qproperty-
// rules write their images, every theme change rebuilds every themed widget exactly once, unchanged
// writes rebuild nothing, and the registry of theme delegates stays sorted as widgets die. Also the
// call participant's call action button: its clicks and its accessible interface.
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "app_test_support.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

// The application object is rebuilt for each test and taken down after it. Qt needs it before the
// first widget is constructed and until the last one is gone; the tests keep their widgets in
// local variables, so those die before TearDown runs.
class ThemedControlsTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// QString::count finds the part anywhere in the text, so the callers include the opening brace:
// "QPushButton {" does not match inside "QPushButton:hover {". The cast gives the checks a plain
// int on Qt versions whose count is wider.
int countOf(const QString& text, const char* part) {
    return static_cast<int>(text.count(QLatin1String(part)));
}

TEST_F(ThemedControlsTest, QpropertyRulesWriteTheImagesAndBuildTheSheets) {
    QWidget host;
    // The selectors name each widget by type and object name, so the names set below must match
    // the ids here. The action button gets all three icons, because without the pressed one it
    // builds no sheet.
    host.setStyleSheet(QStringLiteral(
        "ThemedButton#b { qproperty-normalImagePath: \"n.svg\"; qproperty-hoverImagePath: \"h.svg\"; }"
        "ThemedLabel#l { qproperty-normalImagePath: \"n.svg\"; qproperty-hoverImagePath: \"h.svg\"; }"
        "ThemedCheckbox#c { qproperty-onStateImage: \"on.svg\"; qproperty-offStateImage: \"off.svg\"; }"
        "ThemedSlider#s { qproperty-thumbImage: \"t.svg\"; }"
        "ActionButton#a { qproperty-icon: \"i.svg\"; qproperty-iconHover: \"ih.svg\"; qproperty-iconPressed: "
        "\"ip.svg\"; qproperty-iconWidth: 20; qproperty-iconHeight: 18; }"));
    auto* layout = new QVBoxLayout(&host);
    auto* button = new ThemedButton;
    button->setObjectName(QStringLiteral("b"));
    auto* label = new ThemedLabel;
    label->setObjectName(QStringLiteral("l"));
    auto* box = new ThemedCheckbox;
    box->setObjectName(QStringLiteral("c"));
    auto* slider = new ThemedSlider;
    slider->setObjectName(QStringLiteral("s"));
    auto* action = new ActionButton;
    action->setObjectName(QStringLiteral("a"));
    // The layout already belongs to the host, so adding a widget makes it the host's child. That
    // puts it under the host's style sheet and leaves its deletion to the host.
    for (QWidget* w : std::initializer_list<QWidget*>{button, label, box, slider, action})
        layout->addWidget(w);
    // Qt writes qproperty- values when it polishes a widget, which showing the host brings about.
    // Before this call the getters would not yet return the values from the sheet.
    host.show();

    EXPECT_EQ(button->normalImagePath(), QStringLiteral("n.svg"));
    // Five state rules (selected, selected-hover and disabled fall back), then the tool-tip rule.
    const QString b = button->styleSheet();
    EXPECT_EQ(countOf(b, "image: "), 5) << b.toStdString();
    for (const char* head : {"QPushButton {", "QPushButton:hover {", "QPushButton[selected='true'] {",
                             "QPushButton:hover[selected='true'] {", "QPushButton:disabled {", "QToolTip {"})
        EXPECT_EQ(countOf(b, head), 1) << head;
    EXPECT_GT(b.indexOf(QLatin1String("QToolTip")), b.indexOf(QLatin1String("QPushButton:disabled")));
    // Two paths give three image rules here, as one of the label's states falls back to a given
    // picture.
    EXPECT_EQ(countOf(label->styleSheet(), "image: "), 3);
    EXPECT_EQ(countOf(box->styleSheet(), "QCheckBox::indicator:checked { image: "), 1);
    EXPECT_EQ(countOf(slider->styleSheet(), "ThemedSlider::handle:horizontal"), 1);
    EXPECT_EQ(countOf(action->styleSheet(), "icon: "), 3);
    EXPECT_EQ(action->iconSize(), QSize(20, 18));
}

TEST_F(ThemedControlsTest, EachThemeChangeRebuildsEachWidgetOnceAndUnchangedWritesNothing) {
    ThemedButton button;
    ThemedLabel label;
    ThemedCheckbox box;
    ThemedSlider slider;
    ActionButton action;
    button.setNormalImagePath(QStringLiteral("n"));
    button.setHoverImagePath(QStringLiteral("h"));
    label.setImagePaths(QStringLiteral("n"), QStringLiteral("h"));
    box.setOnStateImage(QStringLiteral("on"));
    box.setOffStateImage(QStringLiteral("off"));
    slider.setThumbImage(QStringLiteral("t"));
    // The spies start after the first writes, so the initial builds are not counted. The order
    // matters: index 1 is the label, which is checked on its own below.
    QSignalSpy spies[] = {QSignalSpy(&button, &ThemedButton::styleSheetChanged),
                          QSignalSpy(&label, &ThemedLabel::styleSheetChanged),
                          QSignalSpy(&box, &ThemedCheckbox::styleSheetChanged),
                          QSignalSpy(&slider, &ThemedSlider::styleSheetChanged),
                          QSignalSpy(&action, &ActionButton::styleSheetChanged)};
    const QString buttonSheet = button.styleSheet();

    // Unchanged values: nothing. setImagePaths always tells once.
    button.setNormalImagePath(QStringLiteral("n"));
    box.setOnStateImage(QStringLiteral("on"));
    slider.setThumbImage(QStringLiteral("t"));
    // Writing -1 to a fresh action button is expected to be no change, so -1 stands for a width
    // that was not set.
    action.setIconWidth(-1);
    for (QSignalSpy& spy : spies)
        EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(button.styleSheet(), buttonSheet);
    label.setImagePaths(QStringLiteral("n"), QStringLiteral("h"));
    EXPECT_EQ(spies[1].count(), 1);
    // Clearing the label's one signal lets all five spies start from zero for the theme changes.
    spies[1].clear();

    // One static call has to reach every widget here. After two calls a count of 1 would mean a
    // missed rebuild and 4 a doubled one; the action button signals too, although it has no icons
    // yet.
    SoftphoneDelegate::onApplicationThemeUpdated();
    SoftphoneDelegate::onApplicationThemeUpdated();
    for (QSignalSpy& spy : spies)
        EXPECT_EQ(spy.count(), 2);
    // Replaced sheets stay as they were; the slider appends a rule per rebuild and the last wins.
    EXPECT_EQ(button.styleSheet(), buttonSheet);
    // One rule comes from the first setThumbImage and one from each of the two theme changes, 1 +
    // 2 = 3. The unchanged write in between added none.
    EXPECT_EQ(countOf(slider.styleSheet(), "ThemedSlider::handle:horizontal"), 3);

    // An action button without its pressed icon keeps its sheet and its icon size.
    const QSize size = action.iconSize();
    action.setIconPath(QStringLiteral("i"));
    action.setIconHover(QStringLiteral("h"));
    action.setIconWidth(10);
    action.setIconHeight(10);
    EXPECT_TRUE(action.styleSheet().isEmpty());
    EXPECT_EQ(action.iconSize(), size);
}

TEST_F(ThemedControlsTest, TheRegistryStaysSortedAsWidgetsDie) {
    // is_sorted accepts equal neighbours, so adjacent_find also rules out a delegate registered
    // twice. std::less gives pointers to unrelated objects a total order, which a plain < does not
    // promise.
    auto sorted = [] {
        const krel::array<ThemeDelegate*> all = ThemeDelegate::registered();
        return std::is_sorted(all.begin(), all.end(), std::less<const ThemeDelegate*>()) &&
               std::adjacent_find(all.begin(), all.end()) == all.end();
    };
    // Counts are compared with this starting value, so delegates registered elsewhere do not
    // disturb the test.
    const std::int32_t before = ThemeDelegate::registeredCount();
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        std::vector<QWidget*> made;
        // The remainder of i by 4 picks the kind, so twelve rounds make three widgets of each
        // kind.
        for (int i = 0; i < 12; ++i) {
            QWidget* w = i % 4 == 0   ? static_cast<QWidget*>(new ThemedButton)
                         : i % 4 == 1 ? static_cast<QWidget*>(new ThemedLabel)
                         : i % 4 == 2 ? static_cast<QWidget*>(new ActionButton)
                                      : static_cast<QWidget*>(new CallActionToolButton);
            layout->addWidget(w);
            made.push_back(w);
        }
        EXPECT_EQ(ThemeDelegate::registeredCount(), before + 12);
        EXPECT_TRUE(sorted());
        // The indexes follow the order of creation, not of addresses, so the removals fall at
        // unpredictable places in the sorted registry.
        for (std::size_t i : {5u, 0u, 11u, 7u}) {
            // The cast needs a living object, so it comes before the delete. Afterwards the
            // pointer is only a value to look up and must not be dereferenced.
            const auto* delegate = dynamic_cast<ThemeDelegate*>(made[i]);
            delete made[i];
            EXPECT_FALSE(ThemeDelegate::isRegistered(delegate));
            EXPECT_TRUE(sorted());
        }
        EXPECT_EQ(ThemeDelegate::registeredCount(), before + 8);
    }
    // The host has deleted the eight remaining widgets by now, and each must have left the
    // registry.
    EXPECT_EQ(ThemeDelegate::registeredCount(), before);
}

TEST_F(ThemedControlsTest, CallActionButtonClicksByItsButtonItsContainerAndItsAccessiblePress) {
    QWidget window;
    auto* button = new CallActionButton(&window);
    button->setToolTipText(QStringLiteral("Hold"));
    window.show();
    QSignalSpy clicked(button, &CallActionButton::callActionButtonClicked);

    QTest::mouseClick(button->actionButton(), Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    button->activate();
    EXPECT_EQ(clicked.count(), 2);
    QTest::mouseClick(button, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 2);
    // Disabling the inner button leaves the container's activation working.
    button->setButtonEnabled(false);
    QTest::mouseClick(button->actionButton(), Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 2);
    button->activate();
    EXPECT_EQ(clicked.count(), 3);
    EXPECT_EQ(button->actionButton()->toolTip(), QStringLiteral("Hold"));

    // Qt keeps the interface and deletes it with its object, so the test does not free it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Hold"));
    button->setSelected(true);
    EXPECT_TRUE(button->actionButton()->property("selected").toBool());
    EXPECT_FALSE(accessible->state().selected) << "never selected for a screen reader";
    EXPECT_TRUE(accessible->state().focusable);
    EXPECT_TRUE(accessible->state().selectable);
    button->setFocus(Qt::TabFocusReason);
    // Whether the window really gets the focus depends on the platform, so the state is compared
    // with hasFocus rather than with true.
    EXPECT_EQ(accessible->state().focused, button->hasFocus());
    // The inner button is still disabled here, yet the accessible press counts as a click, like
    // activate above; the toggle action below does not.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.count(), 4);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(clicked.count(), 4);

    // The factory needs both the right class name and the right object. First the name fits but
    // the object does not, then the reverse; null tells Qt that this factory has no interface to
    // offer.
    QObject plain;
    EXPECT_EQ(callActionButtonAccessibleFactory(QStringLiteral("CallActionButton"), &plain), nullptr);
    EXPECT_EQ(callActionButtonAccessibleFactory(QStringLiteral("CallActionToolButton"), button), nullptr);
}

} // namespace
