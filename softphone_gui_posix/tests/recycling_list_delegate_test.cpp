// The recycling list delegate over a QListView off screen: a thousand rows scrolled a screen at a
// time keep widgets only for the visible rows and at most ten pooled per kind, two kinds never swap
// widgets, scrolling back builds nothing new once the pools are warm, selection reaches the row
// widget's "selected" property, and a view destroyed before its delegate is no double delete.
#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"
#include "app_test_support.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace {

class RowWidget : public QLabel {
public:
    explicit RowWidget(int& made) { ++made; setMinimumHeight(24); }
};

class TwoKindDelegate final : public RecyclingListDelegate {
public:
    // Rows divisible by `every` are of the kind "b", the others "a".
    TwoKindDelegate(int every, QObject* parent) : RecyclingListDelegate(parent), _every(every) {}
    int made = 0;

protected:
    KindAndWidget widgetForIndex(const QModelIndex& index) const override {
        const krel::string kind(index.row() % _every == 0 ? "b" : "a");
        krel::shared_ptr<QWidget> widget = takeRecycledWidget(kind);
        if (!widget)
            widget = makeRowWidget<RowWidget>(const_cast<int&>(made));
        widget->setObjectName(QString::fromUtf8(kind.data(), kind.size()));
        static_cast<QLabel*>(widget.get())->setText(index.data().toString());
        return {kind, widget};
    }

private:
    int _every;
};

class RecyclingListDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        QStringList rows;
        for (int i = 0; i < 1000; ++i)
            rows << QStringLiteral("row %1").arg(i);
        model = std::make_unique<QStringListModel>(rows);
        view = std::make_unique<QListView>();
        view->setUniformItemSizes(true);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->setModel(model.get());
        view->resize(300, 400);
    }
    void TearDown() override {
        view.reset();
        model.reset();
        application.reset();
    }
    TwoKindDelegate& use(int every) {
        auto* delegate = new TwoKindDelegate(every, view.get());
        view->setItemDelegate(delegate);
        view->show();
        QApplication::processEvents();
        return *delegate;
    }
    int visibleRows() const {
        int count = 0;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QRect r = view->visualRect(model->index(row));
            if (r.isValid() && r.bottom() >= 0 && r.top() <= view->viewport()->height())
                ++count;
        }
        return count;
    }
    void scrollByScreens(int screens) {
        QScrollBar* bar = view->verticalScrollBar();
        for (int i = 0; i < screens; ++i) {
            bar->setValue(bar->value() + bar->pageStep());
            view->viewport()->repaint();
            QApplication::processEvents();
        }
    }

    std::optional<app_test::Application> application;
    std::unique_ptr<QStringListModel> model;
    std::unique_ptr<QListView> view;
};

TEST_F(RecyclingListDelegateTest, ScrollingKeepsWidgetsForTheVisibleRowsAndPoolsTheRest) {
    TwoKindDelegate& delegate = use(1000000);
    const int firstScreen = static_cast<int>(delegate.placedCount());
    EXPECT_GT(firstScreen, 5);
    EXPECT_LE(std::abs(firstScreen - visibleRows()), 2);
    scrollByScreens(1);
    EXPECT_LE(std::abs(static_cast<int>(delegate.placedCount()) - visibleRows()), 2);
    EXPECT_LE(delegate.pooledCount(krel::string("a")), RecyclingListDelegate::maximumPooledPerKind);
    EXPECT_FALSE(delegate.hasWidgetForRow(0));
    for (int i = 0; i < 5; ++i) {
        scrollByScreens(1);
        // What lives is the visible rows' widgets and a pool of ten at most, whatever the length.
        EXPECT_LE(delegate.pooledCount(krel::string("a")), RecyclingListDelegate::maximumPooledPerKind);
        EXPECT_LE(static_cast<int>(delegate.placedCount()), visibleRows() + 2);
    }
    // Steps of fewer rows than the pool holds build nothing new once it is warm.
    const int made = delegate.made;
    QScrollBar* bar = view->verticalScrollBar();
    for (int i = 0; i < 6; ++i) {
        bar->setValue(bar->value() + 3 * view->visualRect(model->index(0)).height());
        view->viewport()->repaint();
        QApplication::processEvents();
    }
    EXPECT_EQ(delegate.made, made);
}

TEST_F(RecyclingListDelegateTest, TwoKindsKeepTheirOwnPoolsAndWidgets) {
    TwoKindDelegate& delegate = use(3);
    for (int i = 0; i < 4; ++i) {
        scrollByScreens(1);
        for (const auto& widget : delegate.activeWidgetsOfKind(krel::string("b")))
            EXPECT_EQ(widget->objectName(), QStringLiteral("b"));
        for (const auto& widget : delegate.activeWidgetsOfKind(krel::string("a"))) {
            EXPECT_EQ(widget->objectName(), QStringLiteral("a"));
            EXPECT_TRUE(widget->isVisible());
        }
    }
    EXPECT_FALSE(delegate.activeWidgetsOfKind(krel::string("b")).empty());
    EXPECT_LE(delegate.pooledCount(krel::string("b")), RecyclingListDelegate::maximumPooledPerKind);
}

class TallRow : public QWidget {
public:
    QSize sizeHint() const override { return {100, 77}; }
};

// Rows of another delegate class get their own measured size, not the first class's.
class TallRowDelegate final : public RecyclingListDelegate {
public:
    using RecyclingListDelegate::RecyclingListDelegate;

protected:
    KindAndWidget widgetForIndex(const QModelIndex&) const override {
        krel::shared_ptr<QWidget> widget = takeRecycledWidget(krel::string("tall"));
        if (!widget)
            widget = makeRowWidget<TallRow>();
        return {krel::string("tall"), widget};
    }
};

TEST_F(RecyclingListDelegateTest, EachDelegateClassMeasuresItsOwnRows) {
    TwoKindDelegate& short_ = use(1000000);
    QStyleOptionViewItem option;
    const QSize shortSize = short_.sizeHint(option, model->index(0));
    TallRowDelegate tall;
    const QSize tallSize = tall.sizeHint(option, model->index(0));
    EXPECT_EQ(tallSize.height(), 77);
    EXPECT_NE(shortSize.height(), 77);
    // Measured once per class and process: a later call, even of another delegate, builds nothing.
    const std::size_t pooled = tall.pooledCount(krel::string("tall"));
    EXPECT_LE(pooled, 1u);
    TallRowDelegate other;
    EXPECT_EQ(other.sizeHint(option, model->index(5)), tallSize);
    EXPECT_EQ(other.pooledCount(krel::string("tall")), 0u);
}

TEST_F(RecyclingListDelegateTest, SelectionReachesTheRowWidgetsProperty) {
    TwoKindDelegate& delegate = use(1000000);
    view->setCurrentIndex(model->index(2));
    view->viewport()->repaint();
    QApplication::processEvents();
    const auto widgets = delegate.activeWidgetsOfKind(krel::string("a"));
    ASSERT_GT(widgets.size(), 3u);
    for (const auto& widget : widgets)
        EXPECT_EQ(widget->property("selected").toBool(),
                  static_cast<QLabel*>(widget.get())->text() == QStringLiteral("row 2"))
            << static_cast<QLabel*>(widget.get())->text().toStdString();
    view->setCurrentIndex(model->index(3));
    view->viewport()->repaint();
    QApplication::processEvents();
    for (const auto& widget : delegate.activeWidgetsOfKind(krel::string("a")))
        EXPECT_EQ(widget->property("selected").toBool(),
                  static_cast<QLabel*>(widget.get())->text() == QStringLiteral("row 3"));
}

TEST_F(RecyclingListDelegateTest, AViewGoneBeforeItsDelegateAndAClearDeleteEachWidgetOnce) {
    TwoKindDelegate& delegate = use(1000000);
    scrollByScreens(2);
    delegate.clearRecycledWidgets();
    EXPECT_EQ(delegate.placedCount(), 0u);
    view->viewport()->repaint();
    QApplication::processEvents();
    EXPECT_GT(delegate.placedCount(), 0u);
    // The delegate is the view's child: the viewport and its row widgets go first.
    view.reset();
}

} // namespace
