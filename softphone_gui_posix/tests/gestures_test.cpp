// The gesture-reporting widgets off screen: which of click, double click, long press and right click
// each input reports, and when, for GesturedButton, ActionLabel and ActionFrame. Long presses are
// Qt's tap-and-hold gesture with its hold time shortened for the test.
#include "Gui/Common/ActionFrame/ActionFrame.h"
#include "Gui/Common/ActionLabel/ActionLabel.h"
#include "Gui/Common/GesturedButton/GesturedButton.h"
#include "app_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGesture>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

constexpr int holdMs = 120;

class GesturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        _savedHold = QTapAndHoldGesture::timeout();
        QTapAndHoldGesture::setTimeout(holdMs);
    }
    void TearDown() override {
        QTapAndHoldGesture::setTimeout(_savedHold);
        application.reset();
    }

    // Records each signal with the time since the input ended, in steps of the click timer: "click"
    // at once, "click+" after the 300 ms wait.
    template <class W> void record(W& widget) {
        log.clear();
        const auto note = [this](const char* name) {
            return [this, name] {
                log += std::string(log.empty() ? "" : " ") + name +
                       (sinceInput.isValid() && sinceInput.elapsed() >= 250 ? "+" : "");
            };
        };
        QObject::connect(&widget, &W::onUserClicked, &widget, note("click"));
        if constexpr (!std::is_same_v<W, ActionFrame>) {
            QObject::connect(&widget, &W::onUserDoubleClicked, &widget, note("double"));
            QObject::connect(&widget, &W::onUserLongPressed, &widget, note("long"));
            QObject::connect(&widget, &W::onUserRightClicked, &widget, note("right"));
        }
    }
    void inputDone() { sinceInput.start(); }
    void settle() { QTest::qWait(450); }

    std::optional<app_test::Application> application;
    std::string log;
    QElapsedTimer sinceInput;

private:
    int _savedHold = 0;
};

struct Input {
    const char* name;
    std::function<void(QWidget&)> act;
};

void press(QWidget& w, Qt::MouseButton b, QPoint at = QPoint(10, 10)) {
    QTest::mousePress(&w, b, {}, at);
}
void release(QWidget& w, Qt::MouseButton b, QPoint at = QPoint(10, 10)) {
    QTest::mouseRelease(&w, b, {}, at);
}
void doubleClick(QWidget& w) {
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseDClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
}
void hold(QWidget& w, Qt::MouseButton b) {
    press(w, b);
    QTest::qWait(holdMs + 250);
}

const Input inputs[] = {
    {"left click", [](QWidget& w) { QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(10, 10)); }},
    {"left released outside", [](QWidget& w) {
         press(w, Qt::LeftButton);
         release(w, Qt::LeftButton, QPoint(-50, -50));
     }},
    {"middle click", [](QWidget& w) { QTest::mouseClick(&w, Qt::MiddleButton, {}, QPoint(10, 10)); }},
    {"double click", doubleClick},
    {"long press", [](QWidget& w) {
         hold(w, Qt::LeftButton);
         release(w, Qt::LeftButton);
     }},
    {"right press held", [](QWidget& w) {
         hold(w, Qt::RightButton);
         release(w, Qt::RightButton);
     }},
};

TEST_F(GesturesTest, GesturedButtonReportsEachInputOnce) {
    const char* expected[] = {"click", "click+", "click+", "click double", "long click", "right"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i].name);
        GesturedButton button;
        button.resize(80, 40);
        button.show();
        record(button);
        sinceInput.invalidate();
        inputs[i].act(button);
        inputDone();
        settle();
        EXPECT_EQ(log, expected[i]);
    }
}

TEST_F(GesturesTest, ActionLabelWaitsForTheClickTimerAndLetsConsumedSequencesGo) {
    const char* expected[] = {"click+", "click+", "click+", "double", "long", "right long"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i].name);
        ActionLabel label;
        label.resize(80, 40);
        label.show();
        record(label);
        sinceInput.invalidate();
        inputs[i].act(label);
        inputDone();
        settle();
        EXPECT_EQ(log, expected[i]);
    }
}

TEST_F(GesturesTest, ActionFrameReportsEnabledLeftPressesOnly) {
    const char* expected[] = {"click", "click", "", "click click", "click", ""};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i].name);
        ActionFrame frame;
        frame.resize(80, 40);
        frame.show();
        record(frame);
        sinceInput.invalidate();
        inputs[i].act(frame);
        settle();
        EXPECT_EQ(log, expected[i]);
    }
}

// Disabled widgets report nothing for any input; enabled again they work as before. A button whose
// release armed its click timer just before it was disabled reports that click at the first tick
// after it is enabled again.
TEST_F(GesturesTest, DisabledWidgetsReportNothingAndWorkAgainWhenEnabled) {
    GesturedButton button;
    ActionLabel label;
    ActionFrame frame;
    QWidget* widgets[] = {&button, &label, &frame};
    for (QWidget* w : widgets) {
        w->resize(80, 40);
        w->show();
    }
    record(button);
    std::string labelLog, frameLog;
    QObject::connect(&label, &ActionLabel::onUserClicked, &label, [&] { labelLog += "click "; });
    QObject::connect(&label, &ActionLabel::onUserRightClicked, &label, [&] { labelLog += "right "; });
    QObject::connect(&label, &ActionLabel::onUserDoubleClicked, &label, [&] { labelLog += "double "; });
    QObject::connect(&label, &ActionLabel::onUserLongPressed, &label, [&] { labelLog += "long "; });
    QObject::connect(&frame, &ActionFrame::onUserClicked, &frame, [&] { frameLog += "click "; });
    for (QWidget* w : widgets)
        w->setEnabled(false);
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        for (QWidget* w : widgets)
            input.act(*w);
        settle();
        EXPECT_EQ(log, "");
        EXPECT_EQ(labelLog, "");
        EXPECT_EQ(frameLog, "");
    }

    for (QWidget* w : widgets)
        w->setEnabled(true);
    log.clear();
    sinceInput.invalidate();
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(log, "click");
    labelLog.clear();
    QTest::mouseClick(&label, Qt::RightButton, {}, QPoint(10, 10));
    QTest::mouseClick(&frame, Qt::LeftButton, {}, QPoint(10, 10));
    settle();
    EXPECT_EQ(labelLog, "right ");
    EXPECT_EQ(frameLog, "click ");

    // Armed, then disabled: silent while disabled, one click at the first tick once enabled.
    log.clear();
    press(button, Qt::LeftButton);
    release(button, Qt::LeftButton, QPoint(-50, -50));
    inputDone();
    button.setEnabled(false);
    QTest::qWait(700);
    EXPECT_EQ(log, "");
    button.setEnabled(true);
    QTest::qWait(400);
    EXPECT_EQ(log, "click+");
    QTest::qWait(400);
    EXPECT_EQ(log, "click+");
}

} // namespace
