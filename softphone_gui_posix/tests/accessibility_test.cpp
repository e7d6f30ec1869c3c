// Keyboard navigation: which widget a move picks, the frame over the focused widget, the service's
// focus lists and its handling of keys, clicks and the focus, and the main window's areas under it.
#include "Gui/Accessibility/AccessibilityOverlay.h"
#include "Gui/Accessibility/FocusNavigation.h"
#include "Gui/MainApplicationScreen.h"
#include "Services/Accessibility/Impl/AccessibilityServiceImpl.h"

#include "ApplicationModules.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "app_test_support.h"
#include "krel_message_pump.h"
#include "sdk_test_support.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "storage_test_support.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_exception.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace Rurezizer::Accessibility;

// The program's SDK, with its own modules, over a fresh home in a process of its own.
void withProgramSdk(const std::function<void()>& body) {
    // An ASSERT that fails inside body returns from body only, so the SDK is still shut down
    // afterwards.
    app_test::inProgramProcess([&](char** argv) {
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        body();
        SoftphoneDelegate::instance().shutdown();
    });
}

// Gives a test the QApplication that widgets need, making one only if the process has none. The
// application ends with this object only when this object made it, so it has to be declared before
// the test's widgets, which are then destroyed first.
class QtApp {
public:
    QtApp() {
        if (QApplication::instance() == nullptr)
            _app.emplace(_argc, _argv);
    }

private:
    // QApplication keeps referring to argc and argv, so they are members declared before _app:
    // they are built before it and destroyed after it. The name takes nine letters and the closing
    // NUL.
    int _argc = 1;
    char _name[10] = "softphone";
    char* _argv[2] = {_name, nullptr};
    std::optional<QApplication> _app;
};

// The parent owns the button. All buttons are 20 by 20, so the distance between two of them along
// an axis is simply the difference of their coordinates.
QPushButton* buttonAt(QWidget* parent, const char* name, int x, int y) {
    auto* button = new QPushButton(QString::fromLatin1(name), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(x, y, 20, 20);
    return button;
}

// The window is never shown, so the picks here rest on the candidates' geometry and their order in
// the list, not on visibility.
TEST(FocusNavigation, ListMovesWrapAndDirectionsPickTheNearestOnTheirAxis) {
    QtApp app;
    QWidget window;
    window.resize(400, 400);
    QWidget* a = buttonAt(&window, "a", 100, 100);
    QWidget* b = buttonAt(&window, "b", 100, 110); // 10 px below a
    QWidget* c = buttonAt(&window, "c", 100, 103); // 3 px below a: not below by the rule
    QWidget* d = buttonAt(&window, "d", 160, 100); // right of a
    QWidget* e = buttonAt(&window, "e", 100, 50);  // above a, as far as f
    QWidget* f = buttonAt(&window, "f", 100, 150); // below a, 50 px
    QWidget* outside = buttonAt(&window, "x", 300, 300);
    // The list moves follow this order, a, b, d, whatever the positions; the direction moves below
    // get lists whose order differs from the distance.
    const QList<QWidget*> three{a, b, d};
    // For Down from a, the candidates c, f and b lie 3, 50 and 10 px lower: c is too close to
    // count and b wins although it comes last. The moves are flags: Up | Down accepts e and f,
    // both 50 px away, and the list order decides.
    const struct {
        const char* name;
        QWidget* current;
        QList<QWidget*> candidates;
        int move;
        QWidget* expected;
    } cases[] = {
        {"next", a, three, FocusMove::Next, b},
        {"next wraps from the last", d, three, FocusMove::Next, a},
        {"previous wraps from the first", a, three, FocusMove::Previous, d},
        {"next from outside the list", outside, three, FocusMove::Next, a},
        {"previous from outside the list", outside, three, FocusMove::Previous, d},
        {"no current widget: the first for any move", nullptr, three, FocusMove::Previous, a},
        {"an empty list", a, {}, FocusMove::Next, nullptr},
        {"down: the nearest below, 3 px is not below", a, {c, f, b}, FocusMove::Down, b},
        {"down: only 3 px below", a, {c}, FocusMove::Down, nullptr},
        {"right", a, {b, d, e}, FocusMove::Right, d},
        {"up", a, {b, d, e}, FocusMove::Up, e},
        {"a tie keeps the earlier", a, {e, f}, FocusMove::Up | FocusMove::Down, e},
        {"the current widget is never its own target", a, {a}, FocusMove::Down, nullptr},
    };
    // The loop variable hides the button c, which the table has already taken in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findNextFocusWidget(c.current, c.candidates, c.move), c.expected);
    }
    // Off the asked axis costs: d (60 px right, level) against a widget 40 px right and 40 px down.
    QWidget* diagonal = buttonAt(&window, "g", 140, 140);
    // The level distance is the plain difference, 160 - 100 = 60. In a straight line the diagonal
    // button is nearer, at about 57 px, so the next check holds only if leaving the axis adds to
    // the distance.
    EXPECT_DOUBLE_EQ(focusDistance(a, d, FocusMove::Right), 60.0);
    EXPECT_GT(focusDistance(a, diagonal, FocusMove::Right), focusDistance(a, d, FocusMove::Right));
    // A missing widget gives -1, which no real distance can be; a caller looking for the smallest
    // value has to sort it out first.
    EXPECT_EQ(focusDistance(a, nullptr, FocusMove::Right), -1);
}

TEST(AccessibilityOverlay, FramesItsTargetInItsWindowAndFollowsIt) {
    QtApp app;
    QWidget window;
    window.resize(300, 200);
    QWidget panel(&window);
    panel.setGeometry(50, 40, 200, 100);
    QWidget* target = buttonAt(&panel, "t", 10, 20);
    QWidget other;
    other.resize(120, 90);
    QWidget* elsewhere = buttonAt(&other, "o", 5, 5);
    window.show();
    other.show();

    // The overlay starts in the window that does not hold the first target, so the first setTarget
    // has to reparent it. Its parent widget owns it, which is why nothing here deletes it.
    auto* overlay = new AccessibilityOverlay(&other, 6);
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(overlay->frameRect(), QRect()) << "no target, no frame";
    overlay->setTarget(target);
    EXPECT_EQ(overlay->parentWidget(), &window) << "it moves into its target's window";
    EXPECT_EQ(overlay->geometry(), window.rect());
    // The panel at (50, 40) and the button at (10, 20) in it put the button at (60, 60) in the
    // window. Its last pixel is 60 + 19 = 79, since QRect's corners are inclusive, and the 6 px
    // margin widens the frame to 54..85 on both axes.
    EXPECT_EQ(overlay->frameRect(), QRect(QPoint(60 - 6, 60 - 6), QPoint(60 + 19 + 6, 60 + 19 + 6)));
    // Only the button moves and setTarget is not called again: 50 + 30 = 80 in the window, so the
    // frame's left edge is 74.
    target->move(30, 20);
    EXPECT_EQ(overlay->frameRect().left(), 80 - 6) << "the frame follows its target";
    window.resize(320, 220);
    // The windows differ in size, 320 by 220 against 120 by 90, so the overlay has to take the new
    // window's rectangle along with its parent.
    overlay->setTarget(elsewhere);
    EXPECT_EQ(overlay->parentWidget(), &other);
    EXPECT_EQ(overlay->geometry(), other.rect());
    overlay->setTarget(nullptr);
    EXPECT_EQ(overlay->frameRect(), QRect());
    delete elsewhere;
    EXPECT_EQ(overlay->target(), nullptr);
}

// Without its settings nothing switches navigation on, but the lists and scopes work.
TEST(AccessibilityService, FocusListsReplaceEachOtherPerScopeAndOnlyFocusableWidgetsCount) {
    QtApp app;
    // Built directly and not fetched from the SDK, so the test can reach the timer and the overlay
    // without starting the program.
    AccessibilityServiceImpl service;
    EXPECT_FALSE(service.isAccessibilityAvailable());
    EXPECT_FALSE(service.isAccessibilityNavigationEnabled());
    EXPECT_THROW(service.setRootWidget(nullptr, krel::optional<AccessibilityService::KeyMap>()), krel::exception);

    QWidget window;
    QWidget* first = buttonAt(&window, "first", 0, 0);
    QWidget* hidden = buttonAt(&window, "hidden", 0, 30);
    QWidget* disabled = buttonAt(&window, "disabled", 0, 60);
    QWidget* unfocusable = buttonAt(&window, "unfocusable", 0, 90);
    QWidget* second = buttonAt(&window, "second", 0, 120);
    window.show();
    hidden->hide();
    disabled->setEnabled(false);
    unfocusable->setFocusPolicy(Qt::NoFocus);

    EXPECT_FALSE(service.activateFocusScope(FocusScopeId::SideBar)) << "no list";
    // A list is a function that returns widgets, and its result may hold null entries, which are
    // passed over like the hidden button.
    krel::handle2 onlyHidden = service.addFocusList(FocusScopeId::SideBar, [=] { return QList<QWidget*>{hidden, nullptr}; });
    EXPECT_FALSE(service.activateFocusScope(FocusScopeId::SideBar)) << "nothing in it can take the focus";
    // The first three entries fail for one reason each: hidden, disabled, no focus policy. Then
    // second comes before first although it sits lower in the window, so the pick follows the list
    // and not the layout; its repeat at the end must do no harm.
    krel::handle2 replacing = service.addFocusList(FocusScopeId::SideBar, [=] {
        return QList<QWidget*>{hidden, disabled, unfocusable, second, first, second};
    });
    ASSERT_TRUE(service.activateFocusScope(FocusScopeId::SideBar));
    EXPECT_EQ(service.getCurrentFocusScope(), krel::optional<FocusScopeId>(FocusScopeId::SideBar));
    EXPECT_EQ(service.focusedWidget(), second) << "the first that can take the focus";
    // Moves the focus off the expected widget, so that the next check shows it being brought back
    // to the head of the list.
    service.setFocusedWidget(first);
    EXPECT_EQ(service.focusFirstInCurrentScope(), second);
    service.setFocusedWidget(nullptr);
    EXPECT_EQ(service.focusedWidget(), second) << "null is ignored";

    // Assigning an empty handle releases the registration. The handle stands for the scope and not
    // for its own list, so releasing an old handle after a replacement takes the new list away
    // too. Code that swaps a scope's list has to let the old handle go before it adds the new
    // list.
    onlyHidden = krel::handle2();
    EXPECT_FALSE(service.activateFocusScope(FocusScopeId::SideBar)) << "either handle removes the scope's list";
    replacing = krel::handle2();

    // Both handles are released by now, so this shows that setting the root starts the timer and
    // creates the overlay even with no list and with navigation off.
    service.setRootWidget(&window, krel::optional<AccessibilityService::KeyMap>());
    EXPECT_TRUE(service.isNavigationTimerActive());
    ASSERT_NE(service.overlay(), nullptr);
    EXPECT_FALSE(service.overlay()->isVisible()) << "navigation is off";
    krel::handle2 list = service.addFocusList(FocusScopeId::MasterPane, [=] { return QList<QWidget*>{first}; });
    list = krel::handle2();
    EXPECT_FALSE(service.isNavigationTimerActive()) << "the timer stops with the last list";
}

using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;

// Sets the preference through its text form, so the tests also cover how the text is read. The
// result of lock() is used unchecked, so the SDK has to be running.
void setAvailable(const char* text) {
    Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock()->keys().accessibilityAvailable.setStringValue(krel::string_ref(text));
}

// The reference points into the storage service, so it must not be kept beyond the SDK's shutdown.
QSettingsStorage& persistent() {
    return Rurezizer::SdkServiceHolder::get<Rurezizer::Storage::QSettingsStorageService>().lock()->getPersistentStorage();
}

krel::shared_ptr<AccessibilityService> service() {
    return Rurezizer::SdkServiceHolder::get<AccessibilityService>().lock();
}

// The order of the steps matters: the stored key is checked for absence twice before the first
// call that may write it, since once written it would hide a write made too early.
TEST(AccessibilityService, TheFeatureFollowsItsPreferenceAndTheChoiceIsStoredOnlyWhenItChanges) {
    withProgramSdk([] {
        const krel::shared_ptr<AccessibilityService> a11y = service();
        ASSERT_TRUE(a11y);
        EXPECT_FALSE(a11y->isAccessibilityAvailable()) << "off by default";
        a11y->setAccessibilityNavigationEnabled(true);
        EXPECT_FALSE(persistent().contains(navigationEnabledKey)) << "no choice while the feature is not offered";

        // The texts that switch the feature on are followed by two that do not, so "yes" and "0"
        // have to turn it off again and not just leave it off.
        const std::pair<const char*, bool> texts[] = {{"On", true}, {"1", true}, {"on", true}, {"yes", false}, {"0", false}};
        for (const auto& [text, available] : texts) {
            SCOPED_TRACE(text);
            setAvailable(text);
            EXPECT_EQ(a11y->isAccessibilityAvailable(), available);
        }
        setAvailable("on");
        a11y->setAccessibilityNavigationEnabled(false);
        EXPECT_FALSE(persistent().contains(navigationEnabledKey)) << "switching off what was never on writes nothing";
        EXPECT_FALSE(a11y->isAccessibilityNavigationEnabled());
        a11y->setAccessibilityNavigationEnabled(true);
        EXPECT_TRUE(persistent().contains(navigationEnabledKey));
        EXPECT_TRUE(a11y->isAccessibilityNavigationEnabled());
        // The choice stored above is true, yet it reads as false: the preference is asked on top
        // of the stored choice.
        setAvailable("0");
        EXPECT_FALSE(a11y->isAccessibilityNavigationEnabled()) << "the choice counts only while the feature is offered";
    });
}

// sendEvent delivers the key at once, through the application's event filters, so a test can check
// the focus on the next line. No release follows. Backtab is sent with Shift, as Qt reports
// Shift+Tab.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &event);
}

TEST(AccessibilityService, KeysMoveTheFocusThroughTheScopeAndClicksChooseTheScope) {
    withProgramSdk([] {
        setAvailable("1");
        const krel::shared_ptr<AccessibilityService> a11y = service();
        a11y->setAccessibilityNavigationEnabled(true);
        // The tests need members that only the implementation has, such as the timer's step. The
        // cast is to a reference, so another implementation would throw here and not yield a null
        // pointer.
        auto& impl = dynamic_cast<AccessibilityServiceImpl&>(*a11y);

        QWidget window;
        window.resize(300, 300);
        QWidget* one = buttonAt(&window, "one", 0, 0);
        QWidget* two = buttonAt(&window, "two", 0, 30);
        QWidget* three = buttonAt(&window, "three", 0, 60);
        QWidget* shared = buttonAt(&window, "shared", 100, 0);
        window.show();
        window.activateWindow();
        // QApplication::focusWidget() is null while none of the application's windows is active,
        // so the focus checks below need an active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        a11y->setRootWidget(&window, krel::optional<AccessibilityService::KeyMap>());
        krel::handle2 master = a11y->addFocusList(FocusScopeId::MasterPane, [=] { return QList<QWidget*>{one, two, three, shared}; });
        krel::handle2 details = a11y->addFocusList(FocusScopeId::DetailsPane, [=] { return QList<QWidget*>{shared}; });
        ASSERT_TRUE(a11y->activateFocusScope(FocusScopeId::MasterPane));

        // Runs the timer's work by hand, so the test does not wait for it. Activating a scope only
        // picks the service's focused widget; the keyboard focus and the frame are checked after
        // this step.
        impl.runNavigationStep();
        EXPECT_EQ(QApplication::focusWidget(), one) << "the timer brings the keyboard focus";
        EXPECT_TRUE(impl.overlay()->isVisible());
        EXPECT_EQ(impl.overlay()->target(), one);

        // From three, the third of four entries, Tab goes to shared, the last one, and the next
        // Tab wraps to one. The service's own focused widget changes with the key press, without a
        // timer step between.
        a11y->setFocusedWidget(three);
        press(three, Qt::Key_Tab);
        EXPECT_EQ(impl.focusedWidget(), shared);
        press(shared, Qt::Key_Tab);
        EXPECT_EQ(impl.focusedWidget(), one) << "Tab on the last comes round to the first";
        press(one, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(impl.focusedWidget(), shared) << "Backtab on the first goes to the last";

        int heard = 0;
        // The handle keeps the listener registered. It must not outlive heard, which the lambda
        // refers to; it is released below, before the test ends.
        krel::handle2 listener = a11y->addKeyPressListener([&](QKeyEvent* event) {
            ++heard;
            event->accept();
        });
        press(shared, Qt::Key_Tab);
        EXPECT_EQ(heard, 1);
        EXPECT_EQ(impl.focusedWidget(), shared) << "a listener that takes the key keeps the focus still";
        listener = krel::handle2();
        press(shared, Qt::Key_Tab);
        EXPECT_EQ(heard, 1) << "a released listener hears nothing";
        EXPECT_EQ(impl.focusedWidget(), one);

        // A widget both scopes list: the scope first by name takes the click.
        QTest::mouseClick(shared, Qt::LeftButton);
        // MasterPane is the current scope and lists this button too, but being current gives it no
        // precedence.
        EXPECT_EQ(a11y->getCurrentFocusScope(), krel::optional<FocusScopeId>(FocusScopeId::DetailsPane));
        EXPECT_EQ(impl.focusedWidget(), shared);

        // The focused widget hides: the scope's first that can take the focus takes over at the
        // timer's step.
        a11y->activateFocusScope(FocusScopeId::MasterPane);
        a11y->setFocusedWidget(two);
        impl.runNavigationStep();
        EXPECT_EQ(QApplication::focusWidget(), two);
        // The list still returns the hidden button, and the service skips it. The replacement is
        // one, the head of the list, and not three, the neighbour that follows.
        two->hide();
        impl.runNavigationStep();
        EXPECT_EQ(impl.focusedWidget(), one);

        // Switching off hides the frame at once, without a timer step, and leaves the service's
        // focused widget as it was.
        a11y->setAccessibilityNavigationEnabled(false);
        EXPECT_FALSE(impl.overlay()->isVisible());
        press(one, Qt::Key_Tab);
        EXPECT_EQ(impl.focusedWidget(), one) << "keys are the application's with navigation off";
        // The lists hold plain pointers to the window's buttons, so they are released while the
        // window still exists.
        master = krel::handle2();
        details = krel::handle2();
    });
}

// The window hands its three areas to the service when navigation is on, starts in the page's list,
// and Tab at an area's end goes to the next area through the service.
TEST(AccessibilityService, TheMainWindowsAreasTakeTheFocusInTurn) {
    withProgramSdk([] {
        setAvailable("on");
        const krel::shared_ptr<AccessibilityService> a11y = service();
        a11y->setAccessibilityNavigationEnabled(true);
        auto& impl = dynamic_cast<AccessibilityServiceImpl&>(*a11y);
        {
            // The inner block destroys the window before the last check, while the service is
            // still running.
            MainApplicationScreen window;
            window.initialize();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            EXPECT_EQ(a11y->getCurrentFocusScope(), krel::optional<FocusScopeId>(FocusScopeId::MasterPane));
            ASSERT_NE(window.dialPadKeypad(), nullptr);
            QWidget* field = window.dialPadKeypad()->numberField();
            EXPECT_EQ(impl.focusedWidget(), field) << "the page's first widget";
            const QList<QWidget*> master = window.focusListOfScope(FocusScopeId::MasterPane);
            ASSERT_FALSE(master.isEmpty());
            // Starts from the last entry of the page's list, where a scope on its own would wrap
            // round to its first widget; here the Tab has to leave the scope instead.
            a11y->setFocusedWidget(master.last());
            impl.runNavigationStep();
            press(master.last(), Qt::Key_Tab);
            const krel::optional<FocusScopeId> next = a11y->getCurrentFocusScope();
            // The value is read through *next below, which needs one to be there.
            ASSERT_TRUE(next.has_value());
            EXPECT_NE(*next, FocusScopeId::MasterPane) << "past the page's end the next area takes the focus";
            // The test leaves open which area comes next and asks only that the focus is on the
            // first widget of that area's list.
            EXPECT_EQ(impl.focusedWidget(), window.focusListOfScope(*next).first());
        }
        // The lists have to go with the window, or a later timer step would ask a destroyed window
        // for its widgets.
        EXPECT_FALSE(impl.isNavigationTimerActive()) << "the window's lists went with it";
    });
}

} // namespace

namespace {

// A button that tells how many connections its destroyed signal has.
class CountedButton final : public QPushButton {
public:
    using QPushButton::QPushButton;
    // QObject::receivers is protected, hence the subclass. SIGNAL() is matched as text, so the
    // signature has to stay exactly destroyed(QObject*).
    int destroyedReceivers() const { return receivers(SIGNAL(destroyed(QObject*))); }
};

// Focusing one widget again and again connects its destruction once; deleting the focused widget
// takes the frame off it, and the scope's next widget takes the focus at the timer's step.
TEST(AccessibilityService, AFocusedWidgetIsWatchedOnceAndItsDeletionLeavesNoFrameOnIt) {
    withProgramSdk([] {
        setAvailable("1");
        const krel::shared_ptr<AccessibilityService> a11y = service();
        a11y->setAccessibilityNavigationEnabled(true);
        auto& impl = dynamic_cast<AccessibilityServiceImpl&>(*a11y);
        QWidget window;
        window.resize(300, 300);
        auto* doomed = new CountedButton(QStringLiteral("doomed"), &window);
        doomed->setGeometry(0, 0, 20, 20);
        QWidget* next = buttonAt(&window, "next", 0, 30);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        a11y->setRootWidget(&window, krel::optional<AccessibilityService::KeyMap>());
        // Asks the window for its children on each call, so a deleted button drops out of the list
        // by itself. A list of captured pointers, as in the tests above, would still hold the
        // deleted one.
        krel::handle2 list = a11y->addFocusList(FocusScopeId::SideBar, [&] { return window.findChildren<QWidget*>(); });
        ASSERT_TRUE(a11y->activateFocusScope(FocusScopeId::SideBar));
        // Activating the scope may already have focused and connected the button, so the bound
        // below is at most one more, not exactly one. A connection per call would give three more.
        const int before = doomed->destroyedReceivers();
        for (int i = 0; i < 3; ++i)
            a11y->setFocusedWidget(doomed);
        EXPECT_LE(doomed->destroyedReceivers(), before + 1) << "one watch per widget, not one per call";
        impl.runNavigationStep();
        EXPECT_EQ(impl.overlay()->target(), doomed);

        // The deletion is immediate and no event loop runs before the checks, so the service has
        // to react within the destroyed signal. It forgets the widget but picks no successor by
        // itself yet.
        delete doomed;
        EXPECT_EQ(impl.focusedWidget(), nullptr);
        EXPECT_FALSE(impl.overlay()->isVisible()) << "the frame leaves a deleted widget at once";
        EXPECT_TRUE(a11y->focusFirstInCurrentScope() == next);
        impl.runNavigationStep();
        EXPECT_EQ(QApplication::focusWidget(), next);
        list = krel::handle2();
        EXPECT_FALSE(impl.isNavigationTimerActive()) << "no list left, no timer";
    });
}

} // namespace
