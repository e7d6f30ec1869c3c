#pragma once

// A stand-in for the system's location service on a private bus, for the location tests: dbus-daemon
// with a configuration of the test's own and fake_geoclue.py (python3-dbus) on it, both started here
// and stopped by their process ids; the test drives the stand-in over a GDBus connection of its own.

#include "Posix/Location/LocationEngine_Posix.h"

#include "storage_test_support.h"

#include "../../siplib/tests/sip_peer_support.h"

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace location_test {

using storage_test::TempFolder;

inline const std::string fakeService = std::string(LIBTESSARA_SOURCE_DIR) + "/libtessara/tests/fake_geoclue.py";

// A private bus with the stand-in on it, and a connection of the test's own to drive the stand-in.
class FakeLocationService {
public:
    FakeLocationService() {
        const std::string socket = folder / "bus";
        address = "unix:path=" + socket;
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        bus = std::make_unique<Sip::test::peer_process>(std::vector<std::string>{
            "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (folder / "bus.conf")});
        if (!krel_test::wait_until([&] { return std::filesystem::exists(socket); }))
            throw std::runtime_error("the private bus did not start");
        const std::string ready = folder / "ready";
        service = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{"/usr/bin/python3", fakeService, address, ready}, folder / "service.log");
        if (!krel_test::wait_until([&] { return std::filesystem::exists(ready); }))
            throw std::runtime_error("the stand-in did not start: " + krel_test::read_file(folder / "service.log"));
    }
    ~FakeLocationService() {
        if (control) {
            g_dbus_connection_close_sync(control, nullptr, nullptr);
            g_object_unref(control);
        }
        service.reset();
        bus.reset();
    }

    void deny(bool refused) { callControl("Deny", g_variant_new("(b)", refused)); }
    void report(double latitude, double longitude, double accuracy, std::uint64_t seconds,
                std::uint64_t microseconds = 0, const std::string& spoil = "") {
        callControl("Report", g_variant_new("(dddtts)", latitude, longitude, accuracy, static_cast<guint64>(seconds),
                                            static_cast<guint64>(microseconds), spoil.c_str()));
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        GVariant* reply = callControl("Calls", nullptr);
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(as)", &items);
        const gchar* item = nullptr;
        while (g_variant_iter_loop(items, "&s", &item))
            out.emplace_back(item);
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return out;
    }
    int count(const std::string& call) {
        int n = 0;
        for (const std::string& c : calls())
            n += c == call;
        return n;
    }

    Rurezizer::posix::LocationEngine_Posix::Config config() const {
        Rurezizer::posix::LocationEngine_Posix::Config c;
        c.busAddress = storage_test::kstring(address);
        c.callTimeoutMs = 10000;
        return c;
    }

    TempFolder folder;
    std::string address;

private:
    // The connection is made on first use: GDBus keeps a worker thread that a forked child would not
    // have, so a test that forks children to reach the bus must not have used GDBus before.
    GVariant* callControl(const char* method, GVariant* arguments) {
        GError* error = nullptr;
        if (!control) {
            control = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (!control)
                throw std::runtime_error("no control connection");
        }
        GVariant* reply = g_dbus_connection_call_sync(control, "org.freedesktop.GeoClue2", "/Control",
                                                      "org.rurezizer.test.FakeLocation", method, arguments, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            const std::string why = error ? error->message : "?";
            if (error)
                g_error_free(error);
            throw std::runtime_error(std::string(method) + ": " + why);
        }
        return reply;
    }

    std::unique_ptr<Sip::test::peer_process> bus;
    std::unique_ptr<Sip::test::peer_process> service;
    GDBusConnection* control = nullptr;
};

inline bool haveBusTools() {
    int status = -1;
    (void)storage_test::run("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi' 2>/dev/null", status);
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 && status == 0;
}

} // namespace location_test
