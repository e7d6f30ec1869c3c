/*
 * Shows the SDK's collected log in a read-only window and keeps track of the one that is open. A
 * guarded pointer shared by the static functions is the single record of that window, and it
 * empties itself however the window is destroyed.
 */
#include "Gui/DebugViewer.h"

#include "Utils/QWidgetUtils.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Services/Factory/QObjectFactory.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Interface/Log.h"
#include "shared/Interface/Rurezizer.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace Rurezizer {

namespace {

// The QPointer turns null when the viewer is deleted, so no close handler has to reset it.
QPointer<DebugViewer>& openViewer() {
    static QPointer<DebugViewer> viewer;
    return viewer;
}

} // namespace

DebugViewer* DebugViewer::current() { return openViewer().data(); }

// Deleting null does nothing, so this may be called with no viewer open.
void DebugViewer::closeViewer() { delete openViewer().data(); }

DebugViewer* DebugViewer::showViewer() {
    QPointer<DebugViewer>& viewer = openViewer();
    if (viewer) {
        // Needed in this branch alone: a new viewer has already read the log in its constructor.
        viewer->refresh();
    } else if (const auto windows = SdkServiceHolder::get<Factory::QObjectFactory>().lock()) {
        // The window factory owns it, so that the program's end takes it down with the other windows.
        viewer = windows->getDebugViewer();
    } else {
        viewer = new DebugViewer();
    }
    QWidgetUtils::bringToFront(viewer);
    return viewer.data();
}

DebugViewer::DebugViewer(QWidget* parent) : QWidget(parent, Qt::Window), _log(new QPlainTextEdit(this)) {
    // Closing destroys the window instead of hiding it, and the next showViewer builds another.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(translated("debug_viewer"));
    _log->setReadOnly(true);
    _log->setLineWrapMode(QPlainTextEdit::NoWrap);
    _log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* refreshButton = new QPushButton(translated("refresh"), this);
    connect(refreshButton, &QPushButton::clicked, this, &DebugViewer::refresh);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_log);
    layout->addWidget(refreshButton, 0, Qt::AlignRight);
    resize(800, 600);
    refresh();
}

DebugViewer::~DebugViewer() = default;

QString DebugViewer::text() const { return _log->toPlainText(); }

void DebugViewer::refresh() {
    Instance* sdk = instance();
    const krel::string collected = sdk != nullptr && sdk->log ? sdk->log->collectedLog(0, true) : krel::string();
    _log->setPlainText(krel::qt::to_qstring(collected));
    // setPlainText() puts the cursor at the start; this scrolls to the end of the log.
    _log->moveCursor(QTextCursor::End);
}

} // namespace Rurezizer
