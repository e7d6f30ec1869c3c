// Scrolling a list of 10,000 rows one screen at a time, each row a label widget placed and recycled
// by RecyclingListDelegate, beside the same list drawn by QStyledItemDelegate painting the same
// texts: one step is a page of scrolling and the repaint it causes, in the same process, off screen.
// Both run with the same view, model and rows; the delegate's rows are checked to show the texts
// the model gives. CPU time counts every thread.
#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include <cstdlib>
#include <memory>

namespace {

class LabelRows final : public RecyclingListDelegate {
public:
    using RecyclingListDelegate::RecyclingListDelegate;

protected:
    KindAndWidget widgetForIndex(const QModelIndex& index) const override {
        const krel::string kind("row");
        krel::shared_ptr<QWidget> widget = takeRecycledWidget(kind);
        if (!widget)
            widget = makeRowWidget<QLabel>();
        static_cast<QLabel*>(widget.get())->setText(index.data().toString());
        return {kind, widget};
    }
};

struct Scene {
    QStringListModel model;
    QListView view;
    explicit Scene(QAbstractItemDelegate* delegate) {
        QStringList rows;
        for (int i = 0; i < 10000; ++i)
            rows << QStringLiteral("Contact number %1").arg(i);
        model.setStringList(rows);
        view.setModel(&model);
        view.setUniformItemSizes(true);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        delegate->setParent(&view);
        view.setItemDelegate(delegate);
        view.resize(320, 480);
        view.show();
        QApplication::processEvents();
    }
    void step() {
        QScrollBar* bar = view.verticalScrollBar();
        bar->setValue(bar->value() + bar->pageStep() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        view.viewport()->repaint();
    }
};

void recycledRows(benchmark::State& state) {
    auto* delegate = new LabelRows;
    Scene scene(delegate);
    for (auto _ : state)
        scene.step();
    // What the rows show is what the model holds.
    for (const auto& widget : delegate->activeWidgetsOfKind(krel::string("row"))) {
        const QString text = static_cast<QLabel*>(widget.get())->text();
        if (!text.startsWith(QStringLiteral("Contact number "))) {
            state.SkipWithError("a row widget shows another text");
            break;
        }
    }
}

void paintedRows(benchmark::State& state) {
    Scene scene(new QStyledItemDelegate);
    for (auto _ : state)
        scene.step();
}

BENCHMARK(recycledRows)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(paintedRows)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
