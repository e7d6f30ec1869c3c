// Resources: the one process-wide theme object. Every screen reaches the current theme through it:
// colours, fonts, theme files, contact-initials colours, images and vector icons, tones and settings
// forms, each looked up by theme key with a fixed fallback. It builds the application style sheet
// from the built-in sheets and the theme, applies it, publishes the theme to QML and announces each
// applied sheet with themeChanged.
//
// A refresh: the 17 built-in sheets are joined; the tables are filled, later sources winning, from the
// built-in defaults, the installed theme's "meta.json" and the custom overrides (which outlive their
// theme); the keypad and application icons are recoloured into a fresh folder; the placeholders are
// resolved; the sheet is applied. A request while one runs is remembered, and any number of them give
// one more, asynchronous, refresh once the running one is applied. An asynchronous build works on
// Qt's global thread pool on private tables and a private folder only; the main thread keeps reading
// the tables in force until onRefreshFinished swaps the built set in whole, so a reader sees the old
// theme or the new one, never a mix.
//
// Folders (below the SDK's data folder, mode 0700): "theme" (the installed package), "theme/prepared"
// (recoloured icons and current tones), "provisioned/forms".
//
// The QML engine publishes the theme as context properties once it exists: until then the property
// list goes to the publisher set with setQmlPublisher, and to nobody when none is set.
//
// Thread: the main thread (the first instance call included), but for the pool thread's build.
#pragma once

#include "Themes/ThemeTables.h"
#include "Themes/ThemedStylesheet.h"
#include "krel_filesystem_path.h"

#include <QColor>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QVariant>

#include <functional>

class QApplication;

namespace Themes {

// What one style-sheet build produced: the sheet with its colours, the tables to put in force and the
// folder holding the freshly recoloured icons (empty when none was made).
struct ThemeBuild {
    ThemedStylesheet sheet;
    ThemeTables tables;
    QString preparedFolder;
};

} // namespace Themes

class Resources : public QObject {
    Q_OBJECT
public:
    using QmlProperty = QPair<QString, QVariant>;
    using QmlPublisher = std::function<void(const QList<QmlProperty>&)>;

    // What re-theming on demand needs of the SDK and the window.
    struct RethemeEnvironment {
        // Starts the SDK's theme update; false when it cannot start. The callback hears the outcome
        // as a provisioning result number.
        std::function<bool(std::function<void(int)>)> updateThemeNow;
        std::function<void()> showBanner;
        std::function<void()> hideBanner;
        // The main window's notification bar, for 3000 ms.
        std::function<void(const QString&)> showNotification;
    };

    static Resources& instance();

    // Main-thread look-ups.
    Q_INVOKABLE QString getColor(const QString& colName, const QString& fallback) const;
    Q_INVOKABLE QString getColor(const QString& colName) const;
    Q_INVOKABLE QColor getColor(const QString& colName, bool* ok) const;
    Q_INVOKABLE QString getFont(const QString& fontName) const;
    Q_INVOKABLE QString getImageFile(const QString& currentPath);
    Q_INVOKABLE QString getImageFile(const QString& currentPath, const QString& defaultPath);
    Q_INVOKABLE QString getImageFileAsUrl(const QString& currentPath, const QString& defaultPath);
    Q_INVOKABLE QString getImageFileAsUrl(const QString& currentPath);
    Q_INVOKABLE QPixmap getVectorAsPixmap(const QString& svgPath, QSize size);
    Q_INVOKABLE QString getForm(const QString& formName);

    QPair<QString, QString> getContactInitialsColors(const QByteArray& key) const;
    static QString shadeColor(const QString& color, float factor) { return Themes::shadeColor(color, factor); }
    static bool isResourcePath(const QString& path);

    // Rebuilds and applies the application style sheet (callers in the program pass false).
    void refresh(bool asynchronous);
    // Styles the provisioning screens with the defaults, the provisioned colours and the overrides,
    // directly on the application: no polish, no QML, no signal, the refresh marks untouched.
    void applyProvisioningStyleSheet(QApplication& application,
                                     const std::function<QString(const QString&)>& provisionedColor);
    // The user's "retheme": asks the SDK for a new theme and reports the outcome.
    void rethemeApplication();
    void setRethemeEnvironment(RethemeEnvironment environment) { _retheme = std::move(environment); }
    // Empties the theme tables (the application reset, before it deletes the theme folder).
    void clearThemeTables();

    // The tone files: the user's choice or the theme's, copied fresh into the prepared folder;
    // an empty path when the settings cannot be read.
    krel::filesystem2::path getRingtoneFilePath();
    krel::filesystem2::path getTextToneFilePath();
    // The stored tone choice by node name ("callRingtone", "textTone"); none: settings unavailable.
    using ToneChoiceSource = std::function<std::optional<QString>(const QString&)>;
    void setToneChoiceSource(ToneChoiceSource source) { _toneChoice = std::move(source); }

    QString getThemeDirectory() const;
    QString getPreparedDirectory() const;
    QString getThemeFilePath(const QString& fileName) const;
    QString getPreparedFilePath(const QString& fileName) const;
    QString getProvisionedFormPath(const QString& fileName) const;
    // The folder the theme folders lie in; empty: the SDK's data folder. Tests point it elsewhere.
    void setDataDirectory(const QString& folder) { _dataDirectory = folder; }

    // The whole build of a refresh, on private tables: the caller's thread, the main thread's tables
    // untouched. Reads the installed "meta.json" below `themeFolder` and writes a fresh prepared
    // folder there.
    static Themes::ThemeBuild buildThemedStylesheet(const QMap<QString, QString>& customColors, const QString& themeFolder);
    // The joined application sheets and the provisioning sheets.
    static QString applicationStyleSheetText();
    static QString readTextFile(const QString& path);

    void setQmlPublisher(QmlPublisher publisher) { _qmlPublisher = std::move(publisher); }
    // The context properties of the tables in force: the colours as QColor, the fonts, the files.
    QList<QmlProperty> qmlProperties() const;

    // Back to the state of a new object, the custom overrides and the hooks included (tests only:
    // the program keeps its overrides for the life of the process). No build may be running.
    void resetForTests();

    bool refreshRunning() const { return _refreshRunning; }
    bool refreshPending() const { return _refreshPending; }
    const Themes::ThemeTables& tables() const { return _tables; }

Q_SIGNALS:
    void themeChanged();

public Q_SLOTS:
    void applyStyleSheet(const QString& stylesheet);

private:
    Resources();
    void onRefreshFinished();
    // Puts a build's tables and prepared folder in force and returns its resolved sheet.
    QString install(Themes::ThemeBuild build);
    QString resolveImageFile(const QString& text) const;
    void publishQmlProperties();
    krel::filesystem2::path toneFile(const QString& node, bool ringTone);
    QString dataDirectory() const;

    Themes::ThemeTables _tables;
    QFuture<Themes::ThemeBuild> _refreshFuture;
    QFutureWatcher<Themes::ThemeBuild> _refreshWatcher;
    bool _refreshPending = false;
    bool _refreshRunning = false;
    QString _dataDirectory;
    QmlPublisher _qmlPublisher;
    RethemeEnvironment _retheme;
    ToneChoiceSource _toneChoice;
};
