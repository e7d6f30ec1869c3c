// The Linux low-latency sockets: non-blocking sockets served by socket-group threads that wait on
// epoll, the creation of those sockets with their options and type-of-service marking, their I/O,
// and the communicator that keeps the groups by name.
//
// A group (socket_group_manager::shared) is one thread waiting in epoll_wait on its sockets, a wake
// eventfd and the eventfd of its own message dispatcher, on which background objects and their
// timers run. Sockets are registered edge-triggered with the events their owner is interested in
// (read interest, write interest); a readiness report clears the matching would-block flag and calls
// the socket's callback on the thread when the flags changed. A registration stays armed across
// reports, so an owner that reads or writes until it would block sets its interest again without a
// system call or a wake-up of the group: the next arrival is a new edge. A report in a direction
// nobody waits for drops that direction from the registration; the next would-block then hands the
// interest to the group, which modifies the registration and so polls the socket again, so that
// readiness that came before the interest is not lost.
//
// Threads: the socket-side operations and construct_object from any thread; the active list,
// epoll registrations and callbacks on the group thread only. Lock order: a socket record's lock may
// be held while taking the dirty-list lock, never the other way; the pending-list lock before the
// new-list lock. Callbacks and holder operations run with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "krel_error.h"
#include "krel_incident.h"
#include "krel_net_low_latency_socket.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"

namespace krel::posix::network::low_latency {

namespace ll = krel::network::low_latency;
using krel::network::address;

using address_converter = sockaddr_storage (*)(const address&) noexcept;

// The private bits of a platform socket's flag word (all inside custom_flags).
namespace private_flags {
inline constexpr std::uint32_t write_interest = 0x02000000;
inline constexpr std::uint32_t read_interest = 0x04000000;
inline constexpr std::uint32_t registered = 0x08000000;
inline constexpr std::uint32_t connecting = 0x10000000;
inline constexpr std::uint32_t error_notification_pending = 0x20000000;
inline constexpr std::uint32_t close_requested = 0x40000000;
inline constexpr std::uint32_t removed = 0x80000000;
} // namespace private_flags

// Type-of-service traffic types, from the top three bits of the TOS byte.
enum class traffic_type : std::int32_t { best_effort = 0, background = 1, audio_video = 3, control = 5 };
traffic_type traffic_type_of(std::int32_t tos) noexcept;

class group_core;

class socket_group_manager {
public:
    enum class socket_kind : std::uint8_t { datagram, stream, listener };

    // Marks a socket's packets: the TOS byte is set on the socket at creation; the first connect or
    // destination send gives it the queueing priority of its traffic type (SO_PRIORITY). Guarded by
    // its own lock.
    class qos_manager {
    public:
        explicit qos_manager(std::int32_t tos) noexcept;
        // Once per socket: a failure is logged and tried again at the next call.
        void handle_remote_address(int handle);

        std::int32_t tos() const noexcept { return _tos; }
        traffic_type type() const noexcept { return _type; }
        // The SO_PRIORITY value of the traffic type.
        int priority() const noexcept;
        bool applied() const noexcept { return _applied; }

        std::mutex lock;

    private:
        traffic_type _type;
        bool _applied = false;
        std::int32_t _tos;
    };

    struct socket_record {
        int handle = -1;
        std::int32_t send_chunk_size = 0;
        optional<address> remote;
        address_converter converter = nullptr;
        std::unique_ptr<qos_manager> qos;
        bool fail_on_error = false;
        socket_kind kind = socket_kind::datagram;

        // Group thread only.
        bool purged = false;
        bool in_epoll = false;
        // The epoll events the socket is registered for (without EPOLLET); written by the group
        // thread and read by the socket operations, both under `lock`.
        std::uint32_t armed = 0;

        std::mutex lock; // guards flags, errors, callback (and handle against close)
        std::uint32_t flags = private_flags::read_interest | ll::socket_flags::read_would_block;
        error_stack errors;
        std::shared_ptr<ll::flags_changed_callback> callback;

        socket_record() = default;
        ~socket_record(); // closes a handle still open
    };

    // One socket group; the thread runs as long as the object lives. Held by shared pointer by its
    // sockets, listeners, background-object destroyers and the communicator.
    class shared {
    public:
        // Starts the thread; throws krel::general_exception "krel::thread::try_begin failed" when it
        // cannot start, and krel::posix::platform_exception when its descriptors cannot be made.
        shared();
        // The same, the thread naming itself after the group ("Rtp-Audio"), so that tools that list
        // threads show which sockets a busy thread serves.
        explicit shared(array_const_ref<char> name);
        // Stops the thread and waits for it (unless called on that thread, which then ends by
        // itself once the call that dropped the group returns).
        ~shared();
        shared(const shared&) = delete;
        shared& operator=(const shared&) = delete;

        socket_record* register_socket(std::unique_ptr<socket_record> record);
        void mark_dirty(socket_record* record);
        // Closes the handle at once; the thread deletes the record later. Once it returns, the
        // socket's callback is not running (off the group thread it waits for a call in progress)
        // and never runs again.
        void close(socket_record* record);
        static void construct_object(const shared_ptr<shared>& group, ll::background_object::holder& holder);

        // Socket-side operations of the platform sockets.
        std::uint32_t flags(socket_record* record);
        std::uint32_t set_flags_changed_callback(socket_record* record,
                                                 ll::flags_changed_callback&& callback);
        void set_would_block(socket_record* record, std::uint32_t mask);
        void fail(socket_record* record, error_stack&& errors);
        void post_flags_changed(socket_record* record);
        void get_errors(socket_record* record, error_stack& out);

        bool on_thread() const noexcept;
        // The group thread's kernel id (0 until it started).
        std::uint32_t thread_id() const noexcept;

    private:
        std::shared_ptr<group_core> _core;
    };

    struct creation_input {
        const optional<address>* local = nullptr;
        const optional<address>* remote = nullptr;
        std::int32_t tos = 0;
        bool use_dual_stack = false;
    };

    static void connect_datagram(const shared_ptr<shared>& group, ll::datagram_socket& out,
                                 const optional<address>* local, const optional<address>* remote,
                                 const krel::network::datagram_socket_options& options,
                                 const ll::communicator& settings);
    static void listen_datagram(const shared_ptr<shared>& group, ll::datagram_socket& out,
                                const optional<address>* local,
                                const krel::network::datagram_socket_options& options,
                                const ll::communicator& settings);
    static void connect_stream(const shared_ptr<shared>& group, ll::stream_socket& out,
                               const optional<address>* local, const optional<address>* remote,
                               const krel::network::stream_socket_options& options,
                               const ll::communicator& settings);
    static void listen_stream(const shared_ptr<shared>& group, ll::stream_socket::listener& out,
                              const optional<address>* local,
                              const krel::network::stream_socket_options& options,
                              const ll::communicator& settings, const shared_ptr<shared>& accepted_group);

    // The socket with its required settings; false (with fields in the statement) when it cannot be
    // made.
    static bool create_socket(std::unique_ptr<socket_record>& out, socket_kind kind, std::int32_t protocol,
                              const creation_input& input, incident::custom& statement);
    // Failures are recorded on the socket (error flag set); they always answer true.
    static bool bind(socket_record& record, const optional<address>* local, incident::custom& statement);
    static bool connect(socket_record& record, const optional<address>* remote, incident::custom& statement);
    static bool listen(socket_record& record, incident::custom& statement);

    // Records errno value `code` on the record (lock held by the caller): a socket-domain entry
    // first when the code has one, then the ERRNO entry with the note.
    // The readiness path gives the socket-domain entry no note.
    static void record_error(socket_record& record, int code, array_const_ref<char> note,
                             const location& where, bool note_on_socket_entry = true);
};

// Counts for the traffic meters of one socket; its own lock.
class meter_list {
public:
    void add(const weak_ptr<ll::traffic_meter>& meter);
    void remove(const weak_ptr<ll::traffic_meter>& meter);
    template <class F> void count(F&& f) {
        std::lock_guard guard(_lock);
        if (_meters.empty())
            return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < _meters.size(); ++i) {
            if (shared_ptr<ll::traffic_meter> m = _meters[i].lock()) {
                m->update(f);
                _meters[kept++] = std::move(_meters[i]);
            }
        }
        _meters.resize(kept);
    }

private:
    std::mutex _lock;
    std::vector<weak_ptr<ll::traffic_meter>> _meters;
};

// The fixed identifiers query() answers.
inline constexpr guid datagram_socket_id{
    0x6b1f0c21, 0x53a2, 0x4d8e, {0x9a, 0x11, 0x3c, 0x70, 0x2e, 0x5d, 0x08, 0x41}};
inline constexpr guid stream_socket_id{
    0x6b1f0c22, 0x53a2, 0x4d8e, {0x9a, 0x11, 0x3c, 0x70, 0x2e, 0x5d, 0x08, 0x42}};

class datagram_socket {
public:
    datagram_socket(shared_ptr<socket_group_manager::shared> group,
                    std::unique_ptr<socket_group_manager::socket_record> record);
    ~datagram_socket();
    datagram_socket(const datagram_socket&) = delete;
    datagram_socket& operator=(const datagram_socket&) = delete;

    void* query(const guid& id) noexcept;
    ll::datagram_socket_flags flags();
    ll::datagram_read_result read(array_ref<std::uint8_t> buffer, optional<address>* sender);
    ll::datagram_write_result write(array_const_ref<std::uint8_t> data, const optional<address>* destination);
    void take_icmp_reports(ll::icmp_reports& out);
    ll::datagram_socket_flags set_flags_changed_callback(ll::flags_changed_callback&& callback);
    void set_would_block(std::uint32_t mask);
    ll::endpoints endpoints();
    void get_errors(error_stack& out);
    void fail(error_stack&& errors);
    void post_flags_changed();
    void construct_object(ll::background_object::holder& holder);
    void add_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) { _meters.add(meter); }
    void remove_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) { _meters.remove(meter); }

    int handle() const noexcept { return _record->handle; }

private:
    // Moves what the error queue holds into the kept ICMP reports (IP_RECVERR).
    void drain_error_queue();

    socket_group_manager::socket_record* _record;
    meter_list _meters;
    shared_ptr<socket_group_manager::shared> _group;
    std::mutex _icmp_lock;
    std::vector<ll::icmp_report> _icmp;
    std::uint32_t _icmp_dropped = 0;
};

class stream_socket {
public:
    class listener;

    stream_socket(shared_ptr<socket_group_manager::shared> group,
                  std::unique_ptr<socket_group_manager::socket_record> record);
    ~stream_socket();
    stream_socket(const stream_socket&) = delete;
    stream_socket& operator=(const stream_socket&) = delete;

    void* query(const guid& id) noexcept;
    ll::stream_socket_flags flags();
    ll::stream_read_result read(array_ref<std::uint8_t> buffer);
    ll::stream_write_result write(array_const_ref<std::uint8_t> data);
    ll::stream_socket_flags finish_write();
    ll::stream_socket_flags set_flags_changed_callback(ll::flags_changed_callback&& callback);
    void set_would_block(std::uint32_t mask);
    ll::endpoints endpoints();
    void get_errors(error_stack& out);
    void fail(error_stack&& errors);
    void post_flags_changed();
    void construct_object(ll::background_object::holder& holder);
    void add_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) { _meters.add(meter); }
    void remove_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) { _meters.remove(meter); }

    int handle() const noexcept { return _record->handle; }

private:
    socket_group_manager::socket_record* _record;
    meter_list _meters;
    shared_ptr<socket_group_manager::shared> _group;
};

class stream_socket::listener {
public:
    listener(shared_ptr<socket_group_manager::shared> group,
             std::unique_ptr<socket_group_manager::socket_record> record,
             shared_ptr<socket_group_manager::shared> accepted_group, std::int32_t tos);
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    ll::stream_socket_flags flags();
    ll::accept_result accept();
    ll::stream_socket_flags set_flags_changed_callback(ll::flags_changed_callback&& callback);
    void set_would_block();
    ll::endpoint_result endpoint();
    void get_errors(error_stack& out);
    void fail(error_stack&& errors);
    void post_flags_changed();
    void construct_object(ll::background_object::holder& holder);

private:
    socket_group_manager::socket_record* _record;
    shared_ptr<socket_group_manager::shared> _group;
    shared_ptr<socket_group_manager::shared> _accepted_group;
    std::int32_t _tos;
};

// The communicator with its groups by name.
class communicator final : public ll::communicator {
public:
    communicator();
    ~communicator() override;

    void connect_stream(ll::stream_socket& out, const optional<address>* local,
                        const optional<address>* remote, const krel::network::stream_socket_options& options,
                        array_const_ref<char> group) override;
    void listen_stream(ll::stream_socket::listener& out, const optional<address>* local,
                       const krel::network::stream_socket_options& options,
                       array_const_ref<char> group) override;
    void connect_datagram(ll::datagram_socket& out, const optional<address>* local,
                          const optional<address>* remote,
                          const krel::network::datagram_socket_options& options,
                          array_const_ref<char> group) override;
    void listen_datagram(ll::datagram_socket& out, const optional<address>* local,
                         const krel::network::datagram_socket_options& options,
                         array_const_ref<char> group) override;
    void construct_object(ll::background_object::holder& holder, array_const_ref<char> group) override;

    static sockaddr_storage ipv4_socket_address(const address& a) noexcept;
    static sockaddr_storage ipv6_socket_address(const address& a) noexcept;

    // The number of groups the communicator holds (for tests).
    std::size_t group_count() const;

private:
    // Prunes unreferenced groups (other than the requested names) and gives the named group, made on
    // first use.
    shared_ptr<socket_group_manager::shared>
    take_group(array_const_ref<char> name, shared_ptr<socket_group_manager::shared>* default_group = nullptr);

    struct entry {
        string name;
        shared_ptr<socket_group_manager::shared> group;
    };
    mutable std::mutex _groups_lock;
    std::vector<entry> _groups; // sorted by name
};

shared_ptr<ll::communicator> make_platform_communicator();

} // namespace krel::posix::network::low_latency
