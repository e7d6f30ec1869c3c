// The access point's BSSID from NetworkManager: python3-dbusmock's networkmanager template on a
// private bus stands in for the system bus. A Wi-Fi device connected to an access point gives that
// point's address; wired devices, a disconnected Wi-Fi device and no NetworkManager give nothing, the
// last with one Warning.
#include "Posix/NetworkStatusServiceImpl_Posix.h"

#include "app_test_support.h"
#include "source_log_test_support.h"
#include "toast_test_support.h"

#include <gtest/gtest.h>

#include <QDBusMessage>

#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::posix::NetworkStatusServiceImpl_Posix;

// The same bus name serves to wait for the mock to appear and to address the calls that fill it.
const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");
// The log is narrowed to this source, so the exact line lists below are not disturbed by messages
// from elsewhere.
constexpr const char* logSource = "NetworkStatusServiceImpl_Posix.cpp";

class NetworkManagerMock {
public:
    // Starting through env sets the bus address for the child alone and leaves the test's own
    // environment as it is. The process writes its log into _folder, so the folder has to be
    // declared before it: it is then created first and removed last.
    explicit NetworkManagerMock(toast_test::PrivateBus& bus)
        : _bus(bus), _process({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address, "/usr/bin/python3", "-m", "dbusmock",
                               "--template", "networkmanager"},
                              _folder / "nm.log") {
        // The process needs time to claim its name on the bus. The result is kept in a member
        // because gtest's ASSERT macros cannot be used in a constructor; each test that makes a
        // mock asserts it before going on.
        started = toast_test::waitForEvents(
            [&] { return _bus.connection.interface()->isServiceRegistered(networkManager).value(); });
    }

    // A method of the template's mock interface; its string answer.
    QString call(const char* method, const QVariantList& arguments) {
        // The call blocks for up to ten seconds. An error reply is recorded as a test failure and
        // the method goes on to return an empty string, because ASSERT cannot be used in a
        // function that returns a value.
        QDBusMessage message =
            QDBusMessage::createMethodCall(networkManager, managerPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                           QString::fromLatin1(method));
        message.setArguments(arguments);
        const QDBusMessage reply = _bus.connection.call(message, QDBus::Block, 10'000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method << " " << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? QString() : reply.arguments().at(0).toString();
    }

    QString addWiFi(const char* name, std::uint32_t state) {
        // The second name gets a "w" in front, so "wlan0" becomes "wwlan0" and the two cannot be
        // mistaken for each other. The state stays an unsigned 32-bit value inside the variant,
        // since D-Bus calls are typed.
        return call("AddWiFiDevice", {QString::fromLatin1(name), QStringLiteral("w") + name, QVariant::fromValue(state)});
    }
    QString addAccessPoint(const QString& device, const char* name, const char* address) {
        // Only the device, the name and the address vary between calls. The other values are
        // fixed, but their exact integer types matter, as they make up the D-Bus signature of the
        // call.
        return call("AddAccessPoint", {device, QString::fromLatin1(name), QStringLiteral("Our Wi-Fi"), QString::fromLatin1(address),
                                       QVariant::fromValue(std::uint32_t(2)), QVariant::fromValue(std::uint32_t(2437)),
                                       QVariant::fromValue(std::uint32_t(5400)), QVariant::fromValue(uchar(82)),
                                       QVariant::fromValue(std::uint32_t(0))});
    }
    // Connects the device to the access point, as NetworkManager does once it is associated.
    void connect(const QString& device, const QString& accessPoint, const char* name) {
        // The order is fixed: the active connection refers to the connection by the path that this
        // first call returns.
        const QString connection = call("AddWiFiConnection", {device, QString::fromLatin1(name), QStringLiteral("Our Wi-Fi"), QString()});
        call("AddActiveConnection", {QStringList{device}, connection, accessPoint, QString::fromLatin1(name),
                                     QVariant::fromValue(std::uint32_t(2))});
    }

    bool started = false;

private:
    // Only a reference is kept, so the bus must outlive the mock. It does here, as the bus belongs
    // to the fixture and the mock is local to a test.
    toast_test::PrivateBus& _bus;
    storage_test::TempFolder _folder;
    Sip::test::peer_process _process;
};

class Bssid : public ::testing::Test {
protected:
    void SetUp() override {
        // Missing tools skip the test instead of failing it. SetUp returns at this point, so bus
        // stays empty and the test body does not run.
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        bus.emplace();
    }

    // The application is declared before the bus, so it exists first and is destroyed after the
    // bus.
    std::optional<app_test::Application> application{std::in_place};
    std::optional<toast_test::PrivateBus> bus;
};

TEST_F(Bssid, AConnectedWiFiDeviceGivesItsAccessPointsAddress) {
    NetworkManagerMock nm(*bus);
    ASSERT_TRUE(nm.started);
    nm.call("AddEthernetDevice", {QStringLiteral("eth0"), QStringLiteral("eth0"), QVariant::fromValue(std::uint32_t(100))});
    // A device that is not connected comes first and is passed over, as is its access point.
    const QString idle = nm.addWiFi("wlan0", 30);
    // This address differs from the one expected below, so taking the first access point found
    // would fail the comparison.
    nm.addAccessPoint(idle, "idle", "00:11:22:33:44:55");
    const QString device = nm.addWiFi("wlan1", 30);
    const QString ap = nm.addAccessPoint(device, "home", "A0:B1:C2:D3:E4:F5");
    // Both Wi-Fi devices were added with the same state, so this call is what sets the second one
    // apart.
    nm.connect(device, ap, "home");
    NetworkStatusServiceImpl_Posix service(bus->connection);
    desktop_test::SourceLog log(logSource, krel::incident::level::debug);
    const krel::optional<krel::string> bssid = service.getBSSID();
    ASSERT_TRUE(bssid.has_value());
    // The address was given in capitals and comes back in lower case.
    EXPECT_EQ(std::string(bssid->data(), static_cast<std::size_t>(bssid->size())), "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Info BSSID requested request ID=0", "Debug Found BSSID request ID=0",
                                                    "Debug BSSID request completed request ID=0"}));
}

TEST_F(Bssid, WiredOnlyOrNotConnectedGivesNothingWithoutAWarning) {
    NetworkManagerMock nm(*bus);
    ASSERT_TRUE(nm.started);
    nm.call("AddEthernetDevice", {QStringLiteral("eth0"), QStringLiteral("eth0"), QVariant::fromValue(std::uint32_t(100))});
    NetworkStatusServiceImpl_Posix service(bus->connection);
    desktop_test::SourceLog log(logSource, krel::incident::level::warning);
    EXPECT_FALSE(service.getBSSID().has_value()) << "wired only";
    // The same service is asked a second time, now with a Wi-Fi device and an access point present
    // but no active connection between them.
    const QString device = nm.addWiFi("wlan0", 30);
    nm.addAccessPoint(device, "near", "A0:B1:C2:D3:E4:F5");
    EXPECT_FALSE(service.getBSSID().has_value()) << "a Wi-Fi device in range but not connected";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Bssid, WithoutNetworkManagerNothingAndOneWarningPerRequest) {
    NetworkStatusServiceImpl_Posix service(bus->connection);
    desktop_test::SourceLog log(logSource, krel::incident::level::info);
    EXPECT_FALSE(service.getBSSID().has_value());
    EXPECT_FALSE(service.getBSSID().has_value());
    // The request number counts up within one service, and the second request warns again instead
    // of staying quiet after the first.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Info BSSID requested request ID=0",
                                                    "Warning WLAN API not available request ID=0",
                                                    "Info BSSID requested request ID=1",
                                                    "Warning WLAN API not available request ID=1"}));
    // A connection built from an empty name is not connected to any bus, which must end in the
    // same warning. The new service counts its requests from 0 again.
    NetworkStatusServiceImpl_Posix noBus{QDBusConnection(QString())};
    desktop_test::SourceLog second(logSource, krel::incident::level::warning);
    EXPECT_FALSE(noBus.getBSSID().has_value());
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"Warning WLAN API not available request ID=0"}));
}

} // namespace
