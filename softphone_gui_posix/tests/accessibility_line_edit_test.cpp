// The application's text fields under keyboard navigation, over the program's SDK in a process of
// its own: tabbing into a field puts the cursor at its end instead of selecting its text, while a
// click, or any focus with navigation off, keeps Qt's behaviour, and a selection made before the
// focus left is kept.
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Services/Accessibility/AccessibilityService.h"
#include "app_test_support.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QApplication>
#include <QFocusEvent>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;

// Each case resets the field, sends it a focus change with a chosen reason and compares both
// selection and cursor. Both are needed: selecting all of "12345" also leaves the cursor at 5, so
// the cursor alone would not tell the two behaviours apart.
TEST(AccessibilityLineEdit, TabbingInWithNavigationOnPutsTheCursorAtTheEnd) {
    app_test::inProgramProcess([](char** argv) {
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        const auto a11y = Rurezizer::SdkServiceHolder::get<Rurezizer::Accessibility::AccessibilityService>().lock();
        ASSERT_TRUE(a11y);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new NumberEdit;
        layout->addWidget(field);
        window.show();
        QApplication::setActiveWindow(&window);

        // Sends the focus events straight to the field, so the test sets the reason itself and
        // does not depend on the window system. The FocusOut comes first so that every case is a
        // fresh entry into the field.
        const auto enter = [&](Qt::FocusReason reason) {
            QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
            QApplication::sendEvent(field, &out);
            QFocusEvent in(QEvent::FocusIn, reason);
            QApplication::sendEvent(field, &in);
        };
        // The expected cursor is 5 at the end of "12345", 2 where the case left it, and 3 after
        // setSelection(1, 2), which selects "23" and puts the cursor behind it.
        const struct {
            const char* name;
            bool navigation;
            Qt::FocusReason reason;
            bool selectedBefore;
            const char* selected;
            int cursor;
        } cases[] = {
            {"tab with navigation on", true, Qt::TabFocusReason, false, "", 5},
            {"backtab with navigation on", true, Qt::BacktabFocusReason, false, "", 5},
            {"a click keeps Qt's way", true, Qt::MouseFocusReason, false, "", 2},
            {"tab with navigation off selects all", false, Qt::TabFocusReason, false, "12345", 5},
            {"a selection made before is kept", true, Qt::TabFocusReason, true, "23", 3},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The preference goes first, because the service ignores the switch below while the
            // feature is not offered.
            Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock()->keys().accessibilityAvailable.setStringValue(
                krel::string_ref(c.navigation ? "1" : "0"));
            a11y->setAccessibilityNavigationEnabled(c.navigation);
            // setText drops the selection of the case before but leaves the cursor at the end.
            // Moving it to 2 makes a later 5 the work of the focus event.
            field->setText(QStringLiteral("12345"));
            field->setCursorPosition(2);
            if (c.selectedBefore)
                field->setSelection(1, 2);
            enter(c.reason);
            EXPECT_EQ(field->selectedText(), QString::fromLatin1(c.selected));
            EXPECT_EQ(field->cursorPosition(), c.cursor);
        }
        a11y->setAccessibilityNavigationEnabled(false);
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
