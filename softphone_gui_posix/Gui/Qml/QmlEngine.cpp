#include "Gui/Qml/QmlEngine.h"

#include "Gui/Qml/AssetImageProvider.h"
#include "Gui/Qml/QmlProxyServiceRegistry.h"
#include "Gui/Qml/QmlUrlInterceptor.h"
#include "Qt/krel_qt_str_utils.h"
#include "Themes/Resources.h"
#include "krel_incident.h"

#include <QFile>
#include <QJSValue>
#include <QQmlContext>
#include <QTextStream>
#include <QtDebug>

namespace {

QPointer<QmlEngine>& engineInstance() {
    static QPointer<QmlEngine> engine;
    return engine;
}

// Added once with the engine and never replaced; the engine does not own it, and it outlives every
// engine of the process.
QmlUrlInterceptor& sharedUrlInterceptor() {
    static QmlUrlInterceptor* interceptor = new QmlUrlInterceptor();
    return *interceptor;
}

constexpr char extensionsResource[] = ":/Gui/Qml/QmlEngineExtensions.js";

} // namespace

QmlEngine::QmlEngine() = default;

QmlEngine::~QmlEngine() = default;

void QmlEngine::createInstance() {
    if (engineInstance())
        return;
    auto* engine = new QmlEngine();
    engine->addUrlInterceptor(&sharedUrlInterceptor());
    engine->_assetImageProvider = new AssetImageProvider();
    engine->addImageProvider(QLatin1String(AssetImageProvider::providerId), engine->_assetImageProvider);
    engine->rootContext()->setContextProperty(QStringLiteral("qmlEngine"), engine);
    QJSEngine::setObjectOwnership(engine, QJSEngine::CppOwnership);
    engine->loadExtensions();
    engine->addImportPath(QStringLiteral(":/Gui/Qml/"));
    engineInstance() = engine;
    // The theme's colours, fonts and sizes are context properties of every document, now and after
    // each re-theming.
    Resources& theme = Resources::instance();
    theme.setQmlPublisher([](const QList<Resources::QmlProperty>& properties) {
        if (QmlEngine* current = QmlEngine::instance())
            for (const Resources::QmlProperty& property : properties)
                current->rootContext()->setContextProperty(property.first, property.second);
    });
    for (const Resources::QmlProperty& property : theme.qmlProperties())
        engine->rootContext()->setContextProperty(property.first, property.second);
    // The SDK's events reach the proxies through the QML bridge service (Services/Qml/BridgeToQml.h).
    QmlProxyServiceRegistry::createQmlServiceProxies();
}

void QmlEngine::destroyInstance() {
    QmlEngine* engine = engineInstance();
    if (engine == nullptr)
        return;
    QmlProxyServiceRegistry::destroyQmlServiceProxies();
    engine->deleteLater();
}

QmlEngine* QmlEngine::instance() {
    return engineInstance();
}

void QmlEngine::loadExtensions() {
    globalObject().setProperty(QStringLiteral("qmlEngine"), newQObject(this));
    QFile file{QString::fromLatin1(extensionsResource)};
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Error when opening QmlEngineExtensions.js");
        return;
    }
    QTextStream stream(&file);
    QString text = stream.readAll();
    file.close();
    // ".pragma library" speaks to QML's importer; a plain script does not know the directive, so its
    // line is blanked (the line numbers of errors stay the file's).
    if (text.startsWith(QLatin1String(".pragma"))) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'));
        text.replace(0, end < 0 ? text.size() : end, QString());
    }
    // The script's functions land in the global object, which every document of this engine sees
    // without an import.
    const QJSValue result = evaluate(text, QStringLiteral("QmlEngineExtensions.js"), 1);
    if (result.isError()) {
        qWarning() << "Error loading array extensions:" << result.property(QStringLiteral("lineNumber")).toInt()
                   << result.toString();
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Error when loading the contents of QmlEngineExtensions.js");
        return;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("QmlEngineExtensions.js loaded successfully");
}

QString QmlEngine::krelTr(const QString& translationId, const QVariantList& arguments, const QVariant& count) const {
    return krel::qt::to_qstring(
        krel::qt::translate(translationId, krel::qt::to_translation_args(arguments), krel::qt::to_translation_count(count)));
}

void QmlEngine::clearComponentCache() {
    QQmlEngine::clearComponentCache();
}

void QmlEngine::krelInfo(const QString& value) const {
    qInfo().noquote() << "[QML]" << value;
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("%{}", krel::qt::to_string(value));
}

void QmlEngine::krelWarning(const QString& value) const {
    qWarning().noquote() << "[QML]" << value;
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("%{}", krel::qt::to_string(value));
}

void QmlEngine::krelError(const QString& value) const {
    qCritical().noquote() << "[QML]" << value;
    if (auto s = krel::incident::log_error(KREL_LOCATION))
        s.message("%{}", krel::qt::to_string(value));
}

void QmlEngine::krelDebug(const QString& value) const {
    qDebug().noquote() << "[QML]" << value;
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("%{}", krel::qt::to_string(value));
}
