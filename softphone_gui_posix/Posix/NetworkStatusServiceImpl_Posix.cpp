/*
 * Answers which access point the machine is connected to by asking NetworkManager over the system
 * bus with blocking calls. getBSSID picks a bus, lists the devices, and reads properties device by
 * device until one leads to a usable hardware address, which is returned in lower case. Failures
 * before the device loop are logged and end the request; inside it an unreadable property at most
 * costs that device. The request counter is the only member a call changes, and it is atomic.
 */
#include "Posix/NetworkStatusServiceImpl_Posix.h"

#include "Qt/krel_qt_string.h"

#include "krel_incident.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>
#include <QVariant>

#include <array>

namespace Rurezizer::posix {

namespace {

const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString deviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString wirelessInterface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString activeInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString accessPointInterface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
constexpr std::uint32_t wifiDevice = 2;      // NM_DEVICE_TYPE_WIFI
constexpr std::uint32_t activatedState = 100; // NM_DEVICE_STATE_ACTIVATED
// Bounds each call, not the whole request. One device takes up to six property reads, so slow
// answers can add up to nearly 18 seconds for it.
constexpr int callTimeoutMs = 3000;

// Looks only for signs of a bus; whether it accepts connections shows later in isConnected.
bool systemBusAnnounced() {
    return !qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") ||
           QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
           QFileInfo::exists(QStringLiteral("/var/run/dbus/system_bus_socket"));
}

void warn(const char* text, std::int32_t request, const QString& code = QString()) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(text));
        if (!code.isEmpty())
            s.add_field("status code", krel::qt::to_string(code));
        s.add_field("request ID", request);
    }
}

// One property of an object; an invalid value when it cannot be read.
QVariant property(const QDBusConnection& bus, const QString& path, const QString& interface, const char* name) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call.setArguments({interface, QString::fromLatin1(name)});
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
    // An error reply, a timeout included, becomes an invalid QVariant. Callers need no check of
    // their own: it reads as 0, an empty path or an empty string, none of which passes the tests
    // in getBSSID.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

QString objectPath(const QVariant& value) {
    return value.value<QDBusObjectPath>().path();
}

// "AA:BB:CC:DD:EE:FF" (either case) as its lower-case form; none for anything else or all zeros.
std::optional<QString> bssidOf(const QString& text) {
    // Six pairs of digits and five colons make 17 characters, which keeps the indexes below in
    // range.
    if (text.size() != 17)
        return std::nullopt;
    std::array<int, 6> bytes{};
    bool nonZero = false;
    for (int i = 0; i < 6; ++i) {
        // Pair i starts at i * 3, with its colon just before: for i = 2 the pair is at 6 and 7,
        // the colon at 5.
        if (i > 0 && text[i * 3 - 1] != QLatin1Char(':'))
            return std::nullopt;
        bool ok = false;
        bytes[static_cast<std::size_t>(i)] = text.mid(i * 3, 2).toInt(&ok, 16);
        // toInt takes a sign as part of the number, so "+1" would pass as a pair without this
        // test.
        if (!ok || text[i * 3] == QLatin1Char('+') || text[i * 3] == QLatin1Char('-'))
            return std::nullopt;
        nonZero = nonZero || bytes[static_cast<std::size_t>(i)] != 0;
    }
    if (!nonZero)
        return std::nullopt;
    QString out;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            out += QLatin1Char(':');
        // Width 2 with '0' as padding keeps the leading zero: 10 becomes "0a".
        out += QStringLiteral("%1").arg(bytes[static_cast<std::size_t>(i)], 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace

// _bus stays empty, so getBSSID looks for the system bus on each call.
NetworkStatusServiceImpl_Posix::NetworkStatusServiceImpl_Posix() = default;

NetworkStatusServiceImpl_Posix::NetworkStatusServiceImpl_Posix(QDBusConnection bus) : _bus(std::move(bus)) {}

NetworkStatusServiceImpl_Posix::~NetworkStatusServiceImpl_Posix() = default;

void NetworkStatusServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkStatusServiceImpl_Posix, NetworkStatusService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkStatusServiceImpl_Posix>()); }));
}

krel::optional<krel::string> NetworkStatusServiceImpl_Posix::getBSSID() {
    // fetch_add returns the value before the increment, so the first request is 0.
    const std::int32_t request = _requests.fetch_add(1);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("BSSID requested");
        s.add_field("request ID", request);
    }
    // Qt's bus needs the application object; without a system bus, asking would start a bus thread
    // for nothing.
    std::optional<QDBusConnection> bus = _bus;
    if (!bus && QCoreApplication::instance() != nullptr && systemBusAnnounced())
        bus = QDBusConnection::systemBus();
    if (!bus || !bus->isConnected()) {
        warn("WLAN API not available", request);
        return {};
    }
    QDBusMessage list = QDBusMessage::createMethodCall(service, managerPath, service, QStringLiteral("GetDevices"));
    const QDBusMessage devices = bus->call(list, QDBus::Block, callTimeoutMs);
    if (devices.type() != QDBusMessage::ReplyMessage || devices.arguments().isEmpty()) {
        // ServiceUnknown means that nobody owns NetworkManager's name on the bus, so it is
        // reported like a missing bus; other errors are logged with their name.
        if (devices.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            warn("WLAN API not available", request);
        else
            warn("Failed to enumerate interfaces", request, devices.errorName());
        return {};
    }
    krel::optional<krel::string> found;
    for (const QDBusObjectPath& device : qdbus_cast<QList<QDBusObjectPath>>(devices.arguments().at(0))) {
        const QString path = device.path();
        if (property(*bus, path, deviceInterface, "DeviceType").toUInt() != wifiDevice ||
            property(*bus, path, deviceInterface, "State").toUInt() != activatedState)
            continue;
        QString accessPoint = objectPath(property(*bus, path, wirelessInterface, "ActiveAccessPoint"));
        // NetworkManager writes "no object" as the path "/", while a failed read gives an empty
        // path; both lead to the active connection, whose SpecificObject is the access point for
        // Wi-Fi.
        if (accessPoint.isEmpty() || accessPoint == QLatin1String("/")) {
            const QString active = objectPath(property(*bus, path, deviceInterface, "ActiveConnection"));
            if (!active.isEmpty() && active != QLatin1String("/"))
                accessPoint = objectPath(property(*bus, active, activeInterface, "SpecificObject"));
        }
        if (accessPoint.isEmpty() || accessPoint == QLatin1String("/"))
            continue;
        const std::optional<QString> bssid = bssidOf(property(*bus, accessPoint, accessPointInterface, "HwAddress").toString());
        // An unusable address does not end the search; a later device may still answer.
        if (!bssid)
            continue;
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Found BSSID");
            s.add_field("request ID", request);
        }
        found = krel::qt::to_string(*bssid);
        break;
    }
    // Also reached with found empty, when no device qualified; the early returns above skip this
    // entry.
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("BSSID request completed");
        s.add_field("request ID", request);
    }
    return found;
}

} // namespace Rurezizer::posix
