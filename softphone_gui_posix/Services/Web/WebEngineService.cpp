#include "Services/Web/WebEngineService.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QOpenGLContext>
#include <QSurfaceFormat>

// Qt's own hook for the context that all others share with (exported by Qt GUI, declared by no public
// header); Qt WebEngine and Qt's application object use the same.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {

QOpenGLContext* madeShareContext = nullptr;

void deleteShareContext() {
    if (qt_gl_global_share_context() == madeShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete madeShareContext;
    madeShareContext = nullptr;
}

// The engine draws through a context shared with the application's, which Qt makes while the
// application object is made when asked to (Qt::AA_ShareOpenGLContexts) and the engine's library
// expects to find when it is loaded; made that early it costs the first window most of its time. It
// is made here instead, just before the engine's library is mapped, as Qt itself would: in the
// default surface format, kept (even when the platform has no OpenGL and it could not be created:
// the engine then draws without) until the application object goes.
void ensureShareContext() {
    if (qt_gl_global_share_context() != nullptr)
        return;
    madeShareContext = new QOpenGLContext;
    madeShareContext->setFormat(QSurfaceFormat::defaultFormat());
    madeShareContext->create();
    qt_gl_set_global_share_context(madeShareContext);
    qAddPostRoutine(deleteShareContext);
}

} // namespace

std::unique_ptr<WebEngineService> loadWebEngineService(const QString& folder) {
    const QString path = QDir(folder).filePath(QString::fromLatin1(webEngineModuleFile));
    if (!QFileInfo::exists(path)) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("This build has no web engine module; the program goes on without web profiles");
            s.add_field("Path", krel::qt::to_string(path));
        }
        return nullptr;
    }
    ensureShareContext();
    QLibrary module(path);
    const auto entry = reinterpret_cast<WebEngineModuleEntry>(module.resolve(webEngineModuleEntry));
    if (entry == nullptr) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("The web engine module did not load; the program goes on without web profiles");
            s.add_field("Reason", krel::qt::to_string(module.errorString()));
        }
        return nullptr;
    }
    std::unique_ptr<WebEngineService> service(entry());
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(service ? krel::string_ref("Web engine module loaded")
                          : krel::string_ref("The web engine module made no service"));
    return service;
}
