// A notification server for the toast tests: a private session bus (dbus-daemon) with
// python3-dbusmock's notification-daemon template on it, both started here and stopped by their
// process ids, and a connection of the test's own on that bus, which the toasts are then sent over.
// The test reads what the server was asked through the mock's call log and makes the server speak
// (an action invoked, a notification closed) through the mock's EmitSignal.
#pragma once

#include "Posix/PlatformToast.h"

#include "storage_test_support.h"

#include "../../siplib/tests/sip_peer_support.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace toast_test {

inline const QString notifications = QStringLiteral("org.freedesktop.Notifications");
inline const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
inline const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

inline std::string readLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool dbusmockAvailable() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

// Runs the Qt event loop until done() holds or ten seconds pass; a timer wakes the loop between
// events so that a condition set by a blocking call is seen too.
template <class Done> bool waitForEvents(Done&& done) {
    QDeadlineTimer deadline(10'000);
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Whether every Notify and CloseNotification of the toasts has been answered and the answer taken in.
inline bool toastCallsAnswered() {
    return Rurezizer::posix::unansweredToastCallCount() == 0;
}

// What one Notify call carried.
struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

class PrivateBus {
public:
    PrivateBus() {
        static std::atomic<int> counter{0};
        const std::string socket = _folder / "bus";
        address = "unix:path=" + socket;
        // A bus that starts no services on demand, as scripts/run.sh gives the program: for the
        // program's Secret Service request the standard session bus started a keyring daemon (with
        // no keyring to unlock and no prompt possible, the key store goes to its file either way),
        // one more process in every start of the program, which wrote its control folder into the
        // user's cache.
        const std::string config = _folder / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><keep_umask/><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
               "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
               "own=\"*\"/></policy></busconfig>\n";
        _daemon = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config});
        if (!krel_test::wait_until([&] { return std::filesystem::exists(socket); }))
            throw std::runtime_error("the private bus did not start");
        // The socket's file exists once it is bound, a moment before the daemon listens on it: a
        // refused connection is tried again.
        const bool connected = krel_test::wait_until([&] {
            _name = QStringLiteral("toast-test-%1").arg(++counter);
            connection = QDBusConnection::connectToBus(QString::fromStdString(address), _name);
            if (connection.isConnected())
                return true;
            QDBusConnection::disconnectFromBus(_name);
            return false;
        });
        if (!connected)
            throw std::runtime_error("no connection to the private bus");
    }
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(_name);
        _daemon.reset();
    }

    std::string address;
    QDBusConnection connection{QString()};

private:
    storage_test::TempFolder _folder;
    std::unique_ptr<Sip::test::peer_process> _daemon;
    QString _name;
};

// The mock server on a private bus; it has taken its name when the constructor returns.
class NotificationServer {
public:
    explicit NotificationServer(PrivateBus& bus) : _bus(bus) {
        QDBusServiceWatcher watcher(notifications, bus.connection, QDBusServiceWatcher::WatchForRegistration);
        _server = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "/usr/bin/python3", "-m",
                                     "dbusmock", "--template", "notification_daemon"},
            _folder / "server.log");
        if (!waitForEvents([&] { return registered(); }))
            throw std::runtime_error("the notification server did not start: " +
                                     readLog(_folder / "server.log"));
    }

    bool registered() const { return _bus.connection.interface()->isServiceRegistered(notifications).value(); }

    // Ends the server as a crash or a log-out would.
    void stop() { _server.reset(); }

    std::vector<NotifyCall> notifyCalls() {
        std::vector<NotifyCall> calls;
        for (const QVariantList& args : methodCalls(QStringLiteral("Notify"))) {
            if (args.size() != 8)
                throw std::runtime_error("a Notify call of another shape");
            NotifyCall call;
            call.appName = args[0].toString();
            call.replacesId = args[1].toUInt();
            call.icon = args[2].toString();
            call.summary = args[3].toString();
            call.body = args[4].toString();
            call.actions = args[5].canConvert<QDBusArgument>() ? qdbus_cast<QStringList>(args[5]) : args[5].toStringList();
            call.hints = args[6].canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(args[6]) : args[6].toMap();
            for (QVariant& value : call.hints)
                if (value.canConvert<QDBusVariant>())
                    value = value.value<QDBusVariant>().variant();
            call.timeout = args[7].toInt();
            calls.push_back(call);
        }
        return calls;
    }

    std::vector<uint> closeCalls() {
        std::vector<uint> ids;
        for (const QVariantList& args : methodCalls(QStringLiteral("CloseNotification")))
            ids.push_back(args.value(0).toUInt());
        return ids;
    }

    // From now on every Notify is answered with the D-Bus error `name`.
    void refuseNotify(const QString& name) {
        mockCall(QStringLiteral("AddMethod"),
                 {notifications, QStringLiteral("Notify"), QStringLiteral("susssasa{sv}i"), QStringLiteral("u"),
                  QStringLiteral("raise dbus.exceptions.DBusException('no room', name='%1')").arg(name)});
    }

    void emitActionInvoked(uint id, const QString& key) {
        emitSignal(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {QVariant::fromValue(id), key});
    }
    void emitClosed(uint id, uint reason) {
        emitSignal(QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
                   {QVariant::fromValue(id), QVariant::fromValue(reason)});
    }

private:
    QDBusMessage mockCall(const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(notifications, notificationsPath, mockInterface, method);
        call.setArguments(args);
        QDBusMessage reply = _bus.connection.call(call, QDBus::Block, 10'000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            throw std::runtime_error("mock call failed: " + reply.errorMessage().toStdString());
        return reply;
    }

    std::vector<QVariantList> methodCalls(const QString& method) {
        const QDBusMessage reply = mockCall(QStringLiteral("GetMethodCalls"), {method});
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        std::vector<QVariantList> calls;
        list.beginArray();
        while (!list.atEnd()) {
            list.beginStructure();
            qulonglong when = 0;
            list >> when;
            QVariantList args;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant arg;
                list >> arg;
                args << arg.variant();
            }
            list.endArray();
            list.endStructure();
            calls.push_back(args);
        }
        list.endArray();
        return calls;
    }

    void emitSignal(const QString& name, const QString& signature, const QVariantList& args) {
        QVariantList wrapped;
        for (const QVariant& arg : args)
            wrapped << QVariant::fromValue(QDBusVariant(arg));
        mockCall(QStringLiteral("EmitSignal"), {notifications, name, signature, QVariant::fromValue(wrapped)});
    }

    PrivateBus& _bus;
    storage_test::TempFolder _folder;
    std::unique_ptr<Sip::test::peer_process> _server;
};

// The toasts go to `bus` while the object lives; the default bus is back afterwards.
class ToastBusScope {
public:
    explicit ToastBusScope(const QDBusConnection& bus) { Rurezizer::posix::setToastBus(bus); }
    ~ToastBusScope() { Rurezizer::posix::setToastBus(std::nullopt); }
};

} // namespace toast_test
