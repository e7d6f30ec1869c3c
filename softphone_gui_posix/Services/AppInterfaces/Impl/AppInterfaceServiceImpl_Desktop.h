// The desktop's app interface service (AppInterfaceService_Desktop.h). What it asks of the desktop
// beyond its own boxes goes through Environment, so that tests give their own.
//
// Thread: the main thread.
#pragma once

#include "Services/AppInterfaces/AppInterfaceService_Desktop.h"

#include "krel_shared_ptr.h"

#include <QDBusConnection>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class SystemOpener;

namespace Rurezizer::AppInterfaces {

class AppInterfaceServiceImpl_Desktop final : public AppInterfaceService_Desktop {
public:
    struct Environment {
        std::shared_ptr<SystemOpener> opener;
        // The desktop preference "applicationWindowAlwaysOnTop".
        std::function<bool()> alwaysOnTop;
        std::function<void()> bringToFront;
        // The deep-link handler's processUrl.
        std::function<bool(const krel::string& link)> processAppPath;
        // The user's destination for the file; empty when the user cancelled.
        std::function<QString(const QString& source, const QString& suggestedName, const QString& mimeType)> askDestination;
        // Asks the file manager to show the file (a file: URI) selected; `done` hears whether it will.
        std::function<void(const QString& fileUri, std::function<void(bool shown)> done)> showItems;
        std::function<void(const QString& title, const QString& text)> notify;
        // A window of the program's own for a checked web address (the web engine's standalone window);
        // false when it cannot show one, and the system browser shows the page instead.
        std::function<bool(const QUrl& address, const QString& title)> openInApplicationView;
        // The web map's host.
        QString mapsHost = QString::fromLatin1(defaultMapsHost);
    };
    // The program's: the desktop opener, the desktop keys, the main window's activator, the deep-link
    // handler, a save dialog, the session bus's file manager and the toasts.
    static Environment programEnvironment();
    using ShowItems = decltype(Environment::showItems);
    // org.freedesktop.FileManager1's ShowItems on the bus (none: the session bus of the moment).
    static ShowItems fileManagerShowItems(std::optional<QDBusConnection> bus);

    AppInterfaceServiceImpl_Desktop();
    explicit AppInterfaceServiceImpl_Desktop(Environment environment);
    ~AppInterfaceServiceImpl_Desktop() override;

    static void registerService(krel::service_collection& bundle);

    // The key under which an alert is on screen: the SHA-256 of the title, the message and one byte
    // of the option count, in hexadecimal.
    static std::string alertKey(const QString& title, const QString& message, std::size_t options);

    // AppInterfaceService
    void bringToFront() override;
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                            krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                            krel::optional<AlertOption> third) override;
    krel::handle2 showSelectDialog(krel::string_ref title, const krel::array<krel::string>& choices,
                                   krel::callback<void(std::int32_t)> chosen) override;
    krel::handle2 showProgress(krel::string_ref text) override;
    void showNotification(krel::string_ref title, krel::string_ref text) override;
    bool canOpenUrlScheme(krel::string_ref scheme) override;
    void openUrlInBrowser(const UrlRequest& request) override;
    void openFolder(krel::string_ref path) override;
    // AppInterfaceService_Desktop
    bool openAppPath(const krel::string& link) override;
    void saveFileAs(const FileSaveRequest& request) override;
    void showInFolder(const QString& filePath) override;
    void showInFolder(const krel::filesystem2::path& filePath) override;
    void openInMaps(const QString& address) override;

    // The map service's search page for the address: "https://<host>/maps/search/?q=" and the address
    // percent-encoded as UTF-8.
    static QUrl mapsSearchUrl(const QString& host, const QString& address);
    static constexpr char defaultMapsHost[] = "www.google.com";

    // The boxes on screen, by key; shared with the queued tasks, which may run after the service went.
    // Held as objects: a widget announces its end from its own destructor, when it is no box any more.
    struct Alerts {
        std::map<std::string, QPointer<QObject>> boxes;
    };

private:
    struct AlertButton {
        QString label;
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        std::function<void()> action;
    };
    krel::handle2 queueAlert(const QString& title, const QString& message, std::vector<AlertButton> buttons);
    bool openWebAddress(const QUrl& address);

    Environment _environment;
    std::shared_ptr<Alerts> _alerts;
    // The box that tells of the last failed save, open until the user closes it.
    krel::handle2 _saveFailure;
};

} // namespace Rurezizer::AppInterfaces
