// Sleep and wake from logind on the system bus: the signal PrepareForSleep(true) before the system
// sleeps gives Sleep, PrepareForSleep(false) after it woke gives Awake.
//
// While awake the service holds a "delay" sleep inhibitor (Inhibit("sleep", ..., "delay")), so that
// logind waits (up to its own InhibitDelayMaxSec) until the observers have handled the sleep; the
// inhibitor is let go right after, and a new one taken once the system is awake. Without logind (no
// system bus, no login1) nothing is reported and the state stays None.
//
// Registration (Linux module, ContextFree platform slot): under OS::SystemStateService.
//
// Thread: the main thread; the bus delivers the signal there.
#pragma once

#include "Services/OS/Impl/SystemStateServiceImpl.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

namespace OS::posix {

class SystemStateServiceImpl_Posix final : public QObject, public SystemStateServiceImpl {
    Q_OBJECT
public:
    // The system bus, once services start and only when the system announces one
    // (DBUS_SYSTEM_BUS_ADDRESS or its socket in /run/dbus); tests give a private bus.
    SystemStateServiceImpl_Posix();
    explicit SystemStateServiceImpl_Posix(QDBusConnection bus);
    ~SystemStateServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);
    void services_started() override;

    bool holdsInhibitor() const noexcept { return _inhibitor.isValid(); }

private Q_SLOTS:
    void onPrepareForSleep(bool start);

private:
    void connectToLogind();
    void takeInhibitor();

    std::optional<QDBusConnection> _bus;
    QDBusUnixFileDescriptor _inhibitor;
    bool _started = false;
    bool _registered = false;
    // Counts inhibitor requests, so that an answer overtaken by a sleep is let go.
    int _inhibitRequests = 0;
};

} // namespace OS::posix
