#include "Posix/PlatformToast.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Posix/InstallationSwitches_Posix.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Rurezizer::posix {

namespace {

using Notification::ToastResult;

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
const QString defaultActionKey = QStringLiteral("default");

// Notify is answered at once by a running server; the bound only keeps the answer of a hung one from
// being owed for D-Bus's default 25 seconds.
constexpr int notifyTimeoutMs = 5000;
constexpr qsizetype maxLineLength = 1000;
constexpr qsizetype maxTagLength = 64;

// The reasons a NotificationClosed signal gives, as the freedesktop notification servers send them.
constexpr uint closedExpired = 1;
constexpr uint closedByCall = 3;

QString cut(const QString& text) {
    if (text.size() <= maxLineLength)
        return text;
    qsizetype length = maxLineLength;
    // Never leave half of a surrogate pair at the end.
    if (text[length - 1].isHighSurrogate())
        --length;
    return text.left(length);
}

bool serverMissing(const QDBusError& error) {
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        return true;
    default:
        // Not every bus names the missing owner by ServiceUnknown.
        return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

void logCallFailed(const char* call, const QDBusError& error) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Toast call failed");
        s.add_field("Call", krel::string(call));
        s.add_field("Error", krel::qt::to_string(error.name()));
        s.add_field("Message", krel::qt::to_string(error.message()));
    }
}

// The picture as a file URL: the given file, or the installation's logo next to the program when
// there is one.
QString pictureUrl(const QString& imagePath) {
    QString path = imagePath;
    if (path.isEmpty()) {
        path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Images/Logo@64x64.png"));
        if (!QFileInfo::exists(path))
            return {};
    }
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

class ToastCenter : public QObject {
    Q_OBJECT

public:
    explicit ToastCenter(QDBusConnection bus)
        : _bus(std::move(bus)), _watcher(service, _bus, QDBusServiceWatcher::WatchForOwnerChange) {
        _bus.connect(service, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
        _bus.connect(service, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                     SLOT(onNotificationClosed(uint, uint)));
        QObject::connect(&_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { _present = true; });
        QObject::connect(&_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { serverLeft(); });
        // The bus daemon, not the notification server, answers these: they cannot hang on a server
        // that does not answer.
        _activatable = _bus.isConnected() && _bus.interface()->activatableServiceNames().value().contains(service);
        _present = serverPresent();
    }

    ToastResult show(const ToastContent& content, ToastResultCallback onResult, const QString& tag) {
        if (!_bus.isConnected() || !reachable())
            return Notification::ToastUnavailable;

        Message message;
        message.summary = cut(content.line1);
        message.actions = QStringList{defaultActionKey, QString()};
        for (std::size_t i = 0; i < content.captions.size(); ++i) {
            if (!content.captions[i].isEmpty())
                message.actions << QString::number(Notification::ToastFirstButton + static_cast<int>(i))
                                << content.captions[i];
        }
        if (const QString picture = pictureUrl(content.imagePath); !picture.isEmpty())
            message.hints.insert(QStringLiteral("image-path"), picture);
        if (content.silent)
            message.hints.insert(QStringLiteral("suppress-sound"), true);
        // The installed entry, by its name without ".desktop", lets the server show the program's name
        // and icon beside the toast.
        const auto appId = BuildConfiguration::applicationId();
        QString entry = QString::fromStdString(urlHandlerDesktopId(std::string_view(appId.data(), appId.size())));
        entry.chop(QLatin1String(".desktop").size());
        message.hints.insert(QStringLiteral("desktop-entry"), entry);
        message.body = escapeBodyMarkup(cut(content.line2));
        if (!content.line3.isEmpty())
            message.body += QLatin1Char('\n') + escapeBodyMarkup(cut(content.line3));

        send(tag, std::move(message), std::move(onResult));
        return Notification::ToastShown;
    }

    bool remove(const QString& tag) {
        if (!_bus.isConnected() || !reachable())
            return false;
        // Closed as soon as its id is known.
        if (auto sending = _sending.find(tag); sending != _sending.end())
            (*sending)->removed = true;
        const auto found = _ids.constFind(tag);
        if (found == _ids.cend())
            return true;
        const uint id = *found;
        if (auto shown = _shown.find(id); shown != _shown.end())
            shown->hiddenByApplication = true;
        close(id, tag);
        return true;
    }

    bool clear() {
        if (!_bus.isConnected() || !reachable())
            return false;
        for (const auto& sending : _sending)
            sending->removed = true;
        // The ids first: a close answered with an error takes its entry out of the table.
        std::vector<std::pair<uint, QString>> closing;
        for (auto it = _shown.begin(); it != _shown.end(); ++it) {
            it->hiddenByApplication = true;
            closing.emplace_back(it.key(), it->tag);
        }
        for (const auto& [id, tag] : closing)
            close(id, tag);
        return true;
    }

    std::size_t pending() const {
        std::size_t count = static_cast<std::size_t>(_shown.size());
        for (const auto& sending : _sending)
            count += sending->onResult ? 1 : 0;
        return count;
    }

    std::size_t unanswered() const { return _notifying + _closing; }

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& key) {
        auto shown = _shown.find(id);
        if (shown == _shown.end() || shown->acted)
            return;
        ToastResult result;
        QString text;
        if (key == defaultActionKey) {
            result = Notification::ToastActivated;
        } else {
            bool number = false;
            const int button = key.toInt(&number);
            if (!number || button < Notification::ToastFirstButton || button >= Notification::ToastFirstButton + 3)
                return;
            result = static_cast<ToastResult>(button);
            text = key;
        }
        shown->acted = true;
        // Servers close a notification once an action of it ran, though not every one of them; its
        // callback stays until the close is reported.
        _bus.asyncCall(closeCall(id), notifyTimeoutMs);
        // A copy: the callback may show or remove toasts, which changes the table.
        ToastResultCallback onResult = shown->onResult;
        if (onResult)
            onResult(result, text);
    }

    void onNotificationClosed(uint id, uint reason) {
        auto shown = _shown.find(id);
        if (shown == _shown.end())
            return;
        Shown closed = std::move(*shown);
        _shown.erase(shown);
        if (auto tagged = _ids.constFind(closed.tag); tagged != _ids.cend() && *tagged == id)
            _ids.remove(closed.tag);
        if (closed.acted || !closed.onResult)
            return;
        ToastResult result = Notification::ToastDismissedByUser;
        if (closed.hiddenByApplication || reason == closedByCall)
            result = Notification::ToastHiddenByApplication;
        else if (reason == closedExpired)
            result = Notification::ToastTimedOut;
        closed.onResult(result, QStringLiteral("Dismissed"));
    }

private:
    struct Shown {
        ToastResultCallback onResult;
        QString tag;
        bool acted = false;
        bool hiddenByApplication = false;
    };

    // What a Notify call carries besides the application's name and the id it replaces.
    struct Message {
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    // A Notify call whose answer has not come yet.
    struct InFlight {
        ToastResultCallback onResult;
        QString tag;
        uint replaces = 0;
        // Which server it went to: one that has left since answers for nothing on screen.
        std::uint64_t generation = 0;
        // removeToast or clearToastHistory came first: the notification is closed once it is known.
        bool removed = false;
        // A later toast of the tag went out before this one was answered, and takes its place.
        bool superseded = false;
    };

    void send(const QString& tag, Message message, ToastResultCallback onResult) {
        auto inFlight = std::make_shared<InFlight>();
        inFlight->onResult = std::move(onResult);
        inFlight->tag = tag;
        inFlight->replaces = _ids.value(tag, 0);
        inFlight->generation = _generation;
        std::shared_ptr<InFlight>& latest = _sending[tag];
        if (latest) {
            // Its callback goes now, as a replaced notification's does.
            latest->superseded = true;
            latest->onResult = {};
        }
        latest = inFlight;

        QDBusMessage notify = QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("Notify"));
        notify << krel::qt::to_qstring(BuildConfiguration::applicationName()) << inFlight->replaces << QString()
               << message.summary << message.body << message.actions << message.hints << -1;
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Sending toast");
            s.add_field("Tag", krel::qt::to_string(tag));
            s.add_field("Replaces", static_cast<std::int64_t>(inFlight->replaces));
        }
        ++_notifying;
        // A call that cannot even be sent finishes at once; the watcher still reports it from the
        // event loop, never from inside this call.
        auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(notify, notifyTimeoutMs), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, inFlight](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            --_notifying;
            answered(*inFlight, call->reply());
        });
    }

    void answered(InFlight& inFlight, const QDBusMessage& reply) {
        if (inFlight.generation != _generation)
            return;
        if (auto latest = _sending.find(inFlight.tag); latest != _sending.end() && latest->get() == &inFlight)
            _sending.erase(latest);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            const QDBusError error(reply);
            if (!serverMissing(error))
                logCallFailed("Notify", error);
            if (inFlight.onResult)
                inFlight.onResult(Notification::ToastFailed, error.message());
            return;
        }
        const uint id = reply.arguments().constFirst().toUInt();
        // The replaced notification's callback goes with it: the server reports nothing more of it.
        if (inFlight.replaces != 0) {
            _shown.remove(inFlight.replaces);
            if (_ids.value(inFlight.tag) == inFlight.replaces)
                _ids.remove(inFlight.tag);
        }
        if (inFlight.superseded) {
            // The later toast went out before this id was known, so it could not replace this
            // notification; it goes off the screen unless the later toast replaces this very id.
            const auto latest = _sending.constFind(inFlight.tag);
            if (latest == _sending.cend() || (*latest)->replaces != id)
                _bus.asyncCall(closeCall(id), notifyTimeoutMs);
            return;
        }
        _shown.insert(id, Shown{std::move(inFlight.onResult), inFlight.tag, false, inFlight.removed});
        if (inFlight.removed)
            close(id, inFlight.tag);
        else
            _ids.insert(inFlight.tag, id);
    }

    void close(uint id, const QString& tag) {
        ++_closing;
        const std::uint64_t generation = _generation;
        auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(closeCall(id), notifyTimeoutMs), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [this, id, tag, generation](QDBusPendingCallWatcher* call) {
                             call->deleteLater();
                             --_closing;
                             const QDBusMessage reply = call->reply();
                             if (generation != _generation || reply.type() == QDBusMessage::ReplyMessage)
                                 return;
                             const QDBusError error(reply);
                             if (serverMissing(error))
                                 return;
                             // The server knows the notification no more: it is off the screen, and
                             // nothing will report it.
                             if (auto shown = _shown.find(id); shown != _shown.end() && shown->tag == tag)
                                 _shown.erase(shown);
                             if (_ids.value(tag) == id)
                                 _ids.remove(tag);
                         });
    }

    // A server that leaves takes its notifications along and reports none of them; the answers still
    // owed by it are dropped too.
    void serverLeft() {
        ++_generation;
        _shown.clear();
        _ids.clear();
        _sending.clear();
        _present = _activatable;
    }

    static QDBusMessage closeCall(uint id) {
        QDBusMessage close = QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("CloseNotification"));
        close << id;
        return close;
    }

    bool serverPresent() const {
        if (!_bus.isConnected())
            return false;
        const QDBusReply<bool> owned = _bus.interface()->isServiceRegistered(service);
        return (owned.isValid() && owned.value()) || _activatable;
    }

    // Whether a Notify has a server to go to. The watcher keeps this up to date; while it says no, the
    // bus daemon is asked again, since a server that has just come reports itself through the watcher
    // only once the event loop turns.
    bool reachable() {
        if (!_present)
            _present = serverPresent();
        return _present;
    }

    QDBusConnection _bus;
    QDBusServiceWatcher _watcher;
    QHash<uint, Shown> _shown;
    QHash<QString, uint> _ids;
    // The latest unanswered Notify of each tag.
    QHash<QString, std::shared_ptr<InFlight>> _sending;
    std::uint64_t _generation = 0;
    std::size_t _notifying = 0;
    std::size_t _closing = 0;
    bool _activatable = false;
    bool _present = false;
};

// The notifications this process showed. The center belongs to the application object, and goes
// with it.
QPointer<ToastCenter> center;
std::optional<QDBusConnection> chosenBus;

// Whether the desktop session has a bus: its address in the environment, or the user's bus socket.
// Without either, asking for the session bus would have D-Bus launch a bus of its own for this
// process, which no notification server listens on and which outlives the program.
bool sessionBusAnnounced() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

ToastCenter* toastCenter() {
    if (center == nullptr && QCoreApplication::instance() != nullptr) {
        if (!chosenBus && !sessionBusAnnounced())
            return nullptr;
        center = new ToastCenter(chosenBus ? *chosenBus : QDBusConnection::sessionBus());
        center->setParent(QCoreApplication::instance());
    }
    return center;
}

} // namespace

ToastResult doShowToast(const ToastContent& content, ToastResultCallback onResult, krel::string_ref tag) {
    ToastCenter* toasts = toastCenter();
    if (toasts == nullptr)
        return Notification::ToastUnavailable;
    return toasts->show(content, std::move(onResult), platformTag(tag));
}

bool removeToast(krel::string_ref tag) {
    ToastCenter* toasts = toastCenter();
    return toasts != nullptr && toasts->remove(platformTag(tag));
}

bool clearToastHistory() {
    ToastCenter* toasts = toastCenter();
    return toasts != nullptr && toasts->clear();
}

QString platformTag(krel::string_ref tag) {
    if (tag.empty())
        return QStringLiteral("0");
    QString text = krel::qt::to_qstring(tag);
    if (text.size() <= maxTagLength)
        return text;
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(tag.data(), static_cast<qsizetype>(tag.size())),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

QString escapeBodyMarkup(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': escaped += QLatin1String("&amp;"); break;
        case u'<': escaped += QLatin1String("&lt;"); break;
        case u'>': escaped += QLatin1String("&gt;"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

void setToastBus(std::optional<QDBusConnection> bus) {
    delete center.data();
    center = nullptr;
    chosenBus = std::move(bus);
}

std::size_t pendingToastCount() {
    return center == nullptr ? 0 : center->pending();
}

std::size_t unansweredToastCallCount() {
    return center == nullptr ? 0 : center->unanswered();
}

} // namespace Rurezizer::posix

#include "PlatformToast.moc"
