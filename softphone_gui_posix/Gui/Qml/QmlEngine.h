// QmlEngine: the one QML engine of the process. Every QML view of the program is a QmlWidget on it,
// so all documents share its root context, its URL interceptor (QmlUrlInterceptor.h), its image
// provider "assetimage" (AssetImageProvider.h), the global helper functions of the extension script
// ":/Gui/Qml/QmlEngineExtensions.js" (krelTr, krelInfo, krelWarning, krelError, krelDebug, pt,
// Array.fromQmlList, Array.fromQtModel), the import path ":/Gui/Qml/" of the module "Controls" and the
// service proxies of the module "Tarvento" 1.0 (QmlProxyServiceRegistry.h).
//
// Life: start-up calls createInstance right after the application object and before the provisioning
// check, and destroyInstance at the end of the run (and when the start gives up); destroyInstance has
// the proxies and then the engine deleted by the event loop. instance() is null before, and again once
// the engine object is gone. A second createInstance changes nothing.
//
// The engine is "qmlEngine" in the root context and in the script's global object. A missing or failing
// extension script is logged at Error; the engine is made all the same, without the helpers.
//
// Logging from QML writes each value twice: a Qt message of the matching type marked "[QML]", and an
// incident at the matching level without the marker.
//
// The SDK's playback interruptions reach its views' playback-control proxy through the QML bridge
// service (Services/Qml/BridgeToQml.h); while the engine lives the theme's properties
// (Themes/Resources.h) are context properties of its root context.
//
// Thread: the GUI thread.
#pragma once

#include <QPointer>
#include <QQmlApplicationEngine>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

class AssetImageProvider;

class QmlEngine final : public QQmlApplicationEngine {
    Q_OBJECT
    Q_PROPERTY(double fontScaleFactor READ fontScaleFactor NOTIFY fontScaleFactorChanged FINAL)

public:
    ~QmlEngine() override;

    static void createInstance();
    static void destroyInstance();
    static QmlEngine* instance();

    // Never null while the engine exists; the engine's image-provider registry owns it.
    AssetImageProvider* assetImageProvider() const { return _assetImageProvider; }

    // Point sizes written through pt() come out at three quarters.
    double fontScaleFactor() const { return 0.75; }

    // The key's text with the arguments; `count` chooses the plural form when it converts to an integer.
    Q_INVOKABLE QString krelTr(const QString& translationId, const QVariantList& arguments = {},
                               const QVariant& count = QVariant()) const;
    Q_INVOKABLE void clearComponentCache();
    Q_INVOKABLE void krelInfo(const QString& value) const;
    Q_INVOKABLE void krelWarning(const QString& value) const;
    Q_INVOKABLE void krelError(const QString& value) const;
    Q_INVOKABLE void krelDebug(const QString& value) const;

Q_SIGNALS:
    void fontScaleFactorChanged();

private:
    QmlEngine();
    void loadExtensions();

    AssetImageProvider* _assetImageProvider = nullptr;
};
