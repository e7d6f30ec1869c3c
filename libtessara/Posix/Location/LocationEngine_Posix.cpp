#include "Posix/Location/LocationEngine_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Posix/GLib/GioFunctions_Posix.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_time.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace Rurezizer::posix {

namespace {

constexpr const char* serviceName = "org.freedesktop.GeoClue2";
constexpr const char* managerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* managerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* clientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* locationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
// GClueAccuracyLevel's best level.
constexpr guint32 accuracyExact = 8;

std::string textOf(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

krel::string kstring(const char* text) {
    return krel::string(krel::string_ref(text, static_cast<std::int32_t>(std::strlen(text))));
}

struct ErrorHolder {
    explicit ErrorHolder(const GioFunctions& functions) : gio(functions) {}
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    ~ErrorHolder() {
        if (error)
            gio.g_error_free(error);
    }
    const char* message() const { return error && error->message ? error->message : "unknown error"; }

    const GioFunctions& gio;
    GError* error = nullptr;
};

struct VariantHolder {
    explicit VariantHolder(const GioFunctions& functions) : gio(functions) {}
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
    ~VariantHolder() {
        if (value)
            gio.g_variant_unref(value);
    }

    const GioFunctions& gio;
    GVariant* value = nullptr;
};

// What a report of the service becomes: a position, or the reason it was dropped.
struct Reading {
    bool usable = false;
    Location location;
    const char* missing = nullptr; // the first field that could not be read
};

bool finiteIn(double value, double bound) {
    return std::isfinite(value) && value >= -bound && value <= bound;
}

Reading readingOf(const GioFunctions& gio, GVariant* properties) {
    Reading out;
    double latitude = 0;
    double longitude = 0;
    if (!gio.g_variant_lookup(properties, "Latitude", "d", &latitude) || !finiteIn(latitude, 90)) {
        out.missing = "latitude";
        return out;
    }
    if (!gio.g_variant_lookup(properties, "Longitude", "d", &longitude) || !finiteIn(longitude, 180)) {
        out.missing = "longitude";
        return out;
    }
    out.usable = true;
    out.location.latitude = latitude;
    out.location.longitude = longitude;
    double accuracy = 0;
    if (gio.g_variant_lookup(properties, "Accuracy", "d", &accuracy) && std::isfinite(accuracy) && accuracy >= 0)
        out.location.accuracy = accuracy;
    else
        out.missing = "error radius";
    guint64 seconds = 0;
    guint64 microseconds = 0;
    // Seconds and microseconds since 1970; a time before 1970 or past the range of the count is no
    // time the service could have measured.
    if (gio.g_variant_lookup(properties, "Timestamp", "(tt)", &seconds, &microseconds) && seconds > 0 &&
        seconds < 100000000000ULL && microseconds < 1000000) {
        out.location.timestamp = static_cast<double>(krel::time::filetime_epoch_offset +
                                                     seconds * krel::time::filetime_ticks_per_second +
                                                     microseconds * 10);
    } else if (!out.missing) {
        out.missing = "timestamp";
    }
    return out;
}

} // namespace

struct LocationEngine_Posix::Sink {
    LocationEngine_Posix* engine = nullptr;
};

// The bus side: a private connection served by a GLib main loop on a thread of its own. Everything
// that touches the connection's client state runs on that thread, one task at a time, in the order
// the main thread asked.
class LocationEngine_Posix::Bus {
public:
    Bus(const Config& config, krel::weak_ptr<Sink> sink,
        krel::shared_ptr<krel::message::dispatcher::multi_thread_context> main)
        : _gio(functionsOrFail()), _sink(std::move(sink)), _main(std::move(main)), _timeoutMs(config.callTimeoutMs) {
        _desktopId = config.desktopId.empty() ? textOf(BuildConfiguration::applicationId()) : textOf(config.desktopId);
        ErrorHolder error(_gio);
        std::string address = textOf(config.busAddress);
        if (address.empty()) {
            gchar* system = _gio.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
            if (!system)
                fail(error.message());
            address = system;
            _gio.g_free(system);
        }
        // A connection of our own: closing it at the end ends the client on the service's side too.
        _connection = _gio.g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.error);
        if (!_connection)
            fail(error.message());
        _gio.g_dbus_connection_set_exit_on_close(_connection, FALSE);
        _context = _gio.g_main_context_new();
        _loop = _gio.g_main_loop_new(_context, FALSE);
        _thread = std::thread([this] {
            _gio.g_main_context_push_thread_default(_context);
            _gio.g_main_loop_run(_loop);
            // The client ends with the connection; stopping it first tells the service at once.
            stopClient();
            forgetClient();
            _gio.g_main_context_pop_thread_default(_context);
        });
    }

    ~Bus() {
        run([this] { _gio.g_main_loop_quit(_loop); });
        _thread.join();
        ErrorHolder ignored(_gio);
        (void)_gio.g_dbus_connection_close_sync(_connection, nullptr, &ignored.error);
        _gio.g_object_unref(_connection);
        // Tasks still queued are dropped with the context, their closures freed unrun.
        _gio.g_main_loop_unref(_loop);
        _gio.g_main_context_unref(_context);
    }

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void start(std::uint64_t generation) {
        run([this, generation] { startClient(generation); });
    }

    void stop(std::uint64_t generation) {
        run([this, generation] {
            _generation = generation;
            stopClient();
        });
    }

private:
    // GIO is opened with the first engine; without it there is no bus, as without a connection.
    static const GioFunctions& functionsOrFail() {
        const GioFunctions* functions = gioFunctions();
        if (functions == nullptr)
            fail("the GIO library could not be loaded");
        return *functions;
    }

    [[noreturn]] static void fail(const char* reason) {
        std::string text = "No connection to the location service's bus: ";
        text += reason;
        krel::raise(krel::runtime_exception(krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())))),
                    KREL_LOCATION);
    }

    void run(std::function<void()> task) {
        GSource* source = _gio.g_idle_source_new();
        _gio.g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        _gio.g_source_attach(source, _context);
        _gio.g_source_unref(source);
    }

    // To the main thread, for the engine if it still lives when the message runs.
    template <class F> void toEngine(F&& fn) {
        const krel::shared_ptr<Sink> sink = _sink.lock();
        if (!sink)
            return;
        _main->post(krel::make_guarded_message(sink, [fn = std::forward<F>(fn)](Sink& target) {
            if (target.engine)
                fn(*target.engine);
        }));
    }

    // G_VARIANT_TYPE, with its check of the text made through the table.
    const GVariantType* type(const char* text) const { return _gio.g_variant_type_checked_(text); }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const GVariantType* reply, ErrorHolder& error) {
        return _gio.g_dbus_connection_call_sync(_connection, serviceName, path, interface, method, arguments, reply,
                                           G_DBUS_CALL_FLAGS_NONE, _timeoutMs, nullptr, &error.error);
    }

    bool setProperty(const char* name, GVariant* value, ErrorHolder& error) {
        VariantHolder done(_gio);
        done.value = call(_clientPath.c_str(), propertiesInterface, "Set",
                          _gio.g_variant_new("(ssv)", clientInterface, name, value), nullptr, error);
        return done.value != nullptr;
    }

    bool makeClient(ErrorHolder& error) {
        if (!_clientPath.empty())
            return true;
        VariantHolder reply(_gio);
        reply.value = call(managerPath, managerInterface, "GetClient", nullptr, type("(o)"), error);
        if (!reply.value)
            return false;
        const gchar* path = nullptr;
        _gio.g_variant_get(reply.value, "(&o)", &path);
        _clientPath = path;
        if (!setProperty("DesktopId", _gio.g_variant_new_string(_desktopId.c_str()), error) ||
            !setProperty("RequestedAccuracyLevel", _gio.g_variant_new_uint32(accuracyExact), error)) {
            forgetClient();
            return false;
        }
        // Only the client's own path; a signal someone else sends under it only makes us read the
        // position from the service again.
        _signal = _gio.g_dbus_connection_signal_subscribe(
            _connection, nullptr, clientInterface, "LocationUpdated", _clientPath.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer self) { static_cast<Bus*>(self)->onLocationUpdated(parameters); },
            this, nullptr);
        return true;
    }

    void forgetClient() {
        if (_signal != 0)
            _gio.g_dbus_connection_signal_unsubscribe(_connection, _signal);
        _signal = 0;
        _clientPath.clear();
        _started = false;
    }

    void startClient(std::uint64_t generation) {
        _generation = generation;
        ErrorHolder error(_gio);
        if (!makeClient(error)) {
            refuse(generation, error.message());
            return;
        }
        VariantHolder started(_gio);
        started.value = call(_clientPath.c_str(), clientInterface, "Start", nullptr, nullptr, error);
        if (!started.value) {
            // A client the service no longer knows (it restarted) is made anew on the next try.
            forgetClient();
            refuse(generation, error.message());
            return;
        }
        _started = true;
        toEngine([generation](LocationEngine_Posix& engine) { engine.onStarted(generation, true, {}); });
        // A client started again has its last position at once; a new one reports it by signal.
        VariantHolder current(_gio);
        current.value = call(_clientPath.c_str(), propertiesInterface, "Get",
                             _gio.g_variant_new("(ss)", clientInterface, "Location"), type("(v)"), error);
        if (!current.value)
            return;
        GVariant* inner = nullptr;
        _gio.g_variant_get(current.value, "(v)", &inner);
        if (inner && _gio.g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
            report(_gio.g_variant_get_string(inner, nullptr));
        if (inner)
            _gio.g_variant_unref(inner);
    }

    void stopClient() {
        if (!_started || _clientPath.empty())
            return;
        _started = false;
        ErrorHolder ignored(_gio);
        VariantHolder done(_gio);
        done.value = call(_clientPath.c_str(), clientInterface, "Stop", nullptr, nullptr, ignored);
    }

    void refuse(std::uint64_t generation, const char* why) {
        toEngine([generation, reason = kstring(why)](LocationEngine_Posix& engine) {
            engine.onStarted(generation, false, reason);
        });
    }

    void onLocationUpdated(GVariant* parameters) {
        if (!_started || !_gio.g_variant_is_of_type(parameters, type("(oo)")))
            return;
        const gchar* previous = nullptr;
        const gchar* next = nullptr;
        _gio.g_variant_get(parameters, "(&o&o)", &previous, &next);
        report(next);
    }

    // Reads the location object and hands its position to the engine; "/" is the service's "none yet".
    void report(const char* path) {
        if (!path || std::string(path) == "/")
            return;
        ErrorHolder error(_gio);
        VariantHolder reply(_gio);
        reply.value = call(path, propertiesInterface, "GetAll", _gio.g_variant_new("(s)", locationInterface),
                           type("(a{sv})"), error);
        Reading reading;
        if (reply.value) {
            GVariant* properties = _gio.g_variant_get_child_value(reply.value, 0);
            reading = readingOf(_gio, properties);
            _gio.g_variant_unref(properties);
        } else {
            reading.missing = "latitude";
        }
        const std::uint64_t generation = _generation;
        toEngine([generation, reading](LocationEngine_Posix& engine) {
            if (reading.missing) {
                if (auto s = krel::incident::log_info(KREL_LOCATION))
                    s.message("%{} failed to get %{}\n",
                              krel::string_ref("Rurezizer::posix::LocationEngine_Posix::Bus::report"),
                              krel::string_ref(reading.missing, static_cast<std::int32_t>(std::strlen(reading.missing))));
            }
            if (reading.usable)
                engine.onReport(generation, reading.location);
        });
    }

    const GioFunctions& _gio;
    krel::weak_ptr<Sink> _sink;
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> _main;
    std::int32_t _timeoutMs;
    std::string _desktopId;
    GDBusConnection* _connection = nullptr;
    GMainContext* _context = nullptr;
    GMainLoop* _loop = nullptr;
    // The bus thread's own: the client and the generation its answers belong to.
    std::string _clientPath;
    guint _signal = 0;
    bool _started = false;
    std::uint64_t _generation = 0;
    // Last: started once everything it reads exists, joined before anything goes.
    std::thread _thread;
};

LocationEngine_Posix::LocationEngine_Posix() : LocationEngine_Posix(Config{}) {}

LocationEngine_Posix::LocationEngine_Posix(Config config) : _self(krel::make_shared<Sink>()) {
    _self->engine = this;
    krel::message::source mainLoop;
    _bus = std::make_unique<Bus>(config, krel::weak_ptr<Sink>(_self), mainLoop.owner_context());
}

LocationEngine_Posix::~LocationEngine_Posix() {
    // From here on an answer of the bus finds no engine.
    _self->engine = nullptr;
    _self.reset();
    _bus.reset();
}

bool LocationEngine_Posix::subscribeForLocationChanges(const void* key, SubscriptionOptions options) {
    const bool added = LocationEngineWithTimer::subscribeForLocationChanges(key, std::move(options));
    switch (status()) {
    case Status::Running:
        deliverTo(key);
        break;
    case Status::Stopped:
    case Status::Denied:
        setStatus(Status::Starting);
        _bus->start(++_generation);
        break;
    case Status::Starting:
        break;
    }
    return added;
}

void LocationEngine_Posix::unsubscribeFromLocationChanges(const void* key) {
    if (status() == Status::Stopped)
        return;
    LocationEngineWithTimer::unsubscribeFromLocationChanges(key);
    if (hasSubscriptions())
        return;
    _bus->stop(++_generation);
    setStatus(Status::Stopped);
    stopTimer();
}

void LocationEngine_Posix::onStarted(std::uint64_t generation, bool allowed, const krel::string& reason) {
    if (generation != _generation || allowed)
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("%{} failed to request permissions\n",
                  krel::string_ref("Rurezizer::posix::LocationEngine_Posix::subscribeForLocationChanges"));
        s.add_field("Reason", reason);
    }
    setLocation(nullptr);
    setStatus(Status::Denied);
    stopTimer();
    notifyAll();
}

void LocationEngine_Posix::onReport(std::uint64_t generation, const Location& location) {
    if (generation != _generation)
        return;
    updateLocation(location);
}

void LocationEngine_Posix::updateLocation(const Location& location) {
    setLocation(location);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Current location accuracy: %{f} meters", location.accuracy);
    if (status() == Status::Starting) {
        setStatus(Status::Running);
        notifyAll();
        startTimer();
        return;
    }
    markAllPending();
}

} // namespace Rurezizer::posix
