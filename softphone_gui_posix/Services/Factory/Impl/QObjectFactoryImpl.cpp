/*
 * Creates the main window and the debug viewer on first request and deletes them on shutdown.
 * Makers supplies the constructors, and the guarded pointers turn null by themselves when a window
 * is deleted elsewhere, so a null pointer is the one sign that a new window is to be made. After
 * destroyAll a getter would build a window again.
 */
#include "Services/Factory/Impl/QObjectFactoryImpl.h"

#include "Gui/DebugViewer.h"
#include "Gui/MainApplicationScreen.h"

#include <QCoreApplication>

#include <utility>

namespace Rurezizer::Factory {

namespace {

// The pointer is emptied before the window goes, so that what the window's destructor runs already
// finds no window here.
void destroy(QPointer<QWidget>& held) {
    // The address is copied out before clear() loses it. With no window held, delete gets null and
    // does nothing, so a second call is harmless.
    QWidget* window = held.data();
    held.clear();
    delete window;
}

} // namespace

QObjectFactoryImpl::Makers QObjectFactoryImpl::programMakers() {
    Makers makers;
    makers.mainWindow = [] { return new MainApplicationScreen(); };
    makers.debugViewer = [] { return new DebugViewer(); };
    return makers;
}

QObjectFactoryImpl::QObjectFactoryImpl() : QObjectFactoryImpl(programMakers()) {}

QObjectFactoryImpl::QObjectFactoryImpl(Makers makers) : _makers(std::move(makers)) {}

QObjectFactoryImpl::~QObjectFactoryImpl() {
    if (QCoreApplication::instance() == nullptr)
        return;
    destroy(_debugViewer);
    destroy(_mainWindow);
}

void QObjectFactoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<QObjectFactoryImpl, QObjectFactory>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<QObjectFactoryImpl>()); }));
}

MainApplicationScreen* QObjectFactoryImpl::getMainApplicationScreen() {
    if (!hasMainApplicationScreen())
        _mainWindow = _makers.mainWindow();
    // The downcast holds because only the mainWindow maker's result is ever stored in this
    // pointer.
    return static_cast<MainApplicationScreen*>(_mainWindow.data());
}

DebugViewer* QObjectFactoryImpl::getDebugViewer() {
    if (_debugViewer.isNull())
        _debugViewer = _makers.debugViewer();
    return static_cast<DebugViewer*>(_debugViewer.data());
}

void QObjectFactoryImpl::destroyWelcomeWizard() {}

bool QObjectFactoryImpl::hasWelcomeWizard() const {
    return false;
}

bool QObjectFactoryImpl::hasMainApplicationScreen() const {
    return !_mainWindow.isNull();
}

void QObjectFactoryImpl::destroyAll() {
    destroyWelcomeWizard();
    destroy(_mainWindow);
    destroy(_debugViewer);
}

} // namespace Rurezizer::Factory
