#include "Posix/SystemStateServiceImpl_Posix.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace OS::posix {

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

// Asking Qt for a system bus that is not there still starts its bus thread, which a process forked
// later (a fresh-process test, say) inherits only in part and then waits on for ever.
bool systemBusAnnounced() {
    return !qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") ||
           QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
           QFileInfo::exists(QStringLiteral("/var/run/dbus/system_bus_socket"));
}

} // namespace

SystemStateServiceImpl_Posix::SystemStateServiceImpl_Posix() = default;

SystemStateServiceImpl_Posix::SystemStateServiceImpl_Posix(QDBusConnection bus) : _bus(std::move(bus)) {}

// The registry may outlive the application object, and the bus connections with it.
SystemStateServiceImpl_Posix::~SystemStateServiceImpl_Posix() {
    if (_registered && _bus && QCoreApplication::instance() != nullptr)
        _bus->disconnect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(onPrepareForSleep(bool)));
}

void SystemStateServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SystemStateServiceImpl_Posix, SystemStateService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SystemStateServiceImpl_Posix>()); }));
}

// The bus is asked for from the event loop: a process that never runs one (a child forked to run the
// SDK) never makes Qt's bus thread, which such a child would inherit only in part.
void SystemStateServiceImpl_Posix::services_started() {
    if (_started)
        return;
    _started = true;
    QTimer::singleShot(0, this, [this] { connectToLogind(); });
}

void SystemStateServiceImpl_Posix::connectToLogind() {
    if (!_bus && QCoreApplication::instance() != nullptr && systemBusAnnounced())
        _bus = QDBusConnection::systemBus();
    if (!_bus || !_bus->isConnected() ||
        !_bus->connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)))) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("No logind on the system bus: sleep and wake are not reported");
        return;
    }
    _registered = true;
    takeInhibitor();
}

void SystemStateServiceImpl_Posix::takeInhibitor() {
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager, QStringLiteral("Inhibit"));
    call.setArguments({QStringLiteral("sleep"), QCoreApplication::applicationName().isEmpty()
                                                    ? QStringLiteral("softphone")
                                                    : QCoreApplication::applicationName(),
                       QStringLiteral("Ending calls and registrations before sleep"), QStringLiteral("delay")});
    const int request = ++_inhibitRequests;
    auto* watcher = new QDBusPendingCallWatcher(_bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError()) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("No sleep inhibitor from logind");
                s.add_field("Error", krel::qt::to_string(reply.error().message()));
            }
            return;
        }
        // An answer that a sleep overtook is dropped with its descriptor.
        if (request == _inhibitRequests && getSystemState() != SystemStateType::Sleep())
            _inhibitor = reply.value();
    });
}

void SystemStateServiceImpl_Posix::onPrepareForSleep(bool start) {
    if (start) {
        setSystemState(SystemStateType::Sleep());
        // Handled: logind may go on.
        ++_inhibitRequests;
        _inhibitor = QDBusUnixFileDescriptor();
    } else {
        setSystemState(SystemStateType::Awake());
        takeInhibitor();
    }
}

} // namespace OS::posix
