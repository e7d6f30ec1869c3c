/*
 * Turns requests for alerts, file saves, folders and web pages into Qt calls, and reaches the rest
 * of the desktop through the function objects in _environment. showAlert, showSelectDialog and a
 * failed saveFileAs all meet in queueAlert, whose queued tasks find a box by its alertKey in the
 * shared Alerts map. Showing and closing both go through post, and closing relies on tasks running
 * in the order they were posted. Work that can finish after the service is gone captures shared
 * pointers or copies instead of the service itself.
 */
#include "Services/AppInterfaces/Impl/AppInterfaceServiceImpl_Desktop.h"

#include "DesktopApplication.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/MainApplicationScreenActivator.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/Toast.h"
#include "Services/DeepLink/DeepLinkHandlerService.h"
#include "Services/Web/WebEngineService.h"
#include "Utils/SystemOpener.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>

#include <utility>

namespace Rurezizer::AppInterfaces {

namespace {

// An absent text becomes a null QString, so isEmpty() in the callers treats absent and empty
// alike.
QString qtext(const krel::optional<krel::string>& text) {
    return text ? krel::qt::to_qstring(text->view()) : QString();
}

// Cancel maps to RejectRole, from which QMessageBox can work out its escape button; Default, like
// a value outside the enum, ends as AcceptRole.
QMessageBox::ButtonRole roleOf(AppInterfaceService::AlertOption::Style style) {
    switch (style) {
    case AppInterfaceService::AlertOption::Style::Destructive: return QMessageBox::DestructiveRole;
    case AppInterfaceService::AlertOption::Style::Cancel: return QMessageBox::RejectRole;
    case AppInterfaceService::AlertOption::Style::Default: break;
    }
    return QMessageBox::AcceptRole;
}

// Runs on the event loop, after the caller's stack has unwound.
template <class F> void post(F&& task) {
    // Without an application object there is no event loop to run on, and the task is dropped.
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::forward<F>(task), Qt::QueuedConnection);
}

void logFile(const char* message, const QString& source, const QString& destination, const QString& error = {}) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Source", krel::qt::to_string(source));
        s.add_field("Destination", krel::qt::to_string(destination));
        if (!error.isEmpty())
            s.add_field("Error", krel::qt::to_string(error));
    }
}

// Copies the source into the destination whole: through a file beside it that replaces the
// destination only once every byte is written. The error text, empty on success.
QString copyWhole(const QString& source, const QString& destination) {
    // The source is opened first, so an unreadable source returns before anything is created
    // beside the destination.
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return in.errorString();
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return out.errorString();
    // Reading in pieces of 65536 bytes keeps memory use flat whatever the file size: a file of
    // 150000 bytes takes two full pieces and one of 18928. An empty source skips the loop and
    // commits an empty destination.
    constexpr qint64 chunk = 64 * 1024;
    while (!in.atEnd()) {
        const QByteArray bytes = in.read(chunk);
        // An empty read counts as a failure only together with an error code. Cancelling drops the
        // temporary file and leaves an existing destination as it was.
        if (bytes.isEmpty() && in.error() != QFileDevice::NoError) {
            out.cancelWriting();
            return in.errorString();
        }
        if (out.write(bytes) != bytes.size()) {
            // The text is taken before cancelWriting, which puts its own error in place of the one
            // that stopped the write.
            const QString error = out.errorString();
            out.cancelWriting();
            return error;
        }
    }
    // commit is the step that puts the finished file in place. The fallback text matters because
    // callers read an empty result as success, so a failure must return some words.
    if (!out.commit())
        return out.errorString().isEmpty() ? QStringLiteral("the file could not be completed") : out.errorString();
    return {};
}

} // namespace

AppInterfaceServiceImpl_Desktop::Environment AppInterfaceServiceImpl_Desktop::programEnvironment() {
    Environment environment;
    environment.opener = std::make_shared<DesktopServicesOpener>();
    // The preference is read again on each call, so a change applies to the next alert without a
    // restart. A missing keys service counts as off.
    environment.alwaysOnTop = [] {
        using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = SdkServiceHolder::get<DesktopKeys>().lock();
        if (!keys)
            return false;
        // "1" and "on" in any letter case mean on; other values, an empty one included, mean off.
        const QString value = krel::qt::to_qstring(keys->keys().applicationWindowAlwaysOnTop.getStringValue().view());
        return value == QLatin1String("1") || value.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
    };
    environment.bringToFront = [] { (void)MainApplicationScreenActivator::activate(); };
    // The handler is looked up for each link rather than held, and a link counts as not handled
    // when the service cannot be found.
    environment.processAppPath = [](const krel::string& link) {
        const auto links = SdkServiceHolder::get<DeepLink::DeepLinkHandlerService>().lock();
        return links && links->processUrl(link);
    };
    environment.askDestination = [](const QString& source, const QString& suggestedName, const QString& mimeType) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        // Without a suggestion the source's own file name is proposed, so "/tmp/a/report.pdf" is
        // offered as "report.pdf" in the download folder.
        const QString name = suggestedName.isEmpty() ? QFileInfo(source).fileName() : suggestedName;
        // The MIME type serves only as the label of the filter: "image/png" becomes "image/png
        // (*)", whose pattern still matches every file.
        return QFileDialog::getSaveFileName(nullptr, Rurezizer::translated("save_as"), folder + QLatin1Char('/') + name,
                                            mimeType.isEmpty() ? QString() : mimeType + QStringLiteral(" (*)"));
    };
    environment.openInApplicationView = [](const QUrl& address, const QString& title) {
        // The cast gives null when the running application is not a DesktopApplication. That case
        // and a missing engine both return false, which sends openUrlInBrowser on to the system
        // browser.
        auto* application = qobject_cast<DesktopApplication*>(QCoreApplication::instance());
        WebEngineService* web = application ? application->webEngine() : nullptr;
        return web && web->openStandaloneWindow(address, title);
    };
    environment.showItems = fileManagerShowItems({});
    environment.notify = [](const QString& title, const QString& text) {
        Notification::Toast toast(QStringLiteral("OPEN_CHAT_DISMISS"), QString(), title, text, QString());
        toast.show();
    };
    return environment;
}

// The returned function reports through done: at once, on the caller's stack, when the bus is not
// connected, otherwise later from the event loop when the reply or an error arrives. Callers must
// cope with both.
AppInterfaceServiceImpl_Desktop::ShowItems AppInterfaceServiceImpl_Desktop::fileManagerShowItems(std::optional<QDBusConnection> bus) {
    return [bus](const QString& fileUri, std::function<void(bool)> done) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{fileUri} << QString();
        // With no bus given, the session bus is looked up at call time, not when the function is
        // made.
        QDBusConnection connection = bus ? *bus : QDBusConnection::sessionBus();
        if (!connection.isConnected()) {
            done(false);
            return;
        }
        // The call is asynchronous so that the main thread does not wait for the file manager to
        // answer. The application owns the watcher, which keeps it independent of the service's
        // lifetime.
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), QCoreApplication::instance());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                             const QDBusPendingReply<> reply = *finished;
                             // The watcher is still emitting its signal here, so it is deleted
                             // later rather than on the spot.
                             finished->deleteLater();
                             done(!reply.isError());
                         });
    };
}

AppInterfaceServiceImpl_Desktop::AppInterfaceServiceImpl_Desktop()
    : AppInterfaceServiceImpl_Desktop(programEnvironment()) {}

AppInterfaceServiceImpl_Desktop::AppInterfaceServiceImpl_Desktop(Environment environment)
    : _environment(std::move(environment)), _alerts(std::make_shared<Alerts>()) {}

AppInterfaceServiceImpl_Desktop::~AppInterfaceServiceImpl_Desktop() = default;

// Registers one implementation under both interfaces. The factory uses the default constructor and
// so gets programEnvironment.
void AppInterfaceServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<AppInterfaceServiceImpl_Desktop, AppInterfaceService, AppInterfaceService_Desktop>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<AppInterfaceServiceImpl_Desktop>()); }));
}

// The title and message go into one hash as UTF-8, followed by the low byte of the option count:
// three options add the byte 3, and 256 would add 0. queueAlert passes the buttons the caller
// asked for, so a box that gets only the standard OK button is hashed with 0.
std::string AppInterfaceServiceImpl_Desktop::alertKey(const QString& title, const QString& message, std::size_t options) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(title.toUtf8());
    hash.addData(message.toUtf8());
    const char count = static_cast<char>(options % 256);
    hash.addData(QByteArrayView(&count, 1));
    return hash.result().toHex().toStdString();
}

void AppInterfaceServiceImpl_Desktop::bringToFront() {
    if (_environment.bringToFront)
        _environment.bringToFront();
}

// Works out the key and the on-top setting now, and builds the box later on the event loop. The
// returned handle holds the key rather than the box, because the box does not exist yet when the
// caller receives it.
krel::handle2 AppInterfaceServiceImpl_Desktop::queueAlert(const QString& title, const QString& message,
                                                          std::vector<AlertButton> buttons) {
    const std::string key = alertKey(title, message, buttons.size());
    const bool onTop = _environment.alwaysOnTop && _environment.alwaysOnTop();
    // The task captures the map and plain copies, never the service, so it can run after the
    // service has been destroyed.
    post([alerts = _alerts, key, title, message, onTop, buttons = std::move(buttons)] {
        auto at = alerts->boxes.find(key);
        if (at != alerts->boxes.end()) {
            // Only a visible box blocks a new one. On that return the new request's buttons are
            // dropped, and the box on screen keeps the actions it was made with. A box already
            // hidden and awaiting deletion gives up its entry to the new box.
            if (const auto* shown = qobject_cast<const QWidget*>(at->second.data()); shown != nullptr && shown->isVisible())
                return;
            alerts->boxes.erase(at);
        }
        auto* box = new QMessageBox(QMessageBox::Information, title, message, QMessageBox::NoButton, nullptr,
                                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        // Closing the box deletes it, which in turn fires the destroyed handler below and clears
        // its map entry.
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Alerts carry texts from outside (a server's host name, a peer's display name): never markup.
        box->setTextFormat(Qt::PlainText);
        // The flag is set before show() because changing window flags hides a widget that is
        // already visible.
        if (onTop)
            box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
        alerts->boxes[key] = box;
        // Kept only for comparing addresses; it is not dereferenced once the box is gone.
        const QObject* const identity = box;
        // A hidden box may be deleted after a new one has taken its key. The entry is therefore
        // erased only if it is null or still points at the dying box; erasing by key alone would
        // make the map forget the new box.
        QObject::connect(box, &QObject::destroyed, QCoreApplication::instance(), [alerts, key, identity] {
            const auto entry = alerts->boxes.find(key);
            if (entry != alerts->boxes.end() && (entry->second.isNull() || entry->second.data() == identity))
                alerts->boxes.erase(entry);
        });
        if (buttons.empty())
            box->addButton(QMessageBox::Ok);
        const QPointer<QMessageBox> guarded(box);
        for (const AlertButton& button : buttons) {
            QPushButton* added = box->addButton(button.label, button.role);
            // The action runs before the box is hidden and may itself lead to the box being
            // deleted, hence the guarded pointer is checked again afterwards. A button without an
            // action just closes the box.
            QObject::connect(added, &QPushButton::clicked, box, [guarded, action = button.action] {
                if (action)
                    action();
                if (guarded) {
                    guarded->hide();
                    guarded->deleteLater();
                }
            });
        }
        box->show();
    });
    // Releasing the handle queues the close behind the queued show, so a handle released straight
    // away still finds its box. It acts on whatever box holds the key at that moment and does
    // nothing if there is none.
    return krel::make_handle2([alerts = _alerts, key] {
        post([alerts, key] {
            const auto at = alerts->boxes.find(key);
            if (at == alerts->boxes.end())
                return;
            // Hidden and deleted rather than closed: a box without an escape button refuses close().
            if (auto* shown = qobject_cast<QWidget*>(at->second.data())) {
                // Hiding at once lets an equal alert requested before the deletion get a box of
                // its own. The map entry is left to the destroyed handler.
                shown->hide();
                shown->deleteLater();
            } else {
                alerts->boxes.erase(at);
            }
        });
    });
}

// Absent options are skipped and the rest keep their order: with only first and third given, the
// box has two buttons and its key counts two. With none given, queueAlert supplies the OK button.
krel::handle2 AppInterfaceServiceImpl_Desktop::showAlert(krel::optional<krel::string> title,
                                                         krel::optional<krel::string> message,
                                                         krel::optional<AlertOption> first,
                                                         krel::optional<AlertOption> second,
                                                         krel::optional<AlertOption> third) {
    std::vector<AlertButton> buttons;
    for (krel::optional<AlertOption>* option : {&first, &second, &third}) {
        if (!*option)
            continue;
        AlertButton button;
        button.label = krel::qt::to_qstring((*option)->label.view());
        button.role = roleOf((*option)->style);
        // The callback is copied into the lambda, since the button is clicked long after the
        // option has gone out of scope.
        if ((*option)->action)
            button.action = [action = (*option)->action]() mutable { action(); };
        buttons.push_back(std::move(button));
    }
    return queueAlert(qtext(title), qtext(message), std::move(buttons));
}

// Each choice answers with its position in the array and the added cancel button with -1: three
// choices give 0, 1 and 2, and the box has four buttons.
krel::handle2 AppInterfaceServiceImpl_Desktop::showSelectDialog(krel::string_ref title,
                                                                const krel::array<krel::string>& choices,
                                                                krel::callback<void(std::int32_t)> chosen) {
    std::vector<AlertButton> buttons;
    // All the buttons share one callback. std::function needs a copyable target, and a shared
    // pointer can be copied into each action without copying the callback.
    const auto answer = std::make_shared<krel::callback<void(std::int32_t)>>(std::move(chosen));
    std::int32_t index = 0;
    for (const krel::string& choice : choices) {
        AlertButton button;
        button.label = krel::qt::to_qstring(choice.view());
        button.action = [answer, index] {
            if (*answer)
                (*answer)(index);
        };
        buttons.push_back(std::move(button));
        ++index;
    }
    AlertButton cancel;
    cancel.label = Rurezizer::translated("cancel");
    cancel.role = QMessageBox::RejectRole;
    cancel.action = [answer] {
        if (*answer)
            (*answer)(-1);
    };
    buttons.push_back(std::move(cancel));
    return queueAlert(krel::qt::to_qstring(title), QString(), std::move(buttons));
}

krel::handle2 AppInterfaceServiceImpl_Desktop::showProgress(krel::string_ref text) {
    // The showing and the closing task share this slot: the first fills it and the second reads
    // it. It is a QPointer, so it turns null if the dialog is closed and deleted before the handle
    // is released.
    const auto dialog = std::make_shared<QPointer<QProgressDialog>>();
    const QString label = krel::qt::to_qstring(text);
    post([dialog, label] {
        // A range from 0 to 0 makes the bar a busy indicator with no percentage. These dialogs
        // have no key, so two calls with the same text show two dialogs.
        auto* progress = new QProgressDialog(label, QString(), 0, 0);
        progress->setAttribute(Qt::WA_DeleteOnClose);
        progress->setCancelButton(nullptr);
        *dialog = progress;
        progress->show();
    });
    return krel::make_handle2([dialog] {
        post([dialog] {
            if (*dialog)
                (*dialog)->deleteLater();
        });
    });
}

void AppInterfaceServiceImpl_Desktop::showNotification(krel::string_ref title, krel::string_ref text) {
    if (_environment.notify)
        _environment.notify(krel::qt::to_qstring(title), krel::qt::to_qstring(text));
}

bool AppInterfaceServiceImpl_Desktop::canOpenUrlScheme(krel::string_ref scheme) {
    const QString name = krel::qt::to_qstring(scheme);
    return name == QLatin1String("http") || name == QLatin1String("https");
}

bool AppInterfaceServiceImpl_Desktop::openWebAddress(const QUrl& address) {
    if (!address.isValid() || !canOpenUrlScheme(krel::qt::to_string(address.scheme()).view()) || address.host().isEmpty()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Refusing to open an address that is not a web address");
            s.add_field("Scheme", krel::qt::to_string(address.scheme()));
        }
        return false;
    }
    return _environment.opener && _environment.opener->openUrl(address);
}

void AppInterfaceServiceImpl_Desktop::openUrlInBrowser(const UrlRequest& request) {
    const QUrl address(krel::qt::to_qstring(request.url.view()), QUrl::TolerantMode);
    // A page asked for in the program's own view gets a window of the web engine when the address is
    // a web address and the engine is loaded; otherwise the system browser shows it, as it does the rest.
    if (request.inApplicationView && _environment.openInApplicationView && address.isValid() &&
        canOpenUrlScheme(krel::qt::to_string(address.scheme()).view()) && !address.host().isEmpty()) {
        // Without a title from the caller, the window is named after the host.
        const QString title = request.title ? krel::qt::to_qstring(request.title->view()) : address.host();
        if (_environment.openInApplicationView(address, title))
            return;
    }
    (void)openWebAddress(address);
}

// A missing path or a plain file is logged and not opened. The file address goes straight to the
// opener because openWebAddress would refuse its scheme.
void AppInterfaceServiceImpl_Desktop::openFolder(krel::string_ref path) {
    const QFileInfo folder(krel::qt::to_qstring(path));
    if (!folder.isDir()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Not a folder to open");
            s.add_field("Path", krel::string(path));
        }
        return;
    }
    if (_environment.opener)
        (void)_environment.opener->openUrl(QUrl::fromLocalFile(folder.absoluteFilePath()));
}

bool AppInterfaceServiceImpl_Desktop::openAppPath(const krel::string& link) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Processing app path");
        s.add_field("URL", link);
    }
    const bool handled = _environment.processAppPath && _environment.processAppPath(link);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("App path processed");
        s.add_field("result", handled);
    }
    return handled;
}

// Asks, copies and reports in one go on the calling thread. Unlike the other hooks, askDestination
// is called without a check, so an Environment must supply it.
void AppInterfaceServiceImpl_Desktop::saveFileAs(const FileSaveRequest& request) {
    const QString destination =
        _environment.askDestination(request.source, qtext(request.suggestedName), qtext(request.mimeType));
    if (destination.isEmpty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("File not saved: no destination chosen");
            s.add_field("Source", krel::qt::to_string(request.source));
        }
        return;
    }
    const QString error = copyWhole(request.source, destination);
    if (error.isEmpty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("File written");
            s.add_field("Source", krel::qt::to_string(request.source));
            s.add_field("Destination", krel::qt::to_string(destination));
        }
        return;
    }
    logFile("Could not write file", request.source, destination, error);
    // The handle is stored because letting it go here would close the box again. The empty button
    // list gives the box a plain OK button.
    _saveFailure = queueAlert(Rurezizer::translated("error"),
                     Rurezizer::translated("file_could_not_be_saved") + QStringLiteral("\n") + destination, {});
}

void AppInterfaceServiceImpl_Desktop::showInFolder(const QString& filePath) {
    const QFileInfo file(filePath);
    // For "/tmp/a/b.txt" this is "/tmp/a", whether or not the file exists; a folder stands for
    // itself.
    const QString folder = file.isDir() ? file.absoluteFilePath() : file.absolutePath();
    // The fallback holds the opener and the folder by value, as the file manager's answer may come
    // after the service is gone.
    const std::shared_ptr<SystemOpener> opener = _environment.opener;
    const auto openFolderInstead = [opener, folder] {
        if (opener)
            (void)opener->openUrl(QUrl::fromLocalFile(folder));
    };
    // Only an existing file is handed to the file manager; a folder, a missing file or an absent
    // hook goes straight to the opener.
    if (!file.isFile() || !_environment.showItems) {
        openFolderInstead();
        return;
    }
    _environment.showItems(QUrl::fromLocalFile(file.absoluteFilePath()).toString(), [openFolderInstead](bool shown) {
        if (!shown)
            openFolderInstead();
    });
}

} // namespace Rurezizer::AppInterfaces

namespace Rurezizer::AppInterfaces {

// Converts the path to text and leaves the work to the QString overload.
void AppInterfaceServiceImpl_Desktop::showInFolder(const krel::filesystem2::path& filePath) {
    AppInterfaceService_Desktop& self = *this;
    self.showInFolder(krel::qt::to_qstring(filePath.to_string().view()));
}

QUrl AppInterfaceServiceImpl_Desktop::mapsSearchUrl(const QString& host, const QString& address) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::DecodedMode);
    url.setPath(QStringLiteral("/maps/search/"), QUrl::DecodedMode);
    // The address is encoded before it joins the query, so "A&B 1" becomes "q=A%26B%201" and its
    // ampersand cannot start a second parameter. TolerantMode keeps those escapes, where
    // DecodedMode would encode each percent sign again.
    url.setQuery(QStringLiteral("q=") + QString::fromLatin1(QUrl::toPercentEncoding(address)), QUrl::TolerantMode);
    return url;
}

void AppInterfaceServiceImpl_Desktop::openInMaps(const QString& address) {
    const QUrl url = mapsSearchUrl(_environment.mapsHost, address);
    // An unusable host makes the whole address invalid. An empty address does not, and opens the
    // search page with an empty query.
    if (!url.isValid()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("PlatformUtils openInMaps - Url to open is not valid");
        return;
    }
    UrlRequest request;
    request.url = krel::qt::to_string(url.toString());
    AppInterfaceService& self = *this;
    // Going through openUrlInBrowser gives the map page the same scheme and host checks as other
    // web addresses.
    self.openUrlInBrowser(request);
}

} // namespace Rurezizer::AppInterfaces
