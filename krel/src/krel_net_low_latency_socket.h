// Low-latency sockets: non-blocking datagram sockets, stream sockets and stream listeners whose
// readiness a socket-group thread watches and reports as a 32-bit word of flags plus a
// flags-changed callback.
//
// The callback runs on the socket-group thread itself, with no lock of the socket held, so a
// latency-sensitive owner (the RTP path, a TLS engine) reads and writes straight from it; it must
// not block, since every socket of the group waits behind it. An owner that would rather be told on
// its own message loop installs the callback through notify_flags_changed, which turns every
// notification into a posted message. Work that must live on the socket thread is made and destroyed
// there through background_object::owner.
//
// Operations never block and never throw for network conditions: would-block and failures come back
// as status codes; a failure that is fatal for the socket sets the "error" flag for good and keeps
// its reasons for get_errors. A would-block outcome sets the matching would-block bit, which only the
// socket thread clears when the socket may be ready, notifying the owner.
//
// Threads: the value types are plain owned values (one thread at a time); the operations of one
// socket may be called from any thread, including the group thread inside the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <utility>

#include "krel_array.h"
#include "krel_auto_generic_handle.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_guid.h"
#include "krel_message.h"
#include "krel_net_socket_options.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::network::low_latency {

// ---- flags -------------------------------------------------------------------------------------------

using datagram_socket_flags = std::uint32_t;
using stream_socket_flags = std::uint32_t; // listeners use the same bits

namespace socket_flags {
// The last read (or accept) found nothing; cleared by the socket thread when reading may succeed.
inline constexpr std::uint32_t read_would_block = 0x1;
// The last write found no room, or a connect is in progress; cleared when writing may succeed.
inline constexpr std::uint32_t write_would_block = 0x2;
// Stream only: a read saw the end of the peer's stream.
inline constexpr std::uint32_t read_finished = 0x4;
// Stream only: this side's sending direction was shut down.
inline constexpr std::uint32_t write_finished = 0x8;
// Stream only: a write shutdown is pending in a layered socket.
inline constexpr std::uint32_t finishing_write = 0x10;
// A notification was asked for by post_flags_changed and not yet delivered.
inline constexpr std::uint32_t posted_flags_changed = 0x20;
// The socket failed; get_errors tells why. Never cleared.
inline constexpr std::uint32_t error = 0x40;
// Every bit from 0x80 up belongs to the implementation.
inline constexpr std::uint32_t custom_flags = 0xFFFFFF80;
} // namespace socket_flags

// "0x%{08X}" of the word, then the names of its public bits in table order, the first after ":"
// and the others after ","; "custom_flags" when any bit from 0x80 up is set. The datagram form
// lists only read_would_block, write_would_block, posted_flags_changed, error and custom_flags.
string datagram_flags_to_string(datagram_socket_flags flags);
string stream_flags_to_string(stream_socket_flags flags);

// ---- results -----------------------------------------------------------------------------------------

enum class datagram_read_status : std::int32_t {
    no_error = 0,
    general = 1,
    would_block = 2,
    message_too_long = 3
};
enum class datagram_write_status : std::int32_t {
    no_error = 0,
    general = 1,
    would_block = 2,
    message_too_long = 3,
    network_unreachable = 4,
    host_unreachable = 5,
};
enum class stream_read_status : std::int32_t { no_error = 0, general = 1, would_block = 2, finished = 3 };
// finished: the writing direction was shut down earlier (layered sockets answer it).
enum class stream_write_status : std::int32_t { no_error = 0, general = 1, would_block = 2, finished = 3 };
enum class accept_status : std::int32_t { no_error = 0, general = 1, would_block = 2 };
enum class endpoints_status : std::int32_t { no_error = 0, general = 1 };

// "no_error", "general", "would_block", "message_too_long", "network_unreachable",
// "host_unreachable" as the code allows; "!!!" for any other value. Static texts.
array_const_ref<char> status_text(datagram_read_status status) noexcept;
array_const_ref<char> status_text(datagram_write_status status) noexcept;
array_const_ref<char> status_text(endpoints_status status) noexcept;

template <class Status> struct io_result {
    std::uint32_t count = 0;
    Status status{};
};
using datagram_read_result = io_result<datagram_read_status>;
using datagram_write_result = io_result<datagram_write_status>;
using stream_read_result = io_result<stream_read_status>;
using stream_write_result = io_result<stream_write_status>;

// Both addresses empty unless the status is no_error; the remote is empty for a socket without peer.
struct endpoints {
    optional<address> local;
    optional<address> remote;
    endpoints_status status = endpoints_status::general;
};

struct endpoint_result {
    optional<address> local;
    endpoints_status status = endpoints_status::general;
};

class sniffer; // krel_net_low_latency_sniffing_socket.h

// An ICMP error the network returned for a datagram this socket sent (port or host unreachable, a
// datagram too big for the path, ...). Reading a datagram socket collects them; the owner takes them
// with take_icmp_reports. They say something about a destination, never about the socket, which
// stays usable.
struct icmp_report {
    // The error it stands for, in the errno domain (ECONNREFUSED for port unreachable).
    std::int32_t error = 0;
    // 2 ICMP (IPv4), 3 ICMPv6, as the kernel reports the origin; type and code of the message.
    std::uint8_t origin = 0;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // The destination of the datagram that caused it, and the node that answered.
    optional<address> destination;
    optional<address> offender;
};

// The reports a socket kept since they were last taken, oldest first. A socket keeps a bounded number
// (icmp_report_capacity); later ones are only counted in `dropped`.
struct icmp_reports {
    array<icmp_report> reports;
    std::uint32_t dropped = 0;
};
inline constexpr std::int32_t icmp_report_capacity = 16;

// The argument of every flags-changed callback; it carries nothing (receivers read the flags).
struct flags_changed_parameters {};
using flags_changed_callback = callback<void(const flags_changed_parameters&)>;

// Counts of the traffic of the sockets it is added to. Its owner holds it by shared pointer; sockets
// keep weak references and forget it once the owner lets go. Any thread (its own lock).
class traffic_meter {
public:
    struct counts {
        std::uint64_t stream_bytes_read = 0;
        std::uint64_t stream_bytes_written = 0;
        std::uint64_t datagram_bytes_read = 0;
        std::uint64_t datagram_bytes_written = 0;
        std::uint64_t datagrams_read = 0;
        std::uint64_t datagrams_written = 0;
    };

    counts get() const {
        std::lock_guard guard(_lock);
        return _counts;
    }
    // Adds under the meter's lock.
    template <class F> void update(F&& f) {
        std::lock_guard guard(_lock);
        f(_counts);
    }

private:
    mutable std::mutex _lock;
    counts _counts;
};

// ---- background objects ------------------------------------------------------------------------------

namespace background_object {

// One object to be made and destroyed on a socket thread. The socket group fills in the destroyer,
// which hands the holder to its thread for destruction.
class holder {
public:
    virtual ~holder();
    // On the socket thread, with that thread's dispatcher.
    virtual void construct(const shared_ptr<message::dispatcher>& dispatcher) = 0;
    // On the socket thread.
    virtual void destroy() = 0;
    // Instead of construct, when no thread will ever serve the holder (its group thread ended on an
    // unrecoverable error): the waiting owner is released with no object.
    virtual void abandon() = 0;

    callback<void(holder&)> destroyer;
};

namespace hidden {
// The owner's Debug log lines ("Thread Id" field, function name
// "krel::network::low_latency::background_object").
void log_step(const char* text) noexcept;
} // namespace hidden

// Owns one T living on a socket thread. Construction and destruction block the calling thread until
// the socket thread has done them (they run inline when called on that thread, so it never waits on
// itself). A construction callback that throws leaves get() null; destroying such an owner still
// returns.
template <class T> class owner {
public:
    // Makes T on the thread of `host` (a socket value, or anything with construct_object(holder&),
    // never a null socket). `make` constructs T in the storage it is given and returns it.
    using construct_fn = callback<T*(void* storage, const shared_ptr<message::dispatcher>& dispatcher)>;

    template <class Host> owner(Host& host, construct_fn make) : _info(new shared_info) {
        _info->make = &make;
        host.construct_object(*_info);
        wait("\nWaiting for ctor.", "\nFinished waiting for ctor.");
        _info->make = nullptr;
    }
    // The same on the thread of a communicator's group.
    template <class Host>
    owner(Host& host, array_const_ref<char> group, construct_fn make) : _info(new shared_info) {
        _info->make = &make;
        host.construct_object(*_info, group);
        wait("\nWaiting for ctor.", "\nFinished waiting for ctor.");
        _info->make = nullptr;
    }

    ~owner() {
        _info->destroyer(*_info);
        wait("\nWaiting for dtor.", "\nFinished waiting for dtor.");
        _info->destroyer.reset();
    }

    owner(const owner&) = delete;
    owner& operator=(const owner&) = delete;

    T* get() const noexcept { return _info->object; }

private:
    struct shared_info final : holder {
        void construct(const shared_ptr<message::dispatcher>& dispatcher) override {
            hidden::log_step("\nCalling ctor.");
            try {
                object = (*make)(static_cast<void*>(storage), dispatcher);
            } catch (...) {
                object = nullptr;
            }
            hidden::log_step("\nSignaling ctor finished.");
            done.release();
            hidden::log_step("\nSignaled ctor finished.");
        }
        void destroy() override {
            if (T* o = std::exchange(object, nullptr)) {
                hidden::log_step("\nCalling dtor.");
                o->~T();
                hidden::log_step("\nSignaling dtor finished.");
            }
            done.release();
            hidden::log_step("\nSignaled dtor finished.");
        }
        void abandon() override { done.release(); }

        alignas(T) unsigned char storage[sizeof(T)];
        T* object = nullptr;
        std::binary_semaphore done{0};
        construct_fn* make = nullptr; // during construction only
    };

    void wait(const char* before, const char* after) {
        hidden::log_step(before);
        _info->done.acquire();
        hidden::log_step(after);
    }

    std::unique_ptr<shared_info> _info;
};

} // namespace background_object

// ---- value types ---------------------------------------------------------------------------------------

namespace socket_kinds {

// The operations every socket kind has, datagram and stream sockets and stream listeners.
class common_concept {
public:
    virtual ~common_concept();
    virtual std::uint32_t flags() = 0;
    // Replaces the callback (the old one is released); returns the flags of that moment. Called on any
    // thread but the socket's, it returns once the old callback is not running: what it touched may go.
    virtual std::uint32_t set_flags_changed_callback(flags_changed_callback&& callback) = 0;
    virtual void get_errors(error_stack& out) = 0;
    virtual void fail(error_stack&& errors) = 0;
    virtual void post_flags_changed() = 0;
    virtual void construct_object(background_object::holder& holder) = 0;
};

// Those that datagram and stream sockets add.
class socket_concept : public common_concept {
public:
    // The implementation object when `id` names its class, else null.
    virtual void* query(const guid& id) = 0;
    virtual void set_would_block(std::uint32_t mask) = 0;
    virtual low_latency::endpoints endpoints() = 0;
    virtual void add_traffic_meter(const weak_ptr<traffic_meter>& meter) = 0;
    virtual void remove_traffic_meter(const weak_ptr<traffic_meter>& meter) = 0;
};

// Forwards the common operations of Concept to the implementation object of Model (its impl()). The
// model itself holds that object, so while it is destroyed every operation still reaches it.
template <class Concept, class Model> class common_forwarder : public Concept {
public:
    std::uint32_t flags() override { return impl().flags(); }
    std::uint32_t set_flags_changed_callback(flags_changed_callback&& c) override {
        return impl().set_flags_changed_callback(std::move(c));
    }
    void get_errors(error_stack& out) override { impl().get_errors(out); }
    void fail(error_stack&& errors) override { impl().fail(std::move(errors)); }
    void post_flags_changed() override { impl().post_flags_changed(); }
    void construct_object(background_object::holder& h) override { impl().construct_object(h); }

protected:
    auto& impl() noexcept { return static_cast<Model&>(*this).impl(); }
};

// Forwards the socket operations of Concept as well.
template <class Concept, class Model> class socket_forwarder : public common_forwarder<Concept, Model> {
public:
    void* query(const guid& id) override { return this->impl().query(id); }
    void set_would_block(std::uint32_t mask) override { this->impl().set_would_block(mask); }
    low_latency::endpoints endpoints() override { return this->impl().endpoints(); }
    void add_traffic_meter(const weak_ptr<traffic_meter>& m) override { this->impl().add_traffic_meter(m); }
    void remove_traffic_meter(const weak_ptr<traffic_meter>& m) override {
        this->impl().remove_traffic_meter(m);
    }
};

// The value side: owns one Concept object, or none (a null value). Every operation but get_errors and
// the address queries requires a value that is not null.
template <class Concept> class common_value {
public:
    common_value() noexcept = default;
    explicit common_value(std::unique_ptr<Concept> impl) noexcept : _impl(std::move(impl)) {}

    bool is_null() const noexcept { return _impl == nullptr; }

    std::uint32_t flags() { return _impl->flags(); }
    std::uint32_t set_flags_changed_callback(flags_changed_callback callback) {
        return _impl->set_flags_changed_callback(std::move(callback));
    }
    void fail(error_stack errors) { _impl->fail(std::move(errors)); }
    void post_flags_changed() { _impl->post_flags_changed(); }
    void construct_object(background_object::holder& holder) { _impl->construct_object(holder); }

protected:
    // The errors of the object; one "Precondition Violation" entry with `null_note` for a null value.
    void get_errors(error_stack& out, const char* null_note);

    std::unique_ptr<Concept> _impl;
};

template <class Concept> class socket_value : public common_value<Concept> {
public:
    using common_value<Concept>::common_value;

    void* query(const guid& id) { return this->_impl->query(id); }
    void set_would_block(std::uint32_t mask) { this->_impl->set_would_block(mask); }
    // A null socket answers no addresses with status general.
    low_latency::endpoints endpoints() {
        return this->_impl ? this->_impl->endpoints() : low_latency::endpoints{};
    }
    void add_traffic_meter(const weak_ptr<traffic_meter>& meter) { this->_impl->add_traffic_meter(meter); }
    void remove_traffic_meter(const weak_ptr<traffic_meter>& meter) {
        this->_impl->remove_traffic_meter(meter);
    }
};

void get_errors_or_null(common_concept* impl, error_stack& out, const char* null_note);

template <class Concept> void common_value<Concept>::get_errors(error_stack& out, const char* null_note) {
    get_errors_or_null(_impl.get(), out, null_note);
}

class datagram_concept : public socket_concept {
public:
    // `sender`, when given, receives the sender's address.
    virtual datagram_read_result read(array_ref<std::uint8_t> buffer, optional<address>* sender) = 0;
    // `destination` null sends on the connected socket; an empty optional is an error.
    virtual datagram_write_result write(array_const_ref<std::uint8_t> data,
                                        const optional<address>* destination) = 0;
    // Moves the ICMP reports kept so far into `out` (replacing its contents); a socket that collects
    // none leaves it empty.
    virtual void take_icmp_reports(icmp_reports& out) { out = icmp_reports{}; }
};

class stream_concept : public socket_concept {
public:
    virtual stream_read_result read(array_ref<std::uint8_t> buffer) = 0;
    virtual stream_write_result write(array_const_ref<std::uint8_t> data) = 0;
    // Shuts the sending direction down; returns the flags after the attempt.
    virtual stream_socket_flags finish_write() = 0;
};

} // namespace socket_kinds

class datagram_socket : public socket_kinds::socket_value<socket_kinds::datagram_concept> {
public:
    using abstract_concept = socket_kinds::datagram_concept;

    // Forwards every operation to the T it stores.
    template <class T> class model final : public socket_kinds::socket_forwarder<abstract_concept, model<T>> {
    public:
        template <class... Args>
        explicit model(std::in_place_t, Args&&... args) : _impl(std::forward<Args>(args)...) {}
        T& impl() noexcept { return _impl; }

        datagram_read_result read(array_ref<std::uint8_t> b, optional<address>* s) override {
            return _impl.read(b, s);
        }
        datagram_write_result write(array_const_ref<std::uint8_t> d, const optional<address>* to) override {
            return _impl.write(d, to);
        }
        void take_icmp_reports(icmp_reports& out) override {
            if constexpr (requires(T& t, icmp_reports& o) { t.take_icmp_reports(o); })
                _impl.take_icmp_reports(out);
            else
                out = icmp_reports{};
        }

    private:
        T _impl;
    };

    using socket_value::socket_value;

    datagram_read_result read(array_ref<std::uint8_t> buffer, optional<address>* sender = nullptr) {
        return _impl->read(buffer, sender);
    }
    datagram_write_result write(array_const_ref<std::uint8_t> data,
                                const optional<address>* destination = nullptr) {
        return _impl->write(data, destination);
    }
    void take_icmp_reports(icmp_reports& out) { _impl->take_icmp_reports(out); }
    // A null socket pushes one "Precondition Violation" entry.
    void get_errors(error_stack& out);
};

class stream_socket : public socket_kinds::socket_value<socket_kinds::stream_concept> {
public:
    class listener;
    using abstract_concept = socket_kinds::stream_concept;

    template <class T> class model final : public socket_kinds::socket_forwarder<abstract_concept, model<T>> {
    public:
        template <class... Args>
        explicit model(std::in_place_t, Args&&... args) : _impl(std::forward<Args>(args)...) {}
        T& impl() noexcept { return _impl; }

        stream_read_result read(array_ref<std::uint8_t> b) override { return _impl.read(b); }
        stream_write_result write(array_const_ref<std::uint8_t> d) override { return _impl.write(d); }
        stream_socket_flags finish_write() override { return _impl.finish_write(); }

    private:
        T _impl;
    };

    using socket_value::socket_value;

    stream_read_result read(array_ref<std::uint8_t> buffer) { return _impl->read(buffer); }
    stream_write_result write(array_const_ref<std::uint8_t> data) { return _impl->write(data); }
    stream_socket_flags finish_write() { return _impl->finish_write(); }
    void get_errors(error_stack& out);
};

struct accept_result;

namespace socket_kinds {
class listener_concept : public common_concept {
public:
    virtual accept_result accept() = 0;
    // Marks read_would_block.
    virtual void set_would_block() = 0;
    virtual endpoint_result endpoint() = 0;
};
} // namespace socket_kinds

class stream_socket::listener : public socket_kinds::common_value<socket_kinds::listener_concept> {
public:
    using abstract_concept = socket_kinds::listener_concept;
    template <class T> class model;

    using common_value::common_value;

    accept_result accept();
    void set_would_block() { _impl->set_would_block(); }
    endpoint_result endpoint() { return _impl ? _impl->endpoint() : endpoint_result{}; }
    void get_errors(error_stack& out);
};

// A null socket unless the status is no_error.
struct accept_result {
    stream_socket socket;
    accept_status status = accept_status::general;
};

inline accept_result stream_socket::listener::accept() {
    return _impl->accept();
}

template <class T>
class stream_socket::listener::model final
    : public socket_kinds::common_forwarder<abstract_concept, model<T>> {
public:
    template <class... Args>
    explicit model(std::in_place_t, Args&&... args) : _impl(std::forward<Args>(args)...) {}
    T& impl() noexcept { return _impl; }

    accept_result accept() override { return _impl.accept(); }
    void set_would_block() override { _impl.set_would_block(); }
    endpoint_result endpoint() override { return _impl.endpoint(); }

private:
    T _impl;
};

// ---- notification on a message loop ---------------------------------------------------------------------

namespace simple_flags_changed::hidden {

struct shared_info {
    callback<void()> handler;
    // The target dispatcher's thread-safe posting side.
    shared_ptr<message::dispatcher::multi_thread_context> context;
    std::atomic<bool> cancelled{false};
};

struct wrapper {
    shared_ptr<shared_info> info;
};

struct wrapper_traits {
    using handle_type = wrapper*;
    static constexpr wrapper* invalid() noexcept { return nullptr; }
    // Cancels delivery and drops the reference.
    static bool close(wrapper* w) noexcept;
};

using handle = auto_generic_handle<wrapper_traits>;

// Installs a callback on the socket (through `install`, which is the socket's
// set_flags_changed_callback) that posts one message per call to the dispatcher (the default
// message loop when empty); the message calls `handler` there unless the handle was released. When
// the flags at installation are anything but exactly read_would_block | write_would_block in their
// low seven bits, one message is posted at once. Release the handle on the dispatcher's thread.
handle notify_flags_changed(void* socket,
                            std::uint32_t (*install)(void* socket, flags_changed_callback&& callback),
                            shared_ptr<message::dispatcher> dispatcher, callback<void()> handler);
handle notify_flags_changed(datagram_socket& socket, shared_ptr<message::dispatcher> dispatcher,
                            callback<void()> handler);
handle notify_flags_changed(stream_socket& socket, shared_ptr<message::dispatcher> dispatcher,
                            callback<void()> handler);

} // namespace simple_flags_changed::hidden

// ---- the factory -----------------------------------------------------------------------------------------

// Creates low-latency sockets in named socket groups: all sockets created under one group name
// share one socket-group thread; the empty name is the default group. A group's thread starts on
// the first use of its name and stops, once nothing but the communicator holds the group, at the
// next creation through the communicator (any name) or when the communicator goes.
//
// Any thread may call any operation. A null out-value means the socket could not be created; every
// other failure is in the socket's flags and errors.
class communicator {
public:
    communicator() = default;
    virtual ~communicator();
    communicator(const communicator&) = delete;
    communicator& operator=(const communicator&) = delete;

    virtual void connect_stream(stream_socket& out, const optional<address>* local,
                                const optional<address>* remote, const stream_socket_options& options,
                                array_const_ref<char> group) = 0;
    // The listener lives in the default group, the sockets it accepts in `group`.
    virtual void listen_stream(stream_socket::listener& out, const optional<address>* local,
                               const stream_socket_options& options, array_const_ref<char> group) = 0;
    virtual void connect_datagram(datagram_socket& out, const optional<address>* local,
                                  const optional<address>* remote, const datagram_socket_options& options,
                                  array_const_ref<char> group) = 0;
    virtual void listen_datagram(datagram_socket& out, const optional<address>* local,
                                 const datagram_socket_options& options, array_const_ref<char> group) = 0;
    // Runs the background-object hand-off on the named group's thread.
    virtual void construct_object(background_object::holder& holder, array_const_ref<char> group) = 0;

    // Replaces the settings as a whole.
    void set_network_parameters(const network_parameters& parameters);
    network_parameters get_network_parameters() const;

    // For socket creation: the TOS byte of a traffic class (0 when it has none) and the dual-stack
    // setting, read together under the settings lock.
    struct creation_settings {
        std::int32_t tos = 0;
        bool use_dual_stack = false;
    };
    creation_settings settings_for(std::int32_t traffic_class) const;

    // The sniffer that sockets created with the capture option report their traffic to from now on;
    // empty for none.
    void set_sniffer(shared_ptr<low_latency::sniffer> s);
    shared_ptr<low_latency::sniffer> get_sniffer() const;

private:
    mutable std::mutex _lock;
    network_parameters _settings;
    shared_ptr<low_latency::sniffer> _sniffer;
};

// The platform communicator (sockets served by epoll threads).
shared_ptr<communicator> make_communicator();

} // namespace krel::network::low_latency
