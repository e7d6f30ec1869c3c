// The program's window factory (QObjectFactory.h). The windows are held through guarded pointers:
// the debug viewer deletes itself when its user closes it, and the factory must then see none.
//
// Thread: the main thread.
#pragma once

#include "Services/Factory/QObjectFactory.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace Rurezizer::Factory {

class QObjectFactoryImpl final : public QObjectFactory {
public:
    struct Makers {
        std::function<MainApplicationScreen*()> mainWindow;
        std::function<DebugViewer*()> debugViewer;
    };
    // The program's windows.
    static Makers programMakers();

    QObjectFactoryImpl();
    explicit QObjectFactoryImpl(Makers makers);
    // Deletes the windows still held, the debug viewer before the main window. Without an application
    // object (a registry taken down after it) they are left: a widget cannot be deleted then.
    ~QObjectFactoryImpl() override;

    static void registerService(krel::service_collection& bundle);

    // QObjectFactory
    MainApplicationScreen* getMainApplicationScreen() override;
    DebugViewer* getDebugViewer() override;
    void destroyWelcomeWizard() override;
    bool hasWelcomeWizard() const override;
    bool hasMainApplicationScreen() const override;
    void destroyAll() override;

private:
    Makers _makers;
    QPointer<QWidget> _mainWindow;
    QPointer<QWidget> _debugViewer;
};

} // namespace Rurezizer::Factory
